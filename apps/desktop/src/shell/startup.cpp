#include "shell/startup.hpp"

#include <QtQml/qqml.h>
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QChildEvent>
#include <QDebug>
#include <QFile>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSurfaceFormat>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bridge/composition/default_services.hpp"
#include "bridge/features/appearance/color_scheme_source.hpp"
#include "character/software_rasterizer.hpp"
#include "features/conversation/history_cache.hpp"
#include "shell/color_scheme_hints.hpp"
#include "shell/engine_network.hpp"
#include "shell/log_handler.hpp"
#include "shell/overlay_input_filter.hpp"
#include "shell/overlay_window_shape.hpp"
#include "shell/single_instance_guard.hpp"
#include "shell/title_bar.hpp"
#include "shell/tray_menu.hpp"
#include "support/program_version.hpp"

// The two QML modules are linked statically; these pull their plugins, type registrations, resources and
// compiled documents into every program that runs the start-up.
Q_IMPORT_QML_PLUGIN(Nuvel_Desktop_plugin)
Q_IMPORT_QML_PLUGIN(Nuvel_NativePlugin)

namespace nuvel::desktop::shell {
namespace {

#if defined(NUVEL_TEST_SWITCHES)
// A development build's frame counter, for the benchmarks: with NUVEL_TEST_FRAME_COUNT_FILE set, the number
// of frames the window and its native child windows have presented, rewritten at the file's start after
// each. Nothing runs between frames, so a still or minimised window is not woken by it.
class FrameCounter : public QObject {
 public:
  FrameCounter(QQuickWindow& window, std::unique_ptr<QFile> file) : QObject(&window), file_(std::move(file)) {
    count(window);
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded) {
      if (auto* child = qobject_cast<QQuickWindow*>(static_cast<QChildEvent*>(event)->child())) count(*child);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void count(QQuickWindow& window) {
    // The counter only grows, so each number written covers the last one.
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, this,
        [this] {
          file_->seek(0);
          file_->write(QByteArray::number(++frames_));
          file_->flush();
        },
        Qt::DirectConnection);
  }

  std::unique_ptr<QFile> file_;
  quint64 frames_ = 0;
};

void count_frames(QQuickWindow& window) {
  const QString path = qEnvironmentVariable("NUVEL_TEST_FRAME_COUNT_FILE");
  if (path.isEmpty()) return;
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    qWarning().noquote() << "frame count file cannot be written:" << path;
    return;
  }
  new FrameCounter(window, std::move(file));
}
#endif

constexpr const char* kWindowIcon = ":/icons/nuvel-launcher.ico";
// Qt 6.4 does not search the resource prefix of the modules by default; later versions do.
constexpr const char* kModuleImportPath = "qrc:/qt/qml";

bool env_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

void fill_from_xdg(const char* variable, const char* xdg_variable, const char* home_relative) {
  if (!env_empty(variable)) return;
  std::string folder;
  if (!env_empty(xdg_variable)) {
    folder = std::getenv(xdg_variable);
  } else if (!env_empty("HOME")) {
    folder = std::string(std::getenv("HOME")) + "/" + home_relative;
  } else {
    return;
  }
  ::setenv(variable, folder.c_str(), 1);
}

// Only an X display tells whether a compositing manager runs; elsewhere the window is never shaped.
std::unique_ptr<platform::windows::CompositingWatch> watch_compositing_manager() {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return nullptr;
  Result<std::unique_ptr<platform::windows::CompositingWatch>> watch = platform::windows::watch_compositing();
  if (watch) return std::move(*watch);
  qWarning().noquote() << "The overlay cannot tell whether a compositing manager runs:"
                       << QString::fromStdString(watch.error().message);
  return nullptr;
}

// Blocks of this size and more get mappings of their own from the C library's allocator.
[[maybe_unused]] constexpr int kHeapMappingThresholdBytes = 1024 * 1024;

// glibc serves a block of at least its mmap threshold from a mapping of its own, given back when it is freed,
// and raises the threshold to the largest such block freed, up to 32 MiB: once a character's decoded
// textures (16 MiB each) were gone, every picture, texture and buffer below that size came from the heap,
// whose freed pages stay resident among the live ones (the home page's heap took 61 to 75 MiB, 42 MiB with
// the threshold fixed). A threshold set by the user (glibc's tunable or MALLOC_MMAP_THRESHOLD_) stays.
void fix_heap_mapping_threshold() {
#if defined(__GLIBC__)
  if (qEnvironmentVariableIsSet("MALLOC_MMAP_THRESHOLD_") ||
      qgetenv("GLIBC_TUNABLES").contains("mmap_threshold"))
    return;
  mallopt(M_MMAP_THRESHOLD, kHeapMappingThresholdBytes);
#endif
}

}  // namespace

