// The character's cost beside a minimal Qt Quick window: one process per case, each showing a 744 × 768
// window (the character in a square item as wide as the window, as the desktop's character surface makes
// its items) for a few seconds, reporting the CPU time it used and its peak resident memory. The cases: a
// rectangle animated at 30 and at 60 frames a second (the yardstick), and the character idle and speaking
// (the render service picks its own pace: its slow tick idle, its fast tick while the mouth moves).
//
//   nuvel-bench-character [seconds] [character id]   runs every case in turn and prints the table
//   nuvel-bench-character --case <name> <seconds> <character id>   one case (what the table runs)
#include <QtQml/qqmlextensionplugin.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "character/software_rasterizer.hpp"

Q_IMPORT_QML_PLUGIN(Nuvel_NativePlugin)

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Mesa's llvmpipe names its rasteriser threads "llvmpipe-N".
int rasterizer_threads() {
  int count = 0;
  for (const QString& task :
       QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("llvmpipe")) ++count;
  }
  return count;
}

// What is resident now, once loading is over: the peak also holds what loading needed for a moment.
long current_rss_kib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return 0;
}

QString case_qml(const QString& name, const QString& character, const QString& model) {
  const QString head = QStringLiteral(
      "import QtQuick\nimport QtQuick.Window\nimport Nuvel.Native\n"
      "Window { width: 744; height: 768; color: \"transparent\"; visible: true\n"
      "property bool overlayMode: true\n");
  if (name.startsWith(u"rectangle")) {
    const int interval = name == u"rectangle60" ? 16 : 33;
    return head + QStringLiteral(
                      "Rectangle { id: box; width: 120; height: 120; color: \"#e07a5f\" }\n"
                      "Timer { interval: %1; repeat: true; running: true; "
                      "onTriggered: box.x = (box.x + 4) %% 600 }\n}\n")
                      .arg(interval)
                      .replace(QStringLiteral("%%"), QStringLiteral("%"));
  }
  const QString mouth = name == u"speaking" ? QStringLiteral(
                                                  "Timer { interval: 33; repeat: true; running: true; "
                                                  "property real t: 0; onTriggered: { t += 0.033; "
                                                  "c.mouthOpen = 0.5 + 0.5 * Math.sin(t * 9) } }\n")
                                            : QString();
  // NUVEL_BENCH_QUALITY picks the quality; NUVEL_BENCH_SHOT_DIR holds the pose still, for pictures that can
  // be compared.
  const QString quality = qEnvironmentVariable("NUVEL_BENCH_QUALITY", QStringLiteral("balanced"));
  const QString still = qEnvironmentVariableIsSet("NUVEL_BENCH_SHOT_DIR")
                            ? QStringLiteral(
                                  "parameterOverrides: [\"ParamAngleX\", \"ParamAngleY\", \"ParamAngleZ\", "
                                  "\"ParamBodyAngleX\", \"ParamBreath\"].map(n => ({name: n, value: 0})); ")
                            : QString();
  return head + QStringLiteral(
                    "Live2DCharacterItem { id: c; objectName: \"character\"; anchors.centerIn: parent; "
                    "width: Math.min(parent.width, parent.height); height: width; "
                    "characterId: \"%1\"; physicsQuality: \"%4\"; %5"
                    "modelFilePath: \"%2\" }\n%3}\n")
                    .arg(character, model, mouth, quality, still);
}

