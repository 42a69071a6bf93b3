/*
 * Builds what the character tests work on: a copy of the fixture package on disk, a manifest entry
 * whose digests are computed from that copy, and the manifest document as JSON text. The order
 * matters, because manifest_entry hashes the files as they are when it is called; a file changed
 * later no longer matches its entry. Helpers that meet a failure record it as a non-fatal test
 * failure and still return. Tests that draw also get one shared Qt application, bound to a display
 * named by an environment variable.
 */
#include "character_test_support.hpp"

#include <gtest/gtest.h>

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "fixture_character.hpp"
#include "support/digest.hpp"
#include "testing/test_files.hpp"

namespace nuvel::desktop::testing {
namespace {

namespace fixture = nuvel::cubism::fixture;

// The fixture's expressions by slot; the manifest lists them in emotion order, slot 1 first.
constexpr const char* kEmotions[6] = {"anger", "disgust", "sadness", "joy", "fear", "surprise"};

// The path is stored relative to the package, while the digest is taken from the file itself at
// this moment.
json::Value reference(const std::filesystem::path& package, const std::string& path) {
  json::Value value;
  value.set("path", path);
  value.set("sha256", util::sha256_hex(read_bytes(package / path)));
  return value;
}

}  // namespace

std::filesystem::path copy_fixture_package(const std::filesystem::path& parent, const std::string& name,
                                           const char* variant) {
  auto source = fixture::fixture_folder(variant);
  EXPECT_TRUE(source) << source.error().message;
  const std::filesystem::path target = parent / name;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  // When the source folder was not found an empty path is copied instead, which fails through the
  // error code; dereferencing source would not be valid then.
  std::filesystem::copy(source ? *source : std::filesystem::path(), target,
                        std::filesystem::copy_options::recursive, error);
  EXPECT_FALSE(error) << "copy of the fixture package: " << error.message();
  return target;
}

QString model_file_of(const std::filesystem::path& package) {
  return QString::fromStdString((package / fixture::kModelDocument).string());
}

json::Value manifest_entry(const std::string& id, const std::filesystem::path& package) {
  json::Value native;
  native.set("model", reference(package, fixture::kModelDocument));
  native.set("moc", reference(package, fixture::kModelFile));
  native.set("physics", reference(package, fixture::kPhysics));
  native.set("idle", reference(package, fixture::kIdleMotion));
  json::Array expressions;
  // The order of this list is what decides the slots later, so it has to follow kExpressionNames
  // and kEmotions index by index.
  for (int slot = 1; slot <= 6; ++slot) {
    json::Value expression =
        reference(package, std::string("expressions/") + fixture::kExpressionNames[slot - 1] + ".exp3.json");
    expression.set("emotion", kEmotions[slot - 1]);
    expressions.push_back(std::move(expression));
  }
  native.set("expressions", std::move(expressions));
  native.set("textures", json::Array{reference(package, fixture::kTexture)});
  native.set("uploadDimension", 2048);
  json::Value entry;
  entry.set("id", id);
  entry.set("name", id);
  entry.set("native", std::move(native));
  return entry;
}

QByteArray manifest_document(const std::vector<json::Value>& entries) {
  json::Value document;
  document.set("schemaVersion", 1);
  document.set("characters", json::Array(entries.begin(), entries.end()));
  return QByteArray::fromStdString(json::to_compact(document));
}

// A variable that is set but empty counts as no display.
bool has_test_display() {
  const char* display = std::getenv("NUVEL_TEST_DRAWING_DISPLAY");
  return display != nullptr && *display != '\0';
}

QGuiApplication& drawing_test_application() {
  // QGuiApplication keeps references to argc and argv for its whole life, so they are static; name
  // is a writable array because argv takes non-const characters.
  static int argc = 1;
  static char name[] = "nuvel_desktop_character_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: an application taken down by the static destructors at exit crashes in Qt's thread
  // storage, and one taken down earlier unloads the OpenGL driver, whose own allocations then read as leaks.
  static QGuiApplication* app = [] {
    // As the desktop program starts: the scene graph on the GUI thread, OpenGL, contexts shared.
    qputenv("DISPLAY", qgetenv("NUVEL_TEST_DRAWING_DISPLAY"));
    // The environment, the attribute and the graphics API have to be set before the application is
    // constructed, since Qt reads them while starting up or creating its first window.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
    // A render loop already chosen in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QQuickWindow::setDefaultAlphaBuffer(true);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closed before the check so that an error in flushing the last bytes is seen too.
  out.close();
  EXPECT_TRUE(out.good()) << "could not write " << path;
}

std::string read_bytes(const std::filesystem::path& path) {
  // Opened once just to report an unreadable file by its path; the failure is not fatal and the
  // read below still runs.
  EXPECT_TRUE(std::ifstream(path, std::ios::binary).good()) << "could not read " << path;
  return ::nuvel::testing::read_file(path);
}

}  // namespace nuvel::desktop::testing