void fill_application_folders() {
  fill_from_xdg("APPDATA", "XDG_CONFIG_HOME", ".config");
  fill_from_xdg("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

bool createProcessJob(platform::process_job::ProcessJob& job, QString& error) {
  const Result<void> joined = job.join();
  if (joined) return true;
  error = QString::fromStdString(joined.error().message);
  return false;
}

int run_desktop(int argc, char** argv, platform::process_job::ProcessJob& job, const QUrl& root_url) {
  if (argc == 2 && std::string_view(argv[1]) == kActivateRunningOption) {
    // The local socket's waits need an application object, and nothing more is made.
    const QCoreApplication query(argc, argv);
    switch (SingleInstanceGuard::activateRunningInstance()) {
      case SingleInstanceGuard::RunningInstance::activated:
        return 0;
      case SingleInstanceGuard::RunningInstance::none:
        return kNoInstanceRunningExitCode;
      case SingleInstanceGuard::RunningInstance::unreachable:
        return 1;
    }
    return 1;
  }
  fill_application_folders();
  fix_heap_mapping_threshold();

  // Before the application object makes Qt's shared OpenGL context, when the driver reads it.
  const bool rasterizer_threads_set = character::limitSoftwareRasterizerThreads();
  qputenv("QSG_RENDER_LOOP", "basic");
  // Qt Quick's texture atlas is the window's size rounded up to powers of two (2048 × 1024 for the
  // launcher: 8 MiB, which a software renderer holds in the program's own memory) however few pictures it
  // holds; a 512² atlas holds the icons, and larger pictures get textures of their own size.
  for (const char* side : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"}) {
    if (!qEnvironmentVariableIsSet(side)) qputenv(side, "512");
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
  qInstallMessageHandler(qtMessageHandler);
  installCoreLogBridge();
  QCoreApplication::setApplicationName(QStringLiteral("Nuvel"));
  QCoreApplication::setApplicationVersion(
      QString::fromUtf8(nuvel::support::kProgramVersion.data(),
                        static_cast<qsizetype>(nuvel::support::kProgramVersion.size())));
  QCoreApplication::setOrganizationName(QStringLiteral("Nuvel"));
  // The transparent overlay window needs an alpha channel.
  QQuickWindow::setDefaultAlphaBuffer(true);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
  QQuickStyle::setStyle(QStringLiteral("Basic"));

  QApplication application(argc, argv);
  // Before the first window is made; a hardware renderer's windows keep the buffers Qt Quick gives them.
  const bool software_renderer = character::settleSoftwareRasterizerThreads(rasterizer_threads_set);
  const QByteArrayList window_buffer_variables =
      software_renderer ? character::leaveOutWindowDepthAndStencil() : QByteArrayList();
  // Closing or hiding the window never ends the program; only an explicit quit does.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setWindowIcon(QIcon(QString::fromLatin1(kWindowIcon)));

  // A second instance has asked the running one to come forward (or told the user why not) by now.
  SingleInstanceGuard guard(application);
  if (!guard.isPrimary()) return guard.exitCode();
  // Only the first instance: a temporary file younger than the limit may be a write of another program.
  (void)nuvel::conversation::remove_stale_history_temporary();

  QString job_error;
  if (!createProcessJob(job, job_error)) {
    qCritical().noquote() << job_error;
    return 1;
  }
  // A request of the controller's jobs that no feature serves stops the start here, before a user can send
  // it.
  if (Result<void> served = composition::check_request_table(); !served) {
    qCritical().noquote() << QString::fromStdString(served.error().message);
    return 1;
  }

  ColorSchemeHints color_scheme;
  qmlRegisterSingletonInstance("Nuvel.Shell", 1, 0, "ColorSchemeHints", &color_scheme);
  // The theme reads and asks for the application's scheme through them (Qt 6.4 has no style hint for it).
  appearance::ColorSchemeSource::install(&color_scheme);

  // Declared before the engine, which must not outlive it.
  LocalOnlyNetworkFactory local_only_network;
  QQmlApplicationEngine engine;
  engine.setNetworkAccessManagerFactory(&local_only_network);
  engine.addImportPath(QString::fromLatin1(kModuleImportPath));
  if (!guard.startServer(engine)) return 1;

  const QUrl& url = root_url;
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreated, &application,
      [url](QObject* object, const QUrl& object_url) {
        if (object == nullptr && object_url == url) QCoreApplication::exit(1);
      },
      Qt::QueuedConnection);
  engine.load(url);

  if (engine.rootObjects().isEmpty()) {
    qCritical() << "QML root object failed to load" << url;
    return 1;
  }
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  if (window == nullptr) {
    qCritical() << "Launcher window failed to load";
    return 1;
  }

  if (software_renderer) {
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [window, window_buffer_variables] {
          character::settleWindowBufferVariables(window_buffer_variables);
          const QSurfaceFormat drawn = window->format();
          qInfo().noquote() << QStringLiteral(
                                   "software_opengl_window depthBufferSize=%1 stencilBufferSize=%2")
                                   .arg(drawn.depthBufferSize())
                                   .arg(drawn.stencilBufferSize());
        },
        Qt::SingleShotConnection);
  }
  followColorScheme(*window, color_scheme, title_bar_styler());
#if defined(NUVEL_TEST_SWITCHES)
  count_frames(*window);
#endif
  auto filter = std::make_unique<OverlayInputFilter>(window, window_input_port());
  application.installNativeEventFilter(filter.get());
  auto shape = std::make_unique<OverlayWindowShape>(window, watch_compositing_manager());
  std::optional<TrayIcon> tray = createTrayIcon(application, engine);

  const int exit_code = QApplication::exec();

  // The server thread goes first; then the tray (icon before menu), the filter, which makes the window
  // hit-testable again, and the shape, before the engine takes the window and every QML object with it.
  guard.stop();
  tray.reset();
  filter.reset();
  shape.reset();
  return exit_code;
}

}  // namespace nuvel::desktop::shell
