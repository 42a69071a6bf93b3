// The character on screen: Live2DCharacterItem and its render service in real windows on a display of their
// own (Mesa's OpenGL over GLX, the basic render loop), drawing copies of the generated fixture package
// approved by a test manifest; and the item's arithmetic (target sizes, fitted rectangles, emotion slots).
#include <QtGui/qguiapplication_platform.h>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QImage>
#include <QMutex>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "character/character_manifest.hpp"
#include "character/live2d_character_item.hpp"
#include "character/live2d_model_renderer.hpp"
#include "character/live2d_render_service.hpp"
#include "character/software_rasterizer.hpp"
#include "character_test_support.hpp"
#include "fixture_character.hpp"

// The window tests write QML text around Live2DCharacterItem, show it, and poll with a time limit,
// since loading runs in the background and ends in either a loaded frame or an error message. The
// items share one Live2DRenderService, which keeps assets and instances beyond the life of an
// item, so the fixture deletes it after each case. Approval comes from a manifest replaced for the
// test, and it must be in place before a window asks for a character. The arithmetic tests call
// plain functions with tables of numbers, and the death tests expect a child process to stop with
// a given message.
Q_IMPORT_QML_PLUGIN(Nuvel_NativePlugin)

namespace nuvel::desktop::character {
namespace {

namespace fs = std::filesystem;
namespace fixture = nuvel::cubism::fixture;
using testing::copy_fixture_package;
using testing::manifest_document;
using testing::manifest_entry;
using testing::model_file_of;
using testing::read_bytes;
using testing::write_bytes;

// An upper bound for polling and not a pause: the waits return as soon as their condition holds.
constexpr int kLoadTimeoutMs = 20000;

// The service takes its OpenGL resources down before the process ends.
class ServiceShutdown : public ::testing::Environment {
 public:
  // A run of arithmetic tests alone may have no application, so its existence is checked before
  // the service is asked for.
  void TearDown() override {
    if (QCoreApplication::instance() != nullptr) {
      if (Live2DRenderService* service = Live2DRenderService::instance()) service->shutdown();
    }
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
const auto* const kServiceShutdown = ::testing::AddGlobalTestEnvironment(new ServiceShutdown);

// Every Qt message of the process, kept for the tests that look for a log line.
QMutex log_mutex;
QStringList log_lines;
// Qt calls the handler on whichever thread logs, so the list is guarded by the mutex here and
// wherever a test reads it.
void keep_message(QtMsgType, const QMessageLogContext&, const QString& message) {
  QMutexLocker lock(&log_mutex);
  log_lines.push_back(message);
}

// A context of the test's own, on a surface of its own, sharing the application's objects, made current by
// `make_current`: the one that stands for a caller's context or reads the service's textures.
struct OwnContext {
  // Declared before the context, so the context is destroyed first and the surface it was current
  // on outlives it.
  QOffscreenSurface surface;
  QOpenGLContext context;
  bool make_current() {
    surface.setFormat(QOpenGLContext::globalShareContext()->format());
    surface.create();
    context.setFormat(QOpenGLContext::globalShareContext()->format());
    // Sharing has to be set before create(). It makes texture names of the application's contexts
    // valid in this one.
    context.setShareContext(QOpenGLContext::globalShareContext());
    return context.create() && context.makeCurrent(&surface);
  }
};

class CharacterItemTest : public ::testing::Test {
 protected:
  // Without a display the skip comes before anything is built. GoogleTest still calls TearDown
  // after a skip, which is why that method copes with missing objects.
  void SetUp() override {
    if (!testing::has_test_display()) GTEST_SKIP() << "needs the private display of the drawing tests";
    testing::drawing_test_application();
    auto dir = nuvel::testing::TempDir::create("nuvel-character-item");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = std::make_unique<nuvel::testing::TempDir>(std::move(*dir));
    package_ = copy_fixture_package(dir_->path(), "pkg");
    // The manifest entry is made from the package as it is now; a test that alters a file later
    // makes it differ from what was approved.
    approve({{"nuvel_fixture", package_}});
    engine_ = std::make_unique<QQmlEngine>();
  }

  // Each case starts from an empty service, as a fresh desktop does: its caches outlive the items.
  void TearDown() override {
    // Windows go first, since their items use both the engine and the service; the service goes
    // last, when no item of this case is left.
    windows_.clear();
    engine_.reset();
    if (QCoreApplication::instance() != nullptr) delete Live2DRenderService::instance();
  }

  // Replaces the whole manifest, so a test that adds a character has to name the standard one
  // again if it still needs it.
  void approve(const std::vector<std::pair<std::string, fs::path>>& characters) {
    std::vector<json::Value> entries;
    for (const auto& [id, package] : characters) entries.push_back(manifest_entry(id, package));
    replaceCharacterManifestForTesting(manifest_document(entries));
  }

  // A window made from `body` (QML inside a Window of 400 × 400), shown, and exposed.
  QQuickWindow* show_window(const QString& body, bool overlay = false) {
    QQmlComponent component(engine_.get());
    // Both texts are filled in by one arg() call, so a percent sign followed by a digit inside the
    // body is not taken for another placeholder.
    component.setData(QStringLiteral("import QtQuick\nimport QtQuick.Window\nimport Nuvel.Native\n"
                                     "Window { width: 400; height: 400; color: \"black\"; visible: true\n"
                                     "property bool overlayMode: %1\n%2\n}\n")
                          .arg(overlay ? QStringLiteral("true") : QStringLiteral("false"), body)
                          .toUtf8(),
                      QUrl());
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    EXPECT_NE(window, nullptr) << component.errorString().toStdString();
    if (window == nullptr) return nullptr;
    // The list owns the window from here on; callers get a plain pointer that is valid until
    // TearDown.
    windows_.emplace_back(window);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }

  // Describes one item as QML text. Because `extra` comes last inside the braces, a test can add
  // further properties, and several items can be joined into one window body.
  QString item_qml(const QString& name, const QString& id, const fs::path& package,
                   const QString& extra = {}) const {
    return QStringLiteral(
               "Live2DCharacterItem { objectName: \"%1\"; width: 400; height: 400; characterId: \"%2\"; "
               "modelFilePath: \"%3\"; %4 }\n")
        .arg(name, id, model_file_of(package), extra);
  }

  // Finds the item by the objectName that item_qml wrote; the result is null when the window has
  // none of that name.
  static Live2DCharacterItem* item(QQuickWindow* window, const char* name) {
    return window->findChild<Live2DCharacterItem*>(QString::fromLatin1(name));
  }

  // An error message ends the wait early, so a failed load does not take the full twenty seconds.
  // The final loaded() then tells success from failure.
  static bool wait_loaded(Live2DCharacterItem* item) {
    return QTest::qWaitFor([item] { return item->loaded() || !item->errorMessage().isEmpty(); },
                           kLoadTimeoutMs) &&
           item->loaded();
  }

  // The fixture character in a window of its own, loaded; null, with the failure told, where it did not load.
  Live2DCharacterItem* loaded_fixture_character() {
    QQuickWindow* window = show_window(item_qml("character", "nuvel_fixture", package_));
    Live2DCharacterItem* character = window != nullptr ? item(window, "character") : nullptr;
    if (character == nullptr || !wait_loaded(character)) {
      ADD_FAILURE() << "the fixture character did not load"
                    << (character != nullptr ? ": " + character->errorMessage().toStdString() : "");
      return nullptr;
    }
    return character;
  }

  std::unique_ptr<nuvel::testing::TempDir> dir_;
  fs::path package_;
  std::unique_ptr<QQmlEngine> engine_;
  std::vector<std::unique_ptr<QQuickWindow>> windows_;
};

// How many pixels of the image are within a few steps of the colour.
int pixels_near(const QImage& image, QRgb colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (std::abs(qRed(pixel) - qRed(colour)) <= 6 && std::abs(qGreen(pixel) - qGreen(colour)) <= 6 &&
          std::abs(qBlue(pixel) - qBlue(colour)) <= 6)
        ++count;
    }
  }
  return count;
}

TEST_F(CharacterItemTest, TheFixtureCharacterIsLoadedDrawnAndAnnounced) {
  {
    QMutexLocker lock(&log_mutex);
    log_lines.clear();
  }
  // Installed before the window exists, so that the line logged when the model becomes ready
  // cannot be missed.
  const QtMessageHandler previous = qInstallMessageHandler(keep_message);
  QQuickWindow* window = show_window(item_qml("character", "nuvel_fixture", package_));
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* character = item(window, "character");
  ASSERT_NE(character, nullptr);
  ASSERT_TRUE(wait_loaded(character)) << character->errorMessage().toStdString();
  qInstallMessageHandler(previous);

  EXPECT_EQ(character->textureCount(), 1);
  EXPECT_TRUE(character->errorMessage().isEmpty());
  EXPECT_GT(character->frameGeneration(), 0u);
  EXPECT_EQ(character->textureSize(), QSize(400, 400) * window->devicePixelRatio()) << "the item's pixels";
  EXPECT_EQ(character->contentSize(), QSizeF(1.6f, 2.0f)) << "the canvas as the bridge reports it";
  // The 1.6 × 2.0 canvas fitted into the square texture, and that into the 400 × 400 item.
  const QRectF canvas = character->contentRect();
  // The canvas has the ratio 1.6 / 2.0 = 0.8. At the full height of 400 it is 320 wide, and the
  // remaining 80 are split into 40 on either side.
  EXPECT_NEAR(canvas.x(), 40, 1e-4);
  EXPECT_NEAR(canvas.y(), 0, 1e-4);
  EXPECT_NEAR(canvas.width(), 320, 1e-4);
  EXPECT_NEAR(canvas.height(), 400, 1e-4);
  {
    QMutexLocker lock(&log_mutex);
    // The whole filtered list is compared, so the line must appear exactly once and with these
    // values.
    EXPECT_EQ(log_lines.filter(QStringLiteral("native_live2d_model_ready")),
              QStringList{QStringLiteral("native_live2d_model_ready character=nuvel_fixture textures=1 "
                                         "textureDimensions=2048x2048 renderSize=400x400 sharedSurface=1 "
                                         "alphaHitMask=on_demand")});
  }

  // The frame on screen: the fixture's flat colours over the black window, black in the corners.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return pixels_near(window->grabWindow(), qRgb(240, 200, 170)) > 1000; }, 5000));
  // A fresh picture is taken once the skin colour has appeared; before that the window could still
  // be plain black.
  const QImage shot = window->grabWindow();
  EXPECT_GT(pixels_near(shot, qRgb(90, 60, 140)), 500) << "hair";
  EXPECT_GT(pixels_near(shot, qRgb(40, 110, 190)), 500) << "clothes";
  // The canvas covers x from 40 to 360, so the corners lie outside it and show the window's own
  // black.
  for (const QPoint corner : {QPoint(1, 1), QPoint(398, 1), QPoint(1, 398), QPoint(398, 398)}) {
    EXPECT_EQ(shot.pixel(corner * shot.devicePixelRatio()), qRgb(0, 0, 0)) << corner.x() << "," << corner.y();
  }

  // Not in an overlay window: no alpha mask, so the hit test says no.
  EXPECT_FALSE(character->hasAlphaMask());
  EXPECT_FALSE(character->containsOpaquePoint(QPointF(200, 200)));

  // A new model file drops the shown frame at once.
  std::vector<std::string> order;
  // The three handlers write to one list, which records the order of the signals and not merely
  // that they came.
  QObject::connect(character, &Live2DCharacterItem::renderStatusChanged, [&] { order.push_back("status"); });
  QObject::connect(character, &Live2DCharacterItem::contentRectChanged, [&] { order.push_back("rect"); });
  QObject::connect(character, &Live2DCharacterItem::modelFilePathChanged, [&] { order.push_back("path"); });
  // The setter keeps the added space, so this counts as a new path. The name no longer fits the
  // approved model, and the load ends in the error below.
  character->setModelFilePath(character->modelFilePath() + QStringLiteral(" "));
  EXPECT_FALSE(character->loaded());
  EXPECT_EQ(character->textureCount(), 0);
  EXPECT_EQ(character->contentRect(), QRectF());
  // The old frame is withdrawn before the new path is announced, so a handler of the path change
  // already finds the item unloaded.
  EXPECT_EQ(order, (std::vector<std::string>{"status", "rect", "path"}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !character->errorMessage().isEmpty(); }, kLoadTimeoutMs));
  EXPECT_EQ(character->errorMessage(), u"The approved character model could not be resolved.");
}

TEST_F(CharacterItemTest, InAnOverlayWindowTheAlphaMaskAnswersTheHitTest) {
  // The second argument sets overlayMode on the window. That is the difference from the previous
  // test, where the same item had no alpha mask.
  QQuickWindow* window = show_window(item_qml("character", "nuvel_fixture", package_), true);
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* character = item(window, "character");
  ASSERT_TRUE(wait_loaded(character)) << character->errorMessage().toStdString();
  ASSERT_TRUE(character->hasAlphaMask());
  EXPECT_TRUE(character->containsOpaquePoint(QPointF(200, 200))) << "the face";
  EXPECT_TRUE(character->containsOpaquePoint(QPointF(200, 330))) << "the body";
  EXPECT_FALSE(character->containsOpaquePoint(QPointF(3, 3))) << "a transparent corner";
  // The item is 400 wide, so x = 450 lies beyond its edge, where the mask has nothing to say.
  EXPECT_FALSE(character->containsOpaquePoint(QPointF(450, 200))) << "outside the drawn texture";
  // The point was opaque a moment ago. At an opacity of 0.01 the hit test refuses it although the
  // mask itself has not changed.
  character->setOpacity(0.01);
  EXPECT_FALSE(character->containsOpaquePoint(QPointF(200, 200)));
  character->setOpacity(1.0);
  character->setVisible(false);
  EXPECT_FALSE(character->containsOpaquePoint(QPointF(200, 200)));
  // Hiding affects the hit test but not the loaded state, so the item can be shown again without
  // another load.
  EXPECT_TRUE(character->loaded()) << "a hidden item keeps its frame";
}

// The second item writes the id in capitals and still shares the first one's texture, because ids
// are brought to lower case. The third differs in its render group alone and gets another texture.
TEST_F(CharacterItemTest, ItemsWithOneKeyShareATextureAndAnotherGroupGetsItsOwn) {
  QQuickWindow* window = show_window(
      item_qml("a", "nuvel_fixture", package_) +
      item_qml("b", "NUVEL_FIXTURE", package_, QStringLiteral("x: 10")) +
      item_qml("preview", "nuvel_fixture", package_, QStringLiteral("renderGroup: \"shop-preview\"")));
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* a = item(window, "a");
  Live2DCharacterItem* b = item(window, "b");
  Live2DCharacterItem* preview = item(window, "preview");
  ASSERT_TRUE(wait_loaded(a) && wait_loaded(b) && wait_loaded(preview)) << a->errorMessage().toStdString();
  // Two items of one instance may take up a new frame at slightly different moments; equal
  // generations mean that both show the same one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->frameGeneration() == b->frameGeneration(); }, 2000));
  EXPECT_NE(a->textureId(), 0u);
  EXPECT_EQ(a->textureId(), b->textureId());
  EXPECT_EQ(a->frameKey(), b->frameKey());
  EXPECT_NE(preview->textureId(), a->textureId());
  Live2DRenderService* service = Live2DRenderService::instance();
  // Two render groups make two instances, while both are built from one loaded asset.
  EXPECT_EQ(service->instanceCount(), 2u);
  EXPECT_EQ(service->assetCount(), 1u);
}

TEST_F(CharacterItemTest, AnAssetThatFailsItsChecksShowsItsTextOnTheItem) {
  const fs::path broken = copy_fixture_package(dir_->path(), "broken");
  approve({{"nuvel_fixture", package_}, {"broken", broken}});
  // One bit in the middle of the texture is flipped after the manifest was made. In the other
  // order the manifest would describe the altered file and the check would pass.
  std::string bytes = read_bytes(broken / fixture::kTexture);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  write_bytes(broken / fixture::kTexture, bytes);
  // The second item points to a valid package but uses an id that the manifest does not hold, so
  // the two items fail for different reasons in one window.
  QQuickWindow* window = show_window(item_qml("broken", "broken", broken) +
                                     item_qml("unknown", "kessa", package_, QStringLiteral("x: 5")));
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* tampered = item(window, "broken");
  Live2DCharacterItem* unknown = item(window, "unknown");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !tampered->errorMessage().isEmpty() && !unknown->errorMessage().isEmpty(); },
      kLoadTimeoutMs));
  // The message names the file relative to its package, which tells a maintainer which of the
  // assets was altered.
  EXPECT_EQ(tampered->errorMessage(),
            u"An approved character asset failed its integrity check: nuvel_fixture.2048/texture_00.png");
  EXPECT_EQ(unknown->errorMessage(), u"This character is not in the approved native renderer manifest.");
  EXPECT_FALSE(tampered->loaded());
  EXPECT_EQ(tampered->textureCount(), 0);
}

