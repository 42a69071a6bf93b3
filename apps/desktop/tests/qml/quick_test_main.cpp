// The Qt Quick Test program of the desktop's QML documents. Each CTest test runs one tst_*.qml file (its
// -input argument): the logic tests on the offscreen platform, the tests of anything drawn (effects, video,
// screenshots) on the private drawing display with Mesa's OpenGL over GLX, as the program runs, which
// NUVEL_QUICK_TEST_DRAWN selects. A drawn test without that display is skipped (exit code 77).
//
// Every engine gets the module import path, the shell's colour-scheme hints installed for the Theme as the
// start-up installs them (and as Nuvel.Shell's ColorSchemeHints), the test doubles (Nuvel.Testing) and the
// test's folders (TestEnvironment). Nothing the documents show leaves the machine: the engine has the
// program's own network, which refuses every remote url, and the shop's pictures and videos, which the
// documents ask of the shop's fetch, find the download host routed to a closed local port unless the test
// routes it itself.
#include <QtQml/qqml.h>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/features/appearance/color_scheme_source.hpp"
#include "capabilities/download_host.hpp"
#include "doubles/desktop/shell/fake_system_color_scheme.hpp"
#include "shell/color_scheme_hints.hpp"
#include "shell/engine_network.hpp"
#include "support/leak_check.hpp"

Q_IMPORT_QML_PLUGIN(Nuvel_Desktop_plugin)

namespace {

constexpr int kSkipped = 77;
// The discard port, on which nothing listens here: a fetch through it fails at once.
constexpr const char* kClosedPort = "9";
class TestEnvironment : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString screenshotFolder READ screenshotFolder CONSTANT)
  Q_PROPERTY(QString videoFile READ videoFile CONSTANT)
  Q_PROPERTY(QString scratchFolder READ scratchFolder CONSTANT)

 public:
  QString screenshotFolder() const { return qEnvironmentVariable("NUVEL_QML_SCREENSHOTS"); }
  QString videoFile() const { return qEnvironmentVariable("NUVEL_QML_TEST_VIDEO"); }
  QString scratchFolder() const { return qEnvironmentVariable("NUVEL_QML_SCRATCH"); }
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    hints_ = std::make_unique<nuvel::desktop::shell::ColorSchemeHints>();
    qmlRegisterSingletonInstance("Nuvel.Shell", 1, 0, "ColorSchemeHints", hints_.get());
    nuvel::desktop::ColorSchemeSource::install(hints_.get());
    qmlRegisterSingletonInstance("Nuvel.Testing", 1, 0, "TestEnvironment", &environment_);
    nuvel::desktop::testing::register_qml_test_doubles();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->setNetworkAccessManagerFactory(&network_);
  }
  void cleanupTestCase() {
#ifdef NUVEL_LEAK_CHECKED
    // The leak check runs here, once every test of the document has ended, in place of the one at exit:
    // Qt Quick's caches (the pictures that Image items loaded and their textures) still hang from Qt's
    // globals now, and the process's teardown drops them without freeing them, where the short stacks
    // that an affordable check records could not tell them from what this tree's code leaks.
    __lsan_do_leak_check();
#endif
  }

 private:
  std::unique_ptr<nuvel::desktop::shell::ColorSchemeHints> hints_;
  TestEnvironment environment_;
  nuvel::desktop::LocalOnlyNetworkFactory network_;
};

bool prepare_platform() {
  qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  if (qEnvironmentVariableIntValue("NUVEL_QUICK_TEST_DRAWN") == 0) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
  }
  const QByteArray display = qgetenv("NUVEL_TEST_DRAWING_DISPLAY");
  if (display.isEmpty()) return false;
  qputenv("DISPLAY", display);
  qputenv("QT_QPA_PLATFORM", "xcb");
  qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
  if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!prepare_platform()) return kSkipped;
  const QByteArray routes(nuvel::downloads::kTestDownloadHostsVariable.data(),
                          static_cast<qsizetype>(nuvel::downloads::kTestDownloadHostsVariable.size()));
  if (qEnvironmentVariableIsEmpty(routes.constData())) {
    qputenv(routes.constData(),
            QByteArray::fromStdString(std::string(nuvel::downloads::kDownloadHost) + "=" + kClosedPort));
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
  Setup setup;
  return quick_test_main_with_setup(argc, argv, "nuvel_desktop_qml_tests", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "quick_test_main.moc"
