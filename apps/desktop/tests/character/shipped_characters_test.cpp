// Our five characters as the program ships them: the approved manifest compiled into the program names
// the generated files with their digests, every character passes the asset checks and is drawn by the
// real item and render service, neutral, speaking and in each of the six expressions (contact sheets per
// character at the sizes the program draws, and the five faces side by side, written for a person to look
// at), a file changed by one byte is refused with the
// integrity text and nothing drawn, and a character that comes from "content" is drawn from its package
// once the content sync has installed it from the download host.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "capabilities/download_host.hpp"
#include "character/character_manifest.hpp"
#include "character/live2d_character_item.hpp"
#include "character/live2d_render_service.hpp"
#include "character_test_support.hpp"
#include "features/content/content_store.hpp"
#include "features/content/content_sync.hpp"
#include "features/content/package_staging.hpp"
#include "features/content/signature.hpp"
#include "support/json.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/content_signing.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::desktop::character {
namespace {

namespace fs = std::filesystem;

constexpr int kShippedLoadTimeoutMs = 30000;
constexpr int kCell = 256;

struct Shipped {
  const char* id;
  const char* model;
};
constexpr Shipped kShipped[] = {{"kessa", "Kessa.safe.model3.json"},
                                {"lorin", "Lorin.safe.model3.json"},
                                {"tamsel", "Tamsel.safe.model3.json"},
                                {"ozhena", "Ozhena.safe.model3.json"},
                                {"corvel", "Corvel.safe.model3.json"}};

fs::path assets_folder() {
  const char* folder = std::getenv("NUVEL_CHARACTER_ASSETS");
  return folder != nullptr ? fs::path(folder) : fs::path();
}

fs::path packages_folder() {
  const char* folder = std::getenv("NUVEL_CHARACTER_PACKAGES");
  return folder != nullptr ? fs::path(folder) : fs::path();
}

// The manifest as the program has it, read again from its resource in case a test of this process
// replaced it.
QByteArray shipped_manifest() {
  QFile resource(QString::fromLatin1(kCharacterManifestResource));
  EXPECT_TRUE(resource.open(QIODevice::ReadOnly));
  return resource.readAll();
}

TEST(ShippedCharacterManifestTest, ListsEveryCharacterWithItsGeneratedFiles) {
  const auto document = json::parse(shipped_manifest().toStdString());
  ASSERT_TRUE(document && document->is_object());
  const auto* characters = document->find("characters");
  ASSERT_TRUE(characters != nullptr && characters->is_array());
  ASSERT_EQ(characters->as_array().size(), 5u);
  const std::pair<const char*, std::size_t> kTextures[] = {
      {"kessa", 2}, {"lorin", 2}, {"tamsel", 5}, {"ozhena", 6}, {"corvel", 2}};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& entry = characters->as_array()[i];
    SCOPED_TRACE(kTextures[i].first);
    EXPECT_EQ(entry.find("id")->as_string(), kTextures[i].first);
    const auto* native = entry.find("native");
    ASSERT_TRUE(native != nullptr && native->is_object());
    EXPECT_EQ(native->find("textures")->as_array().size(), kTextures[i].second);
    EXPECT_EQ(native->find("uploadDimension")->as_u64(), 2048u);
    const char* emotions[] = {"anger", "disgust", "sadness", "joy", "fear", "surprise"};
    const auto& expressions = native->find("expressions")->as_array();
    ASSERT_EQ(expressions.size(), 6u);
    for (std::size_t e = 0; e < 6; ++e) EXPECT_EQ(expressions[e].find("emotion")->as_string(), emotions[e]);
    EXPECT_EQ(native->find("model")->find("path")->as_string(), kShipped[i].model);
    EXPECT_EQ(native->find("model")->find("sha256")->as_string().size(), 64u);
  }
}

class ShippedCharacterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::has_test_display()) GTEST_SKIP() << "needs the private display of the drawing tests";
    ASSERT_FALSE(assets_folder().empty()) << "NUVEL_CHARACTER_ASSETS is not set";
    testing::drawing_test_application();
    replaceCharacterManifestForTesting(shipped_manifest());
    engine_ = std::make_unique<QQmlEngine>();
  }
  void TearDown() override {
    window_.reset();
    engine_.reset();
    if (QCoreApplication::instance() != nullptr) delete Live2DRenderService::instance();
  }

  QQuickWindow* show(const QString& id, const QString& model_file, int width = kCell, int height = kCell,
                     const char* colour = "#2b2f3a") {
    QQmlComponent component(engine_.get());
    component.setData(QStringLiteral("import QtQuick\nimport QtQuick.Window\nimport Nuvel.Native\n"
                                     "Window { width: %1; height: %2; color: \"%3\"; visible: true\n"
                                     "property bool overlayMode: false\n"
                                     "Live2DCharacterItem { objectName: \"character\"; anchors.fill: parent; "
                                     "characterId: \"%4\"; modelFilePath: \"%5\" }\n}\n")
                          .arg(width)
                          .arg(height)
                          .arg(QString::fromLatin1(colour), id, model_file)
                          .toUtf8(),
                      QUrl());
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    EXPECT_NE(window_, nullptr) << component.errorString().toStdString();
    if (window_ == nullptr) return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return window_.get();
  }

  static Live2DCharacterItem* item(QQuickWindow* window) {
    return window->findChild<Live2DCharacterItem*>(QStringLiteral("character"));
  }

  static bool wait_loaded(Live2DCharacterItem* item) {
    return QTest::qWaitFor([item] { return item->loaded() || !item->errorMessage().isEmpty(); },
                           kShippedLoadTimeoutMs) &&
           item->loaded();
  }

  // Lets a few frames pass, so that the new state is drawn, and takes the window's picture.
  static QImage settle_and_grab(QQuickWindow* window, Live2DCharacterItem* character) {
    int frames = 0;
    auto connection = QObject::connect(character, &Live2DCharacterItem::frameAdvanced, [&] { ++frames; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return frames >= 6; }, 5000));
    QObject::disconnect(connection);
    return window->grabWindow();
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

// How many pixels differ from the background.
int drawn_pixels(const QImage& image, QRgb background = qRgb(0x2b, 0x2f, 0x3a)) {
  int count = 0;
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < rgb.height(); ++y) {
    for (int x = 0; x < rgb.width(); ++x) {
      const QRgb pixel = rgb.pixel(x, y);
      if (std::abs(qRed(pixel) - qRed(background)) + std::abs(qGreen(pixel) - qGreen(background)) +
              std::abs(qBlue(pixel) - qBlue(background)) >
          24)
        ++count;
    }
  }
  return count;
}

// The head and shoulders of a picture of the whole window: `width` × `height` pixels from just above the
// highest drawn row, centred.
QImage head_of(const QImage& shot, QRgb background, int width, int height) {
  const QImage rgb = shot.convertToFormat(QImage::Format_RGB32);
  int top = 0;
  for (; top < rgb.height(); ++top) {
    bool drawn = false;
    for (int x = 0; x < rgb.width() && !drawn; ++x) {
      const QRgb pixel = rgb.pixel(x, top);
      drawn = std::abs(qRed(pixel) - qRed(background)) + std::abs(qGreen(pixel) - qGreen(background)) +
                  std::abs(qBlue(pixel) - qBlue(background)) >
              24;
    }
    if (drawn) break;
  }
  return rgb.copy((rgb.width() - width) / 2, std::max(0, top - 8), width, height);
}

int differing_pixels(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  int count = 0;
  for (int row = 0; row < x.height() && row < y.height(); ++row) {
    for (int column = 0; column < x.width() && column < y.width(); ++column) {
      const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
      if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 30)
        ++count;
    }
  }
  return count;
}

// The sizes the program draws a character at: a small preview (the whole figure), the overlay's window at
// its base size on a dark desktop, the launcher's full window on a light one. The larger two keep their
// pixels, cropped to the head and shoulders, so that a person sees the outlines as they are drawn.
struct SheetSize {
  const char* suffix;
  int width, height;
  const char* colour;
  QRgb background;
  int crop_width, crop_height;  // 0: the whole window, scaled to a cell
};
constexpr SheetSize kSheetSizes[] = {
    {"", kCell, kCell, "#2b2f3a", qRgb(0x2b, 0x2f, 0x3a), 0, 0},
    {"-overlay", 744, 768, "#1b1d24", qRgb(0x1b, 0x1d, 0x24), 360, 420},
    {"-launcher", 1280, 820, "#e6eaf0", qRgb(0xe6, 0xea, 0xf0), 380, 440},
};