TEST_F(CharacterItemTest, ABridgeRefusalRollsTheLoadBackWithTheBridgesReasonAndOtherCharactersStillDraw) {
  // The model file of this variant lacks the mouth form parameter, which the animation set-up requires.
  const fs::path mute = copy_fixture_package(dir_->path(), "mute", "no-mouth-form");
  // Both packages are approved as they stand, so the refusal comes from setting up the model and
  // not from the integrity check.
  approve({{"nuvel_fixture", package_}, {"mute", mute}});
  QQuickWindow* window =
      show_window(item_qml("mute", "mute", mute) +
                  item_qml("character", "nuvel_fixture", package_, QStringLiteral("x: 5")));
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* refused = item(window, "mute");
  Live2DCharacterItem* character = item(window, "character");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !refused->errorMessage().isEmpty(); }, kLoadTimeoutMs));
  EXPECT_EQ(refused->errorMessage(),
            u"Cubism animation configuration failed: official model is missing required mouth parameters");
  EXPECT_FALSE(refused->loaded());
  ASSERT_TRUE(wait_loaded(character)) << character->errorMessage().toStdString();
  // The failed instance stays failed: it is not loaded again while it is cached.
  const qulonglong generation = refused->frameGeneration();
  QTest::qWait(200);
  EXPECT_EQ(refused->frameGeneration(), generation);
  // The failed instance is counted beside the working one, because it stays cached as a failure.
  EXPECT_EQ(Live2DRenderService::instance()->instanceCount(), 2u);
}