int run_case(int argc, char** argv) {
  const QString name = QString::fromLatin1(argv[2]);
  const double seconds = std::atof(argv[3]);
  const QString character = QString::fromLatin1(argv[4]);
  // As the desktop program starts: the scene graph on the GUI thread, OpenGL, contexts shared, and the
  // same for the yardstick.
  if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
  qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
  QQuickWindow::setDefaultAlphaBuffer(true);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
  const bool rasterizer_threads_set = nuvel::desktop::character::limitSoftwareRasterizerThreads();
  QGuiApplication application(argc, argv);
  nuvel::desktop::character::settleSoftwareRasterizerThreads(rasterizer_threads_set);
  const QString model = QStringLiteral(NUVEL_CHARACTER_ASSETS "/%1/%2.safe.model3.json")
                            .arg(character, character.left(1).toUpper() + character.mid(1));
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(case_qml(name, character, model).toUtf8(), QUrl());
  std::unique_ptr<QObject> window(component.create());
  if (!window) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  // Loading is not what is measured: the clock starts two seconds in. Frames shown are counted, so that a
  // case that draws nothing cannot pass for a cheap one.
  auto* quick = qobject_cast<QQuickWindow*>(window.get());
  int frames = 0;
  double start = 0;
  QObject::connect(quick, &QQuickWindow::frameSwapped, [&] { ++frames; });
  QTimer::singleShot(2000, [&] {
    start = cpu_seconds();
    frames = 0;
  });
  QTimer::singleShot(static_cast<int>(2000 + seconds * 1000), [&] {
    QObject* character = quick->findChild<QObject*>(QStringLiteral("character"));
    if (character != nullptr && !character->property("loaded").toBool()) {
      std::fprintf(stderr, "the character did not load: %s\n",
                   qPrintable(character->property("errorMessage").toString()));
      QGuiApplication::exit(1);
      return;
    }
    if (qEnvironmentVariableIsSet("NUVEL_BENCH_SHOT_DIR")) {
      quick->grabWindow().save(
          QStringLiteral("%1/%2-%3.png")
              .arg(qEnvironmentVariable("NUVEL_BENCH_SHOT_DIR"), name,
                   qEnvironmentVariable("NUVEL_BENCH_QUALITY", QStringLiteral("balanced"))));
    }
    std::printf("%s %.3f %ld %ld %.1f %d\n", qPrintable(name), (cpu_seconds() - start) / seconds,
                peak_rss_kib(), current_rss_kib(), frames / seconds, rasterizer_threads());
    std::fflush(stdout);
    QGuiApplication::quit();
  });
  return QGuiApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && QByteArray(argv[1]) == "--case") return run_case(argc, argv);
  const QString seconds = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("10");
  const QString character = argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("kessa");
  struct Row {
    double share = 0;
    long rss = 0;
    long rssNow = 0;
    double fps = 0;
    int threads = 0;
  } rows[4];
  const char* names[4] = {"rectangle30", "idle", "rectangle60", "speaking"};
  for (int i = 0; i < 4; ++i) {
    QProcess child;
    child.start(QString::fromLocal8Bit(argv[0]),
                {QStringLiteral("--case"), QString::fromLatin1(names[i]), seconds, character});
    if (!child.waitForFinished(120000) || child.exitCode() != 0) {
      std::fprintf(stderr, "case %s failed: %s\n", names[i], child.readAllStandardError().constData());
      return 1;
    }
    char label[32];
    if (std::sscanf(child.readAllStandardOutput().constData(), "%31s %lf %ld %ld %lf %d", label,
                    &rows[i].share, &rows[i].rss, &rows[i].rssNow, &rows[i].fps, &rows[i].threads) != 6) {
      std::fprintf(stderr, "case %s printed no figures\n", names[i]);
      return 1;
    }
  }
  std::printf("case          cpu share  peak RSS (MiB)  RSS at end (MiB)  frames/s  llvmpipe threads\n");
  for (int i = 0; i < 4; ++i)
    std::printf("%-12s  %9.3f  %14.1f  %16.1f  %8.1f  %16d\n", names[i], rows[i].share, rows[i].rss / 1024.0,
                rows[i].rssNow / 1024.0, rows[i].fps, rows[i].threads);
  std::printf("idle / rectangle at 30 fps:     %.2fx CPU, %+.1f MiB peak, %+.1f MiB at end\n",
              rows[1].share / rows[0].share, (rows[1].rss - rows[0].rss) / 1024.0,
              (rows[1].rssNow - rows[0].rssNow) / 1024.0);
  std::printf("speaking / rectangle at 60 fps: %.2fx CPU, %+.1f MiB peak, %+.1f MiB at end\n",
              rows[3].share / rows[2].share, (rows[3].rss - rows[2].rss) / 1024.0,
              (rows[3].rssNow - rows[2].rssNow) / 1024.0);
  return 0;
}