TEST_F(ShippedCharacterTest, EveryCharacterIsDrawnNeutralSpeakingAndInEachExpression) {
  const char* const kStates[] = {"neutral", "speaking", "anger", "disgust",
                                 "sadness", "joy",      "fear",  "surprise"};
  const char* contact_sheets = std::getenv("NUVEL_CONTACT_SHEETS");
  // The five faces side by side at the launcher's size, neutral: they differ in shape, not only in colour.
  QImage faces;
  QPainter faces_painter;
  for (const auto& size : kSheetSizes) {
    SCOPED_TRACE(size.suffix);
    const int cell_width = size.crop_width > 0 ? size.crop_width : kCell;
    const int cell_height = size.crop_height > 0 ? size.crop_height : kCell;
    if (size.crop_width > 0 && std::string_view(size.suffix) == "-launcher") {
      faces = QImage(cell_width * 5, cell_height, QImage::Format_RGB32);
      faces.fill(size.background);
      faces_painter.begin(&faces);
    }
    for (std::size_t c = 0; c < std::size(kShipped); ++c) {
      const auto& shipped = kShipped[c];
      SCOPED_TRACE(shipped.id);
      const fs::path model = assets_folder() / shipped.id / shipped.model;
      QQuickWindow* window = show(QString::fromLatin1(shipped.id), QString::fromStdString(model.string()),
                                  size.width, size.height, size.colour);
      ASSERT_NE(window, nullptr);
      Live2DCharacterItem* character = item(window);
      ASSERT_NE(character, nullptr);
      ASSERT_TRUE(wait_loaded(character)) << character->errorMessage().toStdString();

      QImage sheet(cell_width * 4, cell_height * 2, QImage::Format_RGB32);
      sheet.fill(Qt::black);
      QPainter painter(&sheet);
      QImage neutral;
      for (int i = 0; i < 8; ++i) {
        const QString state = QString::fromLatin1(kStates[i]);
        character->setMouthOpen(state == u"speaking" ? 1.0 : 0.0);
        character->setEmotion(i >= 2 ? state : QStringLiteral("neutral"));
        const QImage shot = settle_and_grab(window, character);
        EXPECT_GT(drawn_pixels(shot, size.background), size.width * size.height / 8)
            << kStates[i] << ": the character is not drawn";
        if (i == 0) {
          neutral = shot;
        } else {
          // Every state shows on the face: the mouth, the eyes, the brows, the effects.
          EXPECT_GT(differing_pixels(shot, neutral), 60) << kStates[i] << " looks the same as neutral";
        }
        const QImage cell = size.crop_width > 0 ? head_of(shot, size.background, cell_width, cell_height)
                                                : shot.scaled(kCell, kCell);
        if (i == 0 && faces_painter.isActive())
          faces_painter.drawImage(static_cast<int>(c) * cell_width, 0, cell);
        painter.drawImage((i % 4) * cell_width, (i / 4) * cell_height, cell);
        painter.setPen(qGray(size.background) > 128 ? Qt::black : Qt::white);
        painter.drawText((i % 4) * cell_width + 6, (i / 4) * cell_height + 16, state);
      }
      painter.end();
      if (contact_sheets != nullptr) {
        fs::create_directories(contact_sheets);
        EXPECT_TRUE(sheet.save(
            QString::fromStdString((fs::path(contact_sheets) / shipped.id).string() + size.suffix + ".png")));
      }
      window_.reset();
    }
  }
  faces_painter.end();
  if (contact_sheets != nullptr) {
    EXPECT_TRUE(faces.save(QString::fromStdString((fs::path(contact_sheets) / "faces.png").string())));
  }
}

TEST_F(ShippedCharacterTest, AFileChangedByOneByteFailsItsIntegrityCheckAndNothingIsDrawn) {
  auto dir = nuvel::testing::TempDir::create("nuvel-shipped-character");
  ASSERT_TRUE(dir) << dir.error().message;
  const fs::path package = dir->path() / "ozhena";
  fs::copy(assets_folder() / "ozhena", package, fs::copy_options::recursive);
  const fs::path physics = package / "Ozhena.physics3.json";
  std::string bytes = testing::read_bytes(physics);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == ' ' ? '\t' : ' ';
  testing::write_bytes(physics, bytes);

  const QString model = QString::fromStdString((package / "Ozhena.safe.model3.json").string());
  const auto result =
      validateApprovedCharacter(QStringLiteral("ozhena"), model, std::make_shared<std::atomic<bool>>(false));
  EXPECT_FALSE(result.bundle.has_value());
  EXPECT_EQ(result.errorMessage,
            u"An approved character asset failed its integrity check: Ozhena.physics3.json");

  QQuickWindow* window = show(QStringLiteral("ozhena"), model);
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* character = item(window);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !character->errorMessage().isEmpty(); }, kShippedLoadTimeoutMs));
  EXPECT_EQ(character->errorMessage(),
            u"An approved character asset failed its integrity check: Ozhena.physics3.json");
  EXPECT_FALSE(character->loaded());
  EXPECT_EQ(drawn_pixels(window->grabWindow()), 0);
}