TEST_F(CharacterItemTest, ThreeAssetsWantedAtOnceStartTwoLoadsAndTheThirdAfterwards) {
  std::vector<std::pair<std::string, fs::path>> characters;
  QString body;
  for (const char* id : {"first", "second", "third"}) {
    characters.emplace_back(id, copy_fixture_package(dir_->path(), id));
    // The items start inactive, so showing the window does not begin loads before the test is
    // ready to count them.
    body += item_qml(QString::fromLatin1(id), QString::fromLatin1(id), characters.back().second,
                     QStringLiteral("active: false"));
  }
  approve(characters);
  QQuickWindow* window = show_window(body);
  ASSERT_NE(window, nullptr);
  Live2DRenderService* service = Live2DRenderService::instance();
  std::vector<Live2DCharacterItem*> items;
  for (const char* id : {"first", "second", "third"}) items.push_back(item(window, id));
  // All three become wanted between two ticks; no job can finish while the test holds the GUI thread.
  for (Live2DCharacterItem* each : items) each->setActive(true);
  // The tick is called directly and not left to the timer. Results come back through the event
  // loop, which does not run here, so the number of loads in flight cannot drop between the
  // checks.
  service->tick();
  EXPECT_EQ(service->loadsInFlight(), 2);
  // An asset counts from the moment its load starts, so two here means that the third has not been
  // taken up yet.
  EXPECT_EQ(service->assetCount(), 2u);
  service->tick();
  EXPECT_EQ(service->assetCount(), 2u) << "the third waits for a free loader";
  int most = 0;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        // Sampled whenever the condition is polled, which keeps the highest number seen while the
        // three loads complete.
        most = std::max(most, service->loadsInFlight());
        return std::all_of(items.begin(), items.end(), [](auto* each) { return each->loaded(); });
      },
      kLoadTimeoutMs));
  EXPECT_LE(most, 2);
  EXPECT_EQ(service->assetCount(), 3u);
}

// What a window manager does to a window it minimises: it unmaps it, which leaves the window visible to Qt
// but no longer exposed; mapping it again exposes it.
void set_mapped(QWindow* window, bool mapped) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr);
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window->winId());
  if (mapped) {
    xcb_map_window(connection, id);
  } else {
    xcb_unmap_window(connection, id);
  }
  // xcb collects requests in a buffer; without the flush the window might not be mapped or
  // unmapped until something else sends them.
  xcb_flush(connection);
}

TEST_F(CharacterItemTest, TheTimerFollowsWhatIsOnScreen) {
  Live2DCharacterItem* character = loaded_fixture_character();
  ASSERT_NE(character, nullptr);
  QQuickWindow* window = character->window();
  Live2DRenderService* service = Live2DRenderService::instance();
  // The service has two rates. A loaded character with no emotion and a closed mouth is given the
  // slow one.
  EXPECT_TRUE(QTest::qWaitFor([&] { return service->timerInterval() == kSlowTickMs; }, 2000))
      << "neutral and silent";
  // Even a small opening of 0.02 counts as speaking, and the interval changes inside the setter,
  // as the check right after it shows.
  character->setMouthOpen(0.02);
  EXPECT_EQ(service->timerInterval(), kFastTickMs);
  QTest::qWait(100);
  EXPECT_EQ(service->timerInterval(), kFastTickMs) << "speaking keeps the fast rate";
  window->hide();
  // With its window hidden the item needs no frames, so the timer stops altogether and does not
  // just slow down.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !service->timerActive(); }, 2000));
  EXPECT_TRUE(character->loaded()) << "a hidden window's item keeps its frame";
  window->show();
  // Checked directly after show(), so the service is woken by the window becoming visible and
  // needs no new property change.
  EXPECT_TRUE(service->timerActive());

  // Minimised: still visible, no longer exposed, and nothing on screen asks for a frame.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  set_mapped(window, false);
  // The window manager's part is played through the X server, so Qt hears of it later and the
  // change has to be waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isExposed(); }, 5000));
  // This is why visibility is not enough to decide about drawing: the window still counts as
  // visible while nothing of it is on screen.
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !service->timerActive(); }, 5000));
  EXPECT_TRUE(character->loaded()) << "the item keeps its last frame";
  // Restored: the window's expose event wakes the service.
  set_mapped(window, true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->isExposed(); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return service->timerActive(); }, 5000));
}

