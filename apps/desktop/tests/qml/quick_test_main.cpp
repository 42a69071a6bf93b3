// The Qt Quick Test program of the desktop's QML documents. Each CTest test runs one tst_*.qml file (its
// -input argument): the logic tests on the offscreen platform, the tests of anything drawn (effects, video,
// screenshots) on the private drawing display with Mesa's OpenGL over GLX, as the program runs, which
// NUVEL_QUICK_TEST_DRAWN selects. A drawn test without that display is skipped (exit code 77).
//
// Every engine gets the module import path, the shell's colour-scheme hints installed for the Theme as the
// start-up installs them (and as Nuvel.Shell's ColorSchemeHints), the test doubles (Nuvel.Testing) and the
// test's folders (TestEnvironment). Nothing the documents show leaves the machine: the engine has the
// program's own network, which refuses every remote url, and the shop's pictures and videos, which the
// documents ask of the shop's fetch, find the download host routed to a stand-in on 127.0.0.1 unless the
// test routes it itself (ShopMediaHost): every picture under the shop's folder is one transparent pixel, so
// the pages look as they do without their pictures, and any other file (a video) is cut off unanswered.
//
// A warning fails the test function it comes in (WarningGuard), so that a document that complains, refuses
// a write or loses a binding is a failure, not a line in the log; a test that expects a warning says so
// with ignoreWarning.
#include <QtQml/qqml.h>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QtTest/qtestcase.h>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QMessageLogContext>
#include <QMetaObject>
#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QString>
#include <QThread>
#include <QUrl>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/features/appearance/color_scheme_source.hpp"
#include "capabilities/download_host.hpp"
#include "doubles/desktop/shell/fake_system_color_scheme.hpp"
#include "shell/color_scheme_hints.hpp"
#include "shell/engine_network.hpp"
#include "support/leak_check.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

Q_IMPORT_QML_PLUGIN(Nuvel_Desktop_plugin)

namespace {

constexpr int kSkipped = 77;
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

// Fails the running test function on every warning of the GUI thread (where the documents run) but the
// test platforms' own notices: the offscreen platform's and Xvfb's missing window features, and the media
// backend's report of a clip it cannot play, which comes late from its own bus. The failure is Qt Test's
// own fail-on-warning, added for the one message just before Qt Test's handler reads it, so a warning the
// test declared with ignoreWarning is still swallowed first, and the failure names the test function.
//
// Qt Test puts its handler in place when the log starts and passes nothing on to the one before it; so the
// guard starts the log itself (a test case starting it again changes nothing) and goes on top.
class WarningGuard {
 public:
  static void install(QQmlEngine* engine) {
    if (previous() != nullptr) return;
    QQmlComponent starter(engine);
    starter.setData("import QtTest\nTestResult {}", QUrl());
    const std::unique_ptr<QObject> result(starter.create());
    if (result == nullptr || !QMetaObject::invokeMethod(result.get(), "startLogging")) {
      qFatal("The test log could not be started: %s", qPrintable(starter.errorString()));
    }
    previous() = qInstallMessageHandler(&WarningGuard::handle);
  }

 private:
  static QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }

  static bool platform_notice(const QMessageLogContext& context, const QString& message) {
    const QString category = QString::fromLatin1(context.category != nullptr ? context.category : "");
    return category.startsWith(QLatin1String("qt.qpa.")) ||
           category.startsWith(QLatin1String("qt.multimedia.")) ||
           message.startsWith(QLatin1String("This plugin does not support "));
  }

  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && !platform_notice(context, message) &&
        QCoreApplication::instance() != nullptr &&
        QThread::currentThread() == QCoreApplication::instance()->thread()) {
      QTest::failOnWarning(
          QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(message))));
    }
    previous()(type, context, message);
  }
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    hints_ = std::make_unique<nuvel::desktop::shell::ColorSchemeHints>();
    qmlRegisterSingletonInstance("Nuvel.Shell", 1, 0, "ColorSchemeHints", hints_.get());
    nuvel::desktop::appearance::ColorSchemeSource::install(hints_.get());
    qmlRegisterSingletonInstance("Nuvel.Testing", 1, 0, "TestEnvironment", &environment_);
    nuvel::desktop::testing::register_qml_test_doubles();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->setNetworkAccessManagerFactory(&network_);
    WarningGuard::install(engine);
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
  nuvel::desktop::shell::LocalOnlyNetworkFactory network_;
};

// The stand-in download host of the shop's media, for as long as it lives.
class ShopMediaHost {
 public:
  bool start() {
    nuvel::testing::TestBackendOptions options;
    options.tls = true;
    options.certificate_names = {std::string(nuvel::downloads::kDownloadHost)};
    auto started = nuvel::testing::TestBackend::start(options);
    auto folder = nuvel::testing::TempDir::create("nuvel-qml-shop-host");
    if (!started || !folder) return false;
    server_ = std::move(*started);
    folder_ = std::make_unique<nuvel::testing::TempDir>(std::move(*folder));
    const auto certificate = *folder_ / "ca.pem";
    std::ofstream(certificate, std::ios::binary) << server_->certificate_pem();
    server_->set_handler("GET", "/shop/*",
                         [picture = transparent_pixel()](const nuvel::testing::RecordedRequest& request) {
                           nuvel::testing::ScriptedReply reply;
                           if (is_picture(request.target)) {
                             reply.headers = {{"Content-Type", "image/png"}};
                             reply.body = picture;
                           } else {
                             reply.close_without_reply = true;
                           }
                           return reply;
                         });
    set_variable(nuvel::downloads::kTestDownloadHostsVariable,
                 std::string(nuvel::downloads::kDownloadHost) + "=" + std::to_string(server_->port()));
    set_variable(nuvel::downloads::kTestDownloadCaVariable, certificate.string());
    return true;
  }

 private:
  static void set_variable(std::string_view name, const std::string& value) {
    qputenv(QByteArray(name.data(), static_cast<qsizetype>(name.size())).constData(),
            QByteArray::fromStdString(value));
  }

  static bool is_picture(std::string_view target) {
    target = target.substr(0, target.find('?'));
    for (const std::string_view ending : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
      if (target.size() >= ending.size() && target.substr(target.size() - ending.size()) == ending)
        return true;
    }
    return false;
  }

  static std::string transparent_pixel() {
    QImage pixel(1, 1, QImage::Format_ARGB32);
    pixel.fill(Qt::transparent);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    pixel.save(&buffer, "PNG");
    return bytes.toStdString();
  }

  std::unique_ptr<nuvel::testing::TempDir> folder_;
  std::unique_ptr<nuvel::testing::TestBackend> server_;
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
  ShopMediaHost shop_media;
  if (qEnvironmentVariableIsEmpty(routes.constData()) && !shop_media.start()) {
    qCritical("The stand-in download host could not start");
    return EXIT_FAILURE;
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
  Setup setup;
  return quick_test_main_with_setup(argc, argv, "nuvel_desktop_qml_tests", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "quick_test_main.moc"