// The package as the build makes it, offered by a signed catalog on the download host (the test backend on
// 127.0.0.1), downloaded and installed by the content sync, and drawn from the installed folder with the
// shipped manifest.
TEST_F(ShippedCharacterTest, AContentCharacterInstalledFromTheCatalogIsDrawnFromItsPackage) {
  const fs::path archive = packages_folder() / "character.kessa-0.1.0.zip";
  ASSERT_TRUE(fs::is_regular_file(archive)) << archive << " is not built";
  auto dir = nuvel::testing::TempDir::create("nuvel-content-character");
  ASSERT_TRUE(dir) << dir.error().message;
  auto backend = nuvel::testing::TestBackend::start(
      {.tls = true, .certificate_names = {std::string(::nuvel::downloads::kDownloadHost)}});
  ASSERT_TRUE(backend) << backend.error().message;
  nuvel::testing::put_file(dir->path() / "ca.pem", (*backend)->certificate_pem());
  nuvel::testing::ScopedEnv env;
  env.set(std::string(::nuvel::downloads::kTestDownloadHostsVariable),
          std::string(::nuvel::downloads::kDownloadHost) + "=" + std::to_string((*backend)->port()))
      .set(std::string(::nuvel::downloads::kTestDownloadCaVariable), (dir->path() / "ca.pem").string())
      .set(std::string(::nuvel::content::kTestCatalogKeyVariable), nuvel::testing::test_public_key_text())
      .unset(std::string(::nuvel::content::kCatalogUrlVariable));

  const auto digest = ::nuvel::content::sha256_file(archive);
  ASSERT_TRUE(digest) << digest.error().message;
  (*backend)->add_download("/packages/character.kessa-0.1.0.zip",
                           {.body = nuvel::testing::file_bytes(archive)});
  const std::string catalog = nuvel::testing::catalog_text(
      1, "2099-01-01T00:00:00Z",
      {{.package_id = "character.kessa",
        .kind = "character",
        .version = "0.1.0",
        .url = ::nuvel::downloads::download_host_url("/packages/character.kessa-0.1.0.zip"),
        .size = digest->size,
        .sha256 = digest->sha256,
        .min_app_version = "2.0.0"}});
  (*backend)->add_reply("GET", "/packages/catalog-v1.json", nuvel::testing::scripted_reply(200, catalog));
  (*backend)->add_reply("GET", "/packages/catalog-v1.json.sig",
                        nuvel::testing::scripted_reply(200, nuvel::testing::sign_with_test_key(catalog)));

  const fs::path root = dir->path() / "content";
  const ::nuvel::content::ContentStore store = ::nuvel::content::open_store_at(root);
  auto synced = nuvel::runtime::test_support::run_coroutine(
      ::nuvel::content::sync_packages(store, true, [](const ::nuvel::content::ContentProgress&) {}),
      std::chrono::seconds(120));
  ASSERT_TRUE(synced.has_value());
  ASSERT_TRUE(*synced) << synced->error().message;
  const auto entrypoint = ::nuvel::content::installed_character_entrypoint(root, "kessa");
  ASSERT_TRUE(entrypoint) << entrypoint.error().message;
  EXPECT_EQ(entrypoint->filename(), "Kessa.safe.model3.json");

  QQuickWindow* window = show(QStringLiteral("kessa"), QString::fromStdString(entrypoint->string()));
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* character = item(window);
  ASSERT_NE(character, nullptr);
  ASSERT_TRUE(wait_loaded(character)) << character->errorMessage().toStdString();
  EXPECT_GT(drawn_pixels(settle_and_grab(window, character)), kCell * kCell / 8);
}

}  // namespace
}  // namespace nuvel::desktop::character