TEST_F(CharacterItemTest, AStillCharacterIsNotDrawnAgainUntilItMoves) {
  // Every parameter the idle animation moves held where it is: the figure stands still.
  QQuickWindow* window = show_window(
      item_qml("character", "nuvel_fixture", package_,
               QStringLiteral("parameterOverrides: [\"ParamAngleX\", \"ParamAngleY\", \"ParamAngleZ\", "
                              "\"ParamBodyAngleX\", \"ParamBreath\"].map(n => ({name: n, value: 0}))")));
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* character = item(window, "character");
  ASSERT_TRUE(wait_loaded(character));
  Live2DRenderService* service = Live2DRenderService::instance();
  quint64 generation = character->frameGeneration();
  quint64 tickOfLastFrame = service->tickCount();
  // Waits until the given number of ticks has passed since the last new frame; a frame in between
  // starts the count again. With a last frame at tick 40 and 10 ticks asked for, it succeeds at
  // tick 50.
  const auto ticksWithoutAFrame = [&](quint64 ticks) {
    return QTest::qWaitFor(
        [&] {
          if (character->frameGeneration() != generation) {
            generation = character->frameGeneration();
            tickOfLastFrame = service->tickCount();
          }
          return service->tickCount() - tickOfLastFrame >= ticks;
        },
        kLoadTimeoutMs);
  };
  EXPECT_TRUE(ticksWithoutAFrame(10)) << "the service keeps ticking, and draws nothing";
  // The timer is still active, so the missing frames come from the service finding nothing to draw
  // and not from its being stopped.
  EXPECT_TRUE(service->timerActive());

  // The mouth opens: that is seen, so it is drawn.
  character->setMouthOpen(1.0);
  // `generation` was brought up to date by the wait above, so a difference means a frame drawn
  // after the mouth opened.
  EXPECT_TRUE(QTest::qWaitFor([&] { return character->frameGeneration() != generation; }, kLoadTimeoutMs));
  EXPECT_TRUE(ticksWithoutAFrame(10)) << "and then held, it is not drawn again";
}

TEST_F(CharacterItemTest, AResizedItemGetsANewFramebufferAndTheOldOneGoesOnceNothingShowsIt) {
  Live2DCharacterItem* character = loaded_fixture_character();
  ASSERT_NE(character, nullptr);
  QQuickWindow* window = character->window();
  // The window has to grow along with the item, because only the part of an item inside its window
  // is drawn.
  window->resize(1000, 1000);
  character->setSize(QSizeF(1000, 1000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return character->textureSize() == QSize(1000, 1000); }, kLoadTimeoutMs));
  Live2DRenderService* service = Live2DRenderService::instance();
  // The old framebuffer is first set aside, since a frame on screen may still use its texture. The
  // count falls to 0 once it has been released.
  EXPECT_TRUE(QTest::qWaitFor([&] { return service->retiredFramebufferCount() == 0; }, 5000));
  EXPECT_TRUE(character->loaded());
}

TEST_F(CharacterItemTest, OnlyThePartOfTheItemInsideTheWindowIsDrawnAndItFollowsTheItem) {
  // The lower half of the item lies below the 400 × 400 window.
  QQuickWindow* window =
      show_window(item_qml("character", "nuvel_fixture", package_, QStringLiteral("y: 200")), true);
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* character = item(window, "character");
  ASSERT_TRUE(wait_loaded(character)) << character->errorMessage().toStdString();
  const double ratio = window->devicePixelRatio();
  EXPECT_EQ(character->targetSize(), QSize(400, 400) * ratio) << "the whole picture";
  // The upper half and a pixel for the filter; OpenGL's rows count from the bottom.
  const int shown = static_cast<int>(200 * ratio) + 1;
  EXPECT_EQ(character->textureSize(), QSize(static_cast<int>(400 * ratio), shown));
  EXPECT_EQ(character->textureOrigin(), QPoint(0, static_cast<int>(400 * ratio) - shown));
  // Layout code relies on the content rectangle, so it keeps describing the whole item even when
  // the texture holds only a part.
  const QRectF canvas = character->contentRect();
  EXPECT_NEAR(canvas.y(), 0, 1e-4) << "the canvas is the whole item's, not the drawn part's";
  EXPECT_NEAR(canvas.height(), 400, 1e-4);
  // The hair at the top is drawn where the whole picture would put it, and the mask answers for it.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return pixels_near(window->grabWindow(), qRgb(90, 60, 140)) > 500; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return character->hasAlphaMask(); }, 5000));
  EXPECT_FALSE(character->containsOpaquePoint(QPointF(3, 3))) << "a transparent corner";
  // The body would be opaque here in a full picture, as the overlay test shows. The mask covers
  // the drawn part alone, so the answer is no.
  EXPECT_FALSE(character->containsOpaquePoint(QPointF(200, 330))) << "below the window, never drawn";

  // Moved wholly into the window, it is drawn whole at once, though the character did not move.
  character->setY(0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return character->textureSize() == QSize(400, 400) * ratio; }, 5000));
  EXPECT_EQ(character->textureOrigin(), QPoint(0, 0));
  EXPECT_TRUE(QTest::qWaitFor([&] { return character->containsOpaquePoint(QPointF(200, 330)); }, 5000))
      << "the body";
}

// One item passes through four render groups, g0 to g3. Four instances would be needed to keep
// them all, so the count of three shows that one was let go, while the asset they were built from
// stays.
TEST_F(CharacterItemTest, AtMostThreeInstancesStayAndTheCachedAssetServesANewOneWithoutALoad) {
  QQuickWindow* window =
      show_window(item_qml("character", "nuvel_fixture", package_, QStringLiteral("renderGroup: \"g0\"")));
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* character = item(window, "character");
  ASSERT_TRUE(wait_loaded(character));
  Live2DRenderService* service = Live2DRenderService::instance();
  for (const char* group : {"g1", "g2", "g3"}) {
    // Each new group asks for another instance, and waiting for it to load makes sure that it
    // exists before the next one is requested.
    character->setRenderGroup(QString::fromLatin1(group));
    ASSERT_TRUE(wait_loaded(character)) << group;
  }
  // Polled, because the surplus instance may be removed on a later tick and not at the moment the
  // last group is loaded.
  EXPECT_TRUE(QTest::qWaitFor([&] { return service->instanceCount() == 3u; }, 2000))
      << service->instanceCount();
  EXPECT_EQ(service->assetCount(), 1u);
  EXPECT_TRUE(service->hasBridgeRuntime());
  character->setRenderGroup(QStringLiteral("g0"));
  // Checked right after the group was set back, to show that returning to g0 does not at once
  // start a load.
  EXPECT_EQ(service->loadsInFlight(), 0);
  ASSERT_TRUE(wait_loaded(character));
  EXPECT_EQ(service->assetCount(), 1u) << "no second load of the same files";
  EXPECT_LE(service->instanceCount(), 3u);
}

// The cache gave the pixels to the first model and kept the verified files: a new instance of the asset
// gets them decoded again on the loader pool, and nothing reads the package (whose texture is gone by then).
TEST_F(CharacterItemTest, AnotherGroupOfALoadedAssetIsDrawnWithoutReadingThePackageAgain) {
  QQuickWindow* window =
      show_window(item_qml("character", "nuvel_fixture", package_, QStringLiteral("renderGroup: \"g0\"")));
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* character = item(window, "character");
  ASSERT_TRUE(wait_loaded(character)) << character->errorMessage().toStdString();
  const quint32 first = character->textureId();
  // From here on the package is incomplete, so another read of it could not succeed; the new
  // instance has to come from what the cache kept.
  fs::remove(package_ / fixture::kTexture);
  // The character and the path stay the same, so the asset is the same and only the instance is
  // new.
  character->setRenderGroup(QStringLiteral("g1"));
  ASSERT_TRUE(wait_loaded(character)) << character->errorMessage().toStdString();
  EXPECT_NE(character->textureId(), first) << "an instance of its own";
  Live2DRenderService* service = Live2DRenderService::instance();
  EXPECT_EQ(service->assetCount(), 1u);
  EXPECT_EQ(service->instanceCount(), 2u);
  // The decoding for the second instance is over as well, so no job is left that could change the
  // counts afterwards.
  EXPECT_EQ(service->loadsInFlight(), 0);
}

TEST_F(CharacterItemTest, TheContextCurrentBeforeATickIsCurrentAgainAfterIt) {
  Live2DCharacterItem* character = loaded_fixture_character();
  ASSERT_NE(character, nullptr);
  OwnContext own;
  // Stands for a caller that has its own context current when the service draws.
  ASSERT_TRUE(own.make_current());
  QOpenGLContext& context = own.context;
  const qulonglong generation = character->frameGeneration();
  character->setMouthOpen(1.0);  // a change the tick must draw
  Live2DRenderService::instance()->tick();
  // Without a new frame the next checks would prove little, since a tick that draws nothing has no
  // need to change the context.
  EXPECT_GT(character->frameGeneration(), generation) << "the tick drew a frame in its own context";
  EXPECT_EQ(QOpenGLContext::currentContext(), &context);
  // The surface is compared too, because a context can be made current again on a surface other
  // than the caller's.
  EXPECT_EQ(context.surface(), &own.surface);
  context.doneCurrent();
}

// Mesa's software rasteriser draws a window's textured rectangles on its cheap linear path only from
// textures it stores in its own BGRA order, which it does for a texture allocated unsized from BGRA pixels
// and never for one allocated sized (GL_RGBA8), as a framebuffer object allocates its texture.
TEST_F(CharacterItemTest, OnASoftwareRendererTheFrameTextureIsOneTheLinearPathSamples) {
  Live2DCharacterItem* character = loaded_fixture_character();
  ASSERT_NE(character, nullptr);
  OwnContext own;
  // The frame's texture belongs to the service's context; this one shares objects with it and can
  // therefore inspect the texture by its number.
  ASSERT_TRUE(own.make_current());
  QOpenGLContext& context = own.context;
  QOpenGLFunctions* gl = context.functions();
  const QByteArray renderer(reinterpret_cast<const char*>(gl->glGetString(GL_RENDERER)));
  // On other renderers the texture may be allocated in another way, so the expectation below
  // applies to software drawing alone.
  if (!isSoftwareRenderer(renderer)) {
    context.doneCurrent();
    GTEST_SKIP() << "drawn by " << renderer.constData();
  }
  using LevelParameter = void(QOPENGLF_APIENTRYP)(GLenum, GLint, GLenum, GLint*);
  // QOpenGLFunctions offers the functions common with OpenGL ES 2, and this query is not among
  // them, so it is looked up by name.
  const auto level_parameter =
      reinterpret_cast<LevelParameter>(context.getProcAddress("glGetTexLevelParameteriv"));
  ASSERT_NE(level_parameter, nullptr);
  gl->glBindTexture(GL_TEXTURE_2D, character->textureId());
  GLint format = 0;
  level_parameter(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  gl->glBindTexture(GL_TEXTURE_2D, 0);
  context.doneCurrent();
  // An unsized allocation reports GL_RGBA here, while a sized one would report GL_RGBA8. The
  // failure text gives the value in hexadecimal, as OpenGL's headers do.
  EXPECT_EQ(format, GL_RGBA) << "internal format 0x" << std::hex << format;
}

TEST_F(CharacterItemTest, ShutdownStopsEverythingOnceAndLateResultsChangeNothing) {
  QQuickWindow* window = show_window(item_qml("character", "nuvel_fixture", package_));
  ASSERT_NE(window, nullptr);
  Live2DCharacterItem* character = item(window, "character");
  Live2DRenderService* service = Live2DRenderService::instance();
  // Waits only until the asset is known and not until it is loaded, so the shutdown can come while
  // the load is still running.
  ASSERT_TRUE(QTest::qWaitFor([&] { return service->assetCount() > 0; }, kLoadTimeoutMs));
  service->shutdown();
  EXPECT_FALSE(service->timerActive());
  EXPECT_EQ(service->assetCount(), 0u);
  EXPECT_EQ(service->instanceCount(), 0u);
  // A request for the timer after the shutdown has to be ignored; otherwise an item that is still
  // alive could start the service again.
  service->ensureTimer();
  EXPECT_FALSE(service->timerActive());
  // Called a second time to show that repeating it does no harm; the final clean-up of the test
  // program may also meet a service that was already shut down.
  service->shutdown();
  // Gives a load that was under way time to deliver its result, which must bring back neither an
  // asset nor an error on the item.
  QTest::qWait(300);
  EXPECT_FALSE(service->timerActive());
  EXPECT_EQ(service->assetCount(), 0u);
  EXPECT_TRUE(character->errorMessage().isEmpty());
  // A new service serves the items made from now on.
  delete service;
  // Asking for the instance after the old one was deleted makes a new one, which the fixture's
  // TearDown then removes.
  EXPECT_NE(Live2DRenderService::instance(), nullptr);
}

TEST_F(CharacterItemTest, SettersNormaliseAndSignalOnlyRealChanges) {
  Live2DCharacterItem item;
  // Makes a spy for one signal of the item. The counts are compared with the number of real
  // changes, so setting an equal value must stay silent.
  auto count = [&](auto signal) { return std::make_unique<QSignalSpy>(&item, signal); };
  auto ids = count(&Live2DCharacterItem::characterIdChanged);
  item.setCharacterId(QStringLiteral("kessa"));
  item.setCharacterId(QStringLiteral("  TAMSEL "));
  EXPECT_EQ(item.characterId(), u"tamsel");
  item.setCharacterId(QStringLiteral("TAMSEL"));
  // Three of the calls ask for "kessa", "tamsel" and "tamsel" once trimmed and in lower case,
  // which makes two changes.
  EXPECT_EQ(ids->count(), 2);

  auto groups = count(&Live2DCharacterItem::renderGroupChanged);
  item.setRenderGroup(QStringLiteral("   "));
  // A blank group means "primary", which is also the starting value, so this call gives no signal.
  EXPECT_EQ(item.renderGroup(), u"primary");
  item.setRenderGroup(QStringLiteral(" Shop-Preview "));
  // A group is trimmed but keeps its capitals, unlike a character id.
  EXPECT_EQ(item.renderGroup(), u"Shop-Preview");
  item.setRenderGroup(QString());
  EXPECT_EQ(item.renderGroup(), u"primary");
  // The blank name changed nothing; setting Shop-Preview and going back to primary are the two
  // signals.
  EXPECT_EQ(groups->count(), 2);

  auto mouths = count(&Live2DCharacterItem::mouthOpenChanged);
  item.setMouthOpen(1.5);
  EXPECT_EQ(item.mouthOpen(), 1.0);
  item.setMouthOpen(-0.2);
  EXPECT_EQ(item.mouthOpen(), 0.0);
  item.setMouthOpen(0.5);
  item.setMouthOpen(0.5);
  // The values are limited to 0 to 1 before they are compared: 1.5 becomes 1, -0.2 becomes 0, then
  // 0.5 is set once and repeated without effect.
  EXPECT_EQ(mouths->count(), 3);
  item.setMouthForm(-3);
  // The mouth form has a negative side: -3 is limited to -1 and not to 0.
  EXPECT_EQ(item.mouthForm(), -1.0);

  auto qualities = count(&Live2DCharacterItem::physicsQualityChanged);
  item.setPhysicsQuality(QString());
  // An unknown quality falls back to balanced, just as the empty one does, so neither call is a
  // change.
  item.setPhysicsQuality(QStringLiteral("ultra"));
  EXPECT_EQ(qualities->count(), 0) << "already balanced";
  item.setPhysicsQuality(QStringLiteral(" HIGH "));
  EXPECT_EQ(item.physicsQuality(), u"high");
  item.setPhysicsQuality(QStringLiteral("Battery_Saver"));
  EXPECT_EQ(item.physicsQuality(), u"battery_saver");
  EXPECT_EQ(qualities->count(), 2);

  item.setEmotion(QStringLiteral(" Joy "));
  EXPECT_EQ(item.emotion(), u"joy");
  item.setEmotion(QStringLiteral("Grumpy"));
  // Here an unknown word is kept, in lower case, and not replaced. Turning it into the neutral
  // expression is left to the slot table tested further down.
  EXPECT_EQ(item.emotion(), u"grumpy");

  auto paths = count(&Live2DCharacterItem::modelFilePathChanged);
  auto statuses = count(&Live2DCharacterItem::renderStatusChanged);
  const qulonglong generation = item.frameGeneration();
  item.setModelFilePath(QStringLiteral("/a/model3.json"));
  item.setModelFilePath(QStringLiteral("/a/model3.json"));
  item.setModelFilePath(QStringLiteral(" /a/model3.json"));
  // Paths are taken literally, with leading spaces, since a file name may contain them.
  EXPECT_EQ(item.modelFilePath(), u" /a/model3.json");
  EXPECT_EQ(paths->count(), 2);
  EXPECT_EQ(statuses->count(), 0) << "nothing was shown";
  // The two real path changes raise the generation by one each, though no frame was ever shown.
  EXPECT_EQ(item.frameGeneration(), generation + 2);

  auto overrides = count(&Live2DCharacterItem::parameterOverridesChanged);
  const QVariantList list{QVariantMap{{"name", "ParamAngleX"}, {"value", 3}}};
  item.setParameterOverrides(list);
  // A new list with equal content is compared by value and counts as no change, so a QML binding
  // that builds its list again does not cause a signal.
  item.setParameterOverrides(QVariantList{QVariantMap{{"name", "ParamAngleX"}, {"value", 3}}});
  EXPECT_EQ(overrides->count(), 1);
  auto actives = count(&Live2DCharacterItem::activeChanged);
  item.setActive(false);
  item.setActive(false);
  EXPECT_EQ(actives->count(), 1);
}

TEST(CharacterItemArithmeticTest, TargetSizesAreTheItemsPixelsTwiceThatForHighUnderTheCap) {
  // Sides are rounded, "high" doubles them, and a longer side above the cap (2048, or 512 for
  // battery_saver) scales both sides down. So 1500 × 1000 at high becomes 3000 × 2000 and then
  // 2048 × 1365. An empty size gives 1 × 1, so a framebuffer can still be made.
  const struct {
    double width, height;
    const char* quality;
    QSize expected;
  } cases[] = {
      {450, 450, "balanced", {450, 450}},  // a 300 × 300 item at ratio 1.5
      {450, 450, "high", {900, 900}},
      {450, 450, "battery_saver", {450, 450}},
      {300, 600, "balanced", {300, 600}},
      {1000, 700, "balanced", {1000, 700}},
      {744.4, 767.6, "balanced", {744, 768}},
      {3000, 1000, "balanced", {2048, 683}},
      {0, 0, "balanced", {1, 1}},
      {2000, 2000, "battery_saver", {512, 512}},
      {800, 400, "battery_saver", {512, 256}},
      {800, 800, "high", {1600, 1600}},
      {1500, 1000, "high", {2048, 1365}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderTargetSizeFor(c.width, c.height, QString::fromLatin1(c.quality)), c.expected)
        << c.width << " x " << c.height << " " << c.quality;
  }
}

TEST(CharacterItemArithmeticTest, TheCanvasRectangleFollowsTheTextureFittedIntoTheItem) {
  // A picture half as wide as high takes the full height of 400, is 200 wide, and is centred with
  // 100 on the left.
  EXPECT_EQ(aspectFitRect(QSizeF(768, 1536), QSizeF(400, 400)), QRectF(100, 0, 200, 400));
  // The scale is the smaller of 768 / 2000 and 1536 / 3000, which is 0.384. The height becomes
  // 1152, and half of the remaining 384 is the top margin of 192.
  EXPECT_EQ(aspectFitRect(QSizeF(2000, 3000), QSizeF(768, 1536)), QRectF(0, 192, 768, 1152));
  // Both fits in sequence: the canvas in the texture is (0, 192, 768 × 1152), and the texture in
  // the item is scaled by 200 / 768. That turns 192 into 50 and 1152 into 300, beside the
  // texture's own offset of 100.
  EXPECT_EQ(contentRectFor(QSizeF(400, 400), QSize(768, 1536), QSizeF(2000, 3000)),
            QRectF(100, 50, 200, 300));
  // With no canvas size known, the rectangle of the whole texture is used.
  EXPECT_EQ(contentRectFor(QSizeF(400, 400), QSize(768, 1536), QSizeF()), QRectF(100, 0, 200, 400));
  // A side of 0 gives a null rectangle, so there is no division by it and callers have one case to
  // test for.
  EXPECT_TRUE(aspectFitRect(QSizeF(0, 10), QSizeF(400, 400)).isNull());
  EXPECT_TRUE(contentRectFor(QSizeF(400, 400), QSize(), QSizeF(2000, 3000)).isNull());
}

TEST(CharacterItemArithmeticTest, ThePaintNodeShowsOnlyTheDrawnPartWhereTheWholeTextureWouldShowIt) {
  // An 800 × 1600 texture in a 400 × 400 item is drawn at (100, 0, 200 × 400), a quarter of its texels.
  struct Case {
    QRect drawn;  // texels, bottom-left origin
    QRectF rect;
    QRectF source;
  };
  // Texels count from the bottom and item coordinates from the top, at four texels to a unit. Rows
  // 800 to 1199 of 1600 are 400 to 799 from the top, so they show at 100 to 199; columns 200 to
  // 599 show at 150 to 249, after the offset of 100. An empty drawn rectangle stands for the whole
  // texture.
  const Case cases[] = {
      {QRect(), QRectF(100, 0, 200, 400), QRectF(0, 0, 800, 1600)},
      {QRect(0, 0, 800, 1600), QRectF(100, 0, 200, 400), QRectF(0, 0, 800, 1600)},
      // Texel rows 800 to 1199 are the item's rows 100 to 199.
      {QRect(200, 800, 400, 400), QRectF(150, 100, 100, 100), QRectF(200, 800, 400, 400)},
      {QRect(0, 0, 800, 400), QRectF(100, 300, 200, 100), QRectF(0, 0, 800, 400)},
      // Past the texture it is cut to the texture; wholly outside, the whole texture is shown.
      {QRect(600, 1200, 400, 800), QRectF(250, 0, 50, 100), QRectF(600, 1200, 200, 400)},
      {QRect(900, 0, 100, 100), QRectF(100, 0, 200, 400), QRectF(0, 0, 800, 1600)},
  };
  for (const Case& c : cases) {
    const ShownPart shown = shownPartOf(QSize(800, 1600), c.drawn, QSizeF(400, 400));
    EXPECT_EQ(shown.rect, c.rect) << c.drawn.x() << "," << c.drawn.y();
    EXPECT_EQ(shown.sourceRect, c.source) << c.drawn.x() << "," << c.drawn.y();
  }
}

TEST(CharacterItemArithmeticTest, ATextureOfPartOfThePictureIsShownWhereThePictureHasThatPart) {
  // The lower half (texel rows 0 to 399 from the bottom) of an 800 × 800 picture in a 400 × 400 item.
  ShownPart shown = shownPartOf(QSize(800, 400), QRect(), QSizeF(400, 400), QSize(800, 800), QPoint(0, 0));
  // The scale is 400 / 800 = 0.5. The texture holds the lower 400 rows, so it starts halfway down
  // the item and is 200 units high.
  EXPECT_EQ(shown.rect, QRectF(0, 200, 400, 200));
  EXPECT_EQ(shown.sourceRect, QRectF(0, 0, 800, 400));
  // Its upper half, and of that only what the frame drew.
  shown = shownPartOf(QSize(800, 400), QRect(200, 0, 400, 200), QSizeF(400, 400), QSize(800, 800),
                      QPoint(0, 400));
  EXPECT_EQ(shown.rect, QRectF(100, 100, 200, 100));
  EXPECT_EQ(shown.sourceRect, QRectF(200, 0, 400, 200));
}

TEST(CharacterItemArithmeticTest, ThePartOfTheTargetInsideTheWindowIsWhatIsDrawn) {
  // An empty expected rectangle means that the target is drawn whole, which covers both an item
  // fully inside the window and one fully outside it.
  struct Case {
    QRectF item;  // the item's rectangle in the window
    QRect visible;
  };
  // A 1000 × 1000 target for an item of 500 × 500 in a 1280 × 820 window: two target pixels a point.
  const Case cases[] = {
      {QRectF(100, 100, 500, 500), QRect()},
      // The lower 180 points lie below: the upper 320 points and a pixel, at the top of the target.
      {QRectF(100, 500, 500, 500), QRect(0, 359, 1000, 641)},
      // The right 220 points lie past the window, the left 280 are drawn.
      {QRectF(1000, 100, 500, 500), QRect(0, 0, 561, 1000)},
      // Above and to the left: the lower right part.
      {QRectF(-100, -50, 500, 500), QRect(199, 0, 801, 901)},
      // Nothing inside the window: the whole target, as before.
      {QRectF(1400, 100, 500, 500), QRect()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleTargetRect(QSize(1000, 1000), c.item, QSizeF(1280, 820)), c.visible)
        << c.item.x() << "," << c.item.y();
  }
}

TEST(CharacterItemArithmeticTest, ThePaintedRectangleGrowsWhereTheFramesGoAndStartsAgainFarFromThem) {
  struct Case {
    const char* name;
    QRectF held;
    QRectF drawn;
    QRectF kept;
  };
  // A slack of 10 item units.
  const Case cases[] = {
      {"the first frame is what it drew", QRectF(), QRectF(100, 100, 200, 300), QRectF(100, 100, 200, 300)},
      {"a frame inside keeps it", QRectF(100, 100, 200, 300), QRectF(104, 102, 190, 296),
       QRectF(100, 100, 200, 300)},
      {"a sway past an edge grows it there only", QRectF(100, 100, 200, 300), QRectF(96, 100, 200, 300),
       QRectF(96, 100, 204, 300)},
      {"a frame that moved further starts it again", QRectF(100, 100, 200, 300), QRectF(150, 100, 200, 300),
       QRectF(150, 100, 200, 300)},
      {"a frame much smaller starts it again", QRectF(100, 100, 200, 300), QRectF(120, 120, 100, 100),
       QRectF(120, 120, 100, 100)},
      {"nothing drawn is nothing held", QRectF(100, 100, 200, 300), QRectF(), QRectF()},
  };
  for (const Case& c : cases) EXPECT_EQ(heldPaintedRect(c.held, c.drawn, 10), c.kept) << c.name;
}

TEST(CharacterItemArithmeticTest, OnlyATextureShownTexelForPixelIsDrawnUnfiltered) {
  struct Case {
    QSizeF devicePixels;
    QSizeF texels;
    bool oneToOne;
  };
  // The sides may differ by less than one pixel: 1217.6 against 1218 is a matter of rounding,
  // while 745 against 744 differs by a full pixel and is scaled. An empty texture does not count
  // as one to one.
  const Case cases[] = {
      {QSizeF(1218, 1218), QSizeF(1218, 1218), true},
      // An item at a fractional size rounds its framebuffer to whole pixels.
      {QSizeF(1217.6, 1218.4), QSizeF(1218, 1218), true},
      {QSizeF(929, 820), QSizeF(929, 820), true},
      // "high" draws twice as many texels, "battery_saver" fewer: both are filtered.
      {QSizeF(744, 744), QSizeF(1488, 1488), false},
      {QSizeF(744, 744), QSizeF(512, 512), false},
      // One side off by a pixel or more is scaled on that side.
      {QSizeF(744, 745), QSizeF(744, 744), false},
      {QSizeF(744, 744), QSizeF(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOneToOne(c.devicePixels, c.texels), c.oneToOne)
        << c.devicePixels.width() << "x" << c.devicePixels.height() << " for " << c.texels.width() << "x"
        << c.texels.height();
  }
}

TEST(CharacterItemArithmeticTest, TheRasteriserThreadsAreSetWhereTheUserHasNotAndTakenOutAgain) {
  const QByteArray saved = qgetenv(kSoftwareRasterizerThreadsVariable);
  // qgetenv returns an empty value both for a variable that is unset and for one set to nothing,
  // so the presence is stored separately for the clean-up.
  const bool wasSet = qEnvironmentVariableIsSet(kSoftwareRasterizerThreadsVariable);
  qunsetenv(kSoftwareRasterizerThreadsVariable);
  ASSERT_TRUE(limitSoftwareRasterizerThreads());
  // The limit is a ceiling: on a machine with fewer processors than the constant, the processor
  // count is used.
  EXPECT_EQ(qgetenv(kSoftwareRasterizerThreadsVariable),
            QByteArray::number(std::min(QThread::idealThreadCount(), kSoftwareRasterizerThreads)));
  // Passing true, the result of having set the variable, removes it again; with false below, the
  // value is left alone.
  settleSoftwareRasterizerThreads(true);
  EXPECT_FALSE(qEnvironmentVariableIsSet(kSoftwareRasterizerThreadsVariable)) << "children do not inherit it";

  qputenv(kSoftwareRasterizerThreadsVariable, "5");
  EXPECT_FALSE(limitSoftwareRasterizerThreads());
  settleSoftwareRasterizerThreads(false);
  EXPECT_EQ(qgetenv(kSoftwareRasterizerThreadsVariable), "5") << "the user's own count stays";

  // The environment belongs to the whole process, so the earlier state is restored, including the
  // case of no variable at all.
  if (wasSet) {
    qputenv(kSoftwareRasterizerThreadsVariable, saved);
  } else {
    qunsetenv(kSoftwareRasterizerThreadsVariable);
  }
}

TEST(CharacterItemArithmeticTest, TheWindowBufferVariablesAreSetWhereTheUserHasNotAndTakenOutAgain) {
  const QSurfaceFormat savedFormat = QSurfaceFormat::defaultFormat();
  // An empty optional stands for a variable that was not set, so that the clean-up can tell it
  // from one with an empty value.
  std::vector<std::optional<QByteArray>> saved;
  for (const char* name : kWindowBufferVariables) {
    saved.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
  }
  // Neither set by the user, then one of them set (even empty: the user's word).
  for (const bool userSetStencil : {false, true}) {
    QSurfaceFormat::setDefaultFormat(QSurfaceFormat());
    for (const char* name : kWindowBufferVariables) qunsetenv(name);
    // Presence is what counts: an empty value is enough for the function to leave the stencil
    // setting to the user.
    if (userSetStencil) qputenv("QSG_NO_STENCIL_BUFFER", "");
    const QByteArrayList set = leaveOutWindowDepthAndStencil();
    EXPECT_EQ(QSurfaceFormat::defaultFormat().depthBufferSize(), 0);
    // A fresh QSurfaceFormat has -1 for sizes nobody asked for. The 0 is an explicit request for
    // no buffer and appears only where the user had not decided.
    EXPECT_EQ(QSurfaceFormat::defaultFormat().stencilBufferSize(), userSetStencil ? -1 : 0);
    const QByteArrayList expected = userSetStencil
                                        ? QByteArrayList{"QSG_NO_DEPTH_BUFFER"}
                                        : QByteArrayList{"QSG_NO_DEPTH_BUFFER", "QSG_NO_STENCIL_BUFFER"};
    EXPECT_EQ(set, expected);
    EXPECT_EQ(qgetenv("QSG_NO_DEPTH_BUFFER"), "1");
    // The list names just the variables the function set itself, so handing it back cannot remove
    // one of the user's.
    settleWindowBufferVariables(set);
    EXPECT_FALSE(qEnvironmentVariableIsSet("QSG_NO_DEPTH_BUFFER")) << "children do not inherit it";
    EXPECT_EQ(qEnvironmentVariableIsSet("QSG_NO_STENCIL_BUFFER"), userSetStencil) << "the user's own stays";
  }

  QSurfaceFormat::setDefaultFormat(savedFormat);
  // The saved values were collected in the order of kWindowBufferVariables, so the same index fits
  // both lists.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      qputenv(kWindowBufferVariables[i], *saved[i]);
    } else {
      qunsetenv(kWindowBufferVariables[i]);
    }
  }
}

TEST(CharacterItemArithmeticTest, EmotionsMapToTheirExpressionSlots) {
  const std::pair<const char*, quint32> cases[] = {{"anger", 1},   {"disgust", 2}, {"sadness", 3},
                                                   {" Joy ", 4},   {"fear", 5},    {"SURPRISE", 6},
                                                   {"neutral", 0}, {"", 0},        {"grumpy", 0}};
  // Names are trimmed and compared without regard to case, as " Joy " and "SURPRISE" show. The
  // empty name and an unknown one share slot 0 with neutral.
  for (const auto& [emotion, slot] : cases)
    EXPECT_EQ(emotionExpressionSlot(QString::fromLatin1(emotion)), slot) << emotion;
}

TEST(CharacterItemArithmeticTest, SoftwareRasterisersAreKnownByTheirRendererNames) {
  // The Intel row matters because its name also begins with Mesa: the word alone must not make a
  // renderer count as software. An empty name counts as hardware.
  const std::pair<const char*, bool> cases[] = {{"llvmpipe (LLVM 15.0.6, 256 bits)", true},
                                                {"softpipe", true},
                                                {"Mesa X11 Software Rasterizer", true},
                                                {"GDI Generic", true},
                                                {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                                                {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
                                                {"", false}};
  for (const auto& [name, software] : cases)
    EXPECT_EQ(isSoftwareRenderer(QByteArray(name)), software) << name;
}

// updatePaintNode made callable from a test.
class PaintProbe : public Live2DCharacterItem {
 public:
  // Makes the protected method public and passes no old node, as for an item painted for the first
  // time.
  QSGNode* paint() { return updatePaintNode(nullptr, nullptr); }
};

// Paints a fresh item from a thread of its own, as a threaded render loop would.
void paint_off_the_gui_thread() {
  if (QCoreApplication::instance() == nullptr) {
    // Static, because QGuiApplication keeps a reference to argc and uses argv for as long as it
    // lives.
    static int argc = 1;
    static char name[] = "probe";
    static char* argv[] = {name, nullptr};
    // Set before the application is made, since the platform is chosen in its constructor; no
    // display is needed this way.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv);
  }
  PaintProbe probe;
  // The item is made on the calling thread and painted on another one, and the join keeps it alive
  // until that call is over.
  std::thread([&probe] { probe.paint(); }).join();
}

TEST(CharacterItemDeathTest, APaintNodeUpdatedOffTheGuiThreadStopsTheProgram) {
  // In this style GoogleTest starts the test program afresh for the child and does not merely
  // fork, which matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(paint_off_the_gui_thread(),
               "Nuvel's shared Live2D textures require the Qt Quick basic render loop\\.");
}

// A window with an item under Qt Quick's threaded render loop (Qt refuses threads on Mesa's software
// renderer unless told to skip that check).
void show_under_the_threaded_render_loop() {
  // Qt reads both variables from the environment, so they are set before the application and its
  // window exist.
  qputenv("QSG_RENDER_LOOP", "threaded");
  qputenv("QT_OPENGL_NO_SANITY_CHECK", "1");
  testing::drawing_test_application();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport QtQuick.Window\nimport Nuvel.Native\n"
      "Window { width: 200; height: 200; visible: true; Live2DCharacterItem { anchors.fill: parent } }\n",
      QUrl());
  std::unique_ptr<QObject> window(component.create());
  // Processes events for up to ten seconds while the render loop starts. The process is expected
  // to end within this wait.
  QTest::qWait(10000);
}

TEST(CharacterItemDeathTest, AThreadedRenderLoopStopsTheProgramWithTheReason) {
  // The skip stands in the parent, so that a machine without a display does not report a missing
  // message as a failure.
  if (!testing::has_test_display()) GTEST_SKIP() << "needs the private display of the drawing tests";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(show_under_the_threaded_render_loop(),
               "Nuvel's shared Live2D textures require the Qt Quick basic render loop\\.");
}

}  // namespace
}  // namespace nuvel::desktop::character
