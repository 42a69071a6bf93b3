// How long the shop takes to open on a large catalog, over the QML tests' fake controller, three ways:
// - "launcher": the real launcher window (AppWindow, 1280 × 820) drawn on its home page, then the shop shown
//   as the home page's shop button shows it; from that call to the first frame drawn after it, which is the
//   first frame with the shop's cards: what a user waits for after the click;
// - "arrival": the same, with the shop shown while its catalog is still being fetched (as the program first
//   shows it), then from the catalog's arrival to the frame that shows its cards;
// - "page": the ShopPage alone in a 1280 × 820 window, from creating it to its first frame.
// The first open in a program also pays for what the program does only once (documents loaded, the controls'
// style, the software renderer's shaders), so every run is a fresh program (this one, run again with --one)
// and the figures are its first open; the page is then opened again in the last program, which is the page's
// own cost. The median and the worst are printed, and the cards that the first frame made. Run on a display
// (scripts/with-test-services.sh).
//
//   nuvel-bench-shop [items] [runs]   (1000 and 7 by default)
#include <QtQml/qqmlextensionplugin.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "bridge/features/appearance/color_scheme_source.hpp"
#include "character/software_rasterizer.hpp"
#include "doubles/desktop/shell/fake_system_color_scheme.hpp"
#include "shell/color_scheme_hints.hpp"

Q_IMPORT_QML_PLUGIN(Nuvel_Desktop_plugin)

namespace {

// The catalog and the signed-in user that every way shares: hair pins without pictures.
constexpr auto kCatalog = R"(
    function catalogOf(count) {
        const items = [];
        for (let i = 0; i < count; ++i)
            items.push({ id: 1000 + i, name: "Pin " + i, description: "", price: 10 + i, amount: 1,
                         category: "HAIR", character: null, isCharacterRelated: false, shopVisible: true,
                         purchaseKind: "backend", imageUrl: null, videoUrl: null, parameters: [],
                         serverAvailable: true });
        return items;
    }
    function fillCatalog(fake, items) {
        fake.auth.state = "signed_in";
        fake.auth.resources = { numGems: 650 };
        fake.shop.items = items;
        fake.shop.bundles = [];
        fake.shop.owned = [];
        fake.shop.signedIn = true;
        fake.shop.available = true;
    }
    function cards(item) {
        let found = /^catalogCard[0-9]+$/.test(item.objectName) ? 1 : 0;
        for (let i = 0; i < item.children.length; ++i)
            found += cards(item.children[i]);
        return found;
    }
)";

constexpr auto kPageDocument = R"(
import QtQuick
import Nuvel.Desktop
import Nuvel.Testing

Window {
    id: window
    width: 1280
    height: 820
    visible: true

    property var fake: FakeAppController {}
    property var page: null
    property Component pageComponent: Component {
        ShopPage {
            width: window.width
            height: window.height
            characterItemComponent: Component {
                FakeCharacterItem {}
            }
        }
    }

    function fill(count) { fillCatalog(fake, catalogOf(count)); }
    function open() {
        page = pageComponent.createObject(window.contentItem, { controller: fake,
                                                                 selectedGroup: "Accessories" });
    }
    function close() {
        page.destroy();
        page = null;
    }
    function cardCount() { return cards(page); }
    %1
}
)";

// The launcher as the QML tests' layers harness sets it up: a user signed in, past the onboarding, with a
// character chosen, on one 1920 × 1080 screen.
constexpr auto kLauncherDocument = R"(
import QtQuick
import Nuvel.Desktop
import Nuvel.Testing

AppWindow {
    id: window
    controller: fake

    property var fake: FakeAppController {}
    screenList: [{ name: "MAIN", virtualX: 0, virtualY: 0, width: 1920, height: 1080, devicePixelRatio: 1 }]
    currentScreen: null

    // A catalog of 0 items stands for one still being fetched, as the program's is when the shop first shows.
    function fill(count) {
        fake.shopBusy = count === 0;
        fake.appUpdate.state = "current";
        fake.content.state = "ready";
        fake.settings.onboardingLayoutComplete = true;
        fake.characters.items = [{ id: "lorin", name: "Lorin" }];
        fake.activeCharacter = "lorin";
        fake.settings.revision = 1;
        if (count > 0)
            fillCatalog(fake, catalogOf(count));
        else
            fake.auth.state = "signed_in";
    }
    // The catalog is made before it arrives, so that the figure is the program's work alone.
    property var fetched: []
    function fetch(count) { fetched = catalogOf(count); }
    function arrive() {
        fillCatalog(fake, fetched);
        fake.shopBusy = false;
    }
    function cardCount() { return cards(window.contentItem); }
    %1
}
)";

// The product of the item's opacity and its ancestors': what of it a frame shows.
double shown_opacity(const QQuickItem* item) {
  double opacity = 1;
  for (; item != nullptr; item = item->parentItem()) opacity *= item->opacity();
  return opacity;
}

// Runs `change` and waits for the first frame whose synchronisation began after it (a frame drawn meanwhile
// does not count) and when `ready` held; returns the milliseconds from the start of `change` (or of `since`)
// to that frame's swap, or a negative number when no such frame came within five seconds.
double change_to_frame(
    QQuickWindow& window, const std::function<void()>& change,
    const std::function<bool()>& ready = [] { return true; }, const QElapsedTimer* since = nullptr) {
  struct Shared {
    std::atomic<bool> synced{false};
    std::atomic<qint64> swapped_at{-1};
    QElapsedTimer timer;
  };
  auto shared = std::make_shared<Shared>();
  QEventLoop loop;
  // The scene graph runs on the GUI thread (the basic render loop), so `ready` may read the items here.
  const auto synchronizing = QObject::connect(
      &window, &QQuickWindow::beforeSynchronizing, &window, [shared, &ready] { shared->synced = ready(); },
      Qt::DirectConnection);
  const auto swapped = QObject::connect(
      &window, &QQuickWindow::frameSwapped, &loop,
      [shared, &loop] {
        if (!shared->synced || shared->swapped_at >= 0) return;
        shared->swapped_at = shared->timer.nsecsElapsed();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
      },
      Qt::DirectConnection);
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  if (since != nullptr)
    shared->timer = *since;
  else
    shared->timer.start();
  change();
  window.update();
  loop.exec();
  QObject::disconnect(synchronizing);
  QObject::disconnect(swapped);
  const qint64 at = shared->swapped_at;
  return at < 0 ? -1 : static_cast<double>(at) / 1e6;
}

void settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

int card_count(QObject& root) {
  QVariant cards;
  QMetaObject::invokeMethod(&root, "cardCount", Q_RETURN_ARG(QVariant, cards));
  return cards.toInt();
}

// One program's opens, printed as "first <ms to the first frame> <ms to the end of the fade> <cards>"; for
// the page, "again <ms>" for each reopening; for "arrival" (the launcher's shop opened while its catalog is
// being fetched), "arrival <ms> <cards>" from the catalog's arrival to the frame that shows its cards.
int run_one(const QString& way, int items, int reopenings) {
  nuvel::desktop::shell::ColorSchemeHints hints;
  qmlRegisterSingletonInstance("Nuvel.Shell", 1, 0, "ColorSchemeHints", &hints);
  nuvel::desktop::appearance::ColorSchemeSource::install(&hints);
  nuvel::desktop::testing::register_qml_test_doubles();

  const bool arrival = way == QStringLiteral("arrival");
  const bool launcher = arrival || way == QStringLiteral("launcher");
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  const QString document =
      QString::fromUtf8(launcher ? kLauncherDocument : kPageDocument).arg(QString::fromUtf8(kCatalog));
  component.setData(document.toUtf8(), QUrl::fromLocalFile(QStringLiteral("/nuvel-bench/shop_open.qml")));
  const std::unique_ptr<QObject> root(component.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (window == nullptr) {
    std::fprintf(stderr, "the shop document did not load: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  QMetaObject::invokeMethod(window, "fill", Q_ARG(QVariant, arrival ? 0 : items));
  if (change_to_frame(*window, [] {}) < 0) {
    std::fprintf(stderr, "the window drew no frame\n");
    return 1;
  }
  // What the launcher starts with (its pages, the character's panel) settles before the user clicks.
  settle(launcher ? 1500 : 200);

  QObject* layer = launcher ? window->findChild<QObject*>(QStringLiteral("launcherLayer")) : nullptr;
  if (launcher && layer == nullptr) {
    std::fprintf(stderr, "the launcher has no launcherLayer\n");
    return 1;
  }
  const auto open = [&] {
    if (launcher)
      QMetaObject::invokeMethod(layer, "showShop", Q_ARG(QVariant, false), Q_ARG(QVariant, QVariant()));
    else
      QMetaObject::invokeMethod(window, "open");
  };
  // The launcher's pages fade in: the cards are first seen in the first frame that draws the page at all,
  // and the page is whole in the first frame after the fade.
  const QQuickItem* shop = nullptr;
  const auto shown = [&](double at_least) {
    return [&, at_least] {
      if (shop == nullptr) shop = window->findChild<QQuickItem*>(QStringLiteral("shopPage"));
      return shop != nullptr && (launcher ? shown_opacity(shop) : 1.0) >= at_least;
    };
  };
  QElapsedTimer clock;
  clock.start();
  const double first = change_to_frame(*window, open, shown(1e-3), &clock);
  const double whole = first < 0 ? -1
                                 : change_to_frame(
                                       *window, [] {}, shown(1), &clock);
  if (first < 0 || whole < 0) {
    std::fprintf(stderr, "the shop drew no frame\n");
    return 1;
  }
  std::printf("first %.1f %.1f %d\n", first, whole, card_count(*root));
  if (arrival) {
    QMetaObject::invokeMethod(window, "fetch", Q_ARG(QVariant, items));
    const double arrived = change_to_frame(*window, [&] { QMetaObject::invokeMethod(window, "arrive"); });
    if (arrived < 0) {
      std::fprintf(stderr, "the arrived catalog drew no frame\n");
      return 1;
    }
    std::printf("arrival %.1f %d\n", arrived, card_count(*root));
  }
  for (int i = 0; !launcher && i < reopenings; ++i) {
    QMetaObject::invokeMethod(window, "close");
    change_to_frame(*window, [] {});
    settle(200);
    const double again = change_to_frame(*window, open);
    if (again < 0) {
      std::fprintf(stderr, "the shop drew no frame\n");
      return 1;
    }
    std::printf("again %.1f\n", again);
  }
  return 0;
}

struct Figures {
  std::vector<double> first;
  std::vector<double> whole;
  std::vector<double> again;
  std::vector<double> arrival;
  int cards = 0;
};

bool run_program(const QString& self, const QString& way, int items, int reopenings, Figures& figures) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(self, {QStringLiteral("--one"), way, QString::number(items), QString::number(reopenings)});
  if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
    std::fprintf(stderr, "the %s run failed\n", qPrintable(way));
    return false;
  }
  const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
  bool had_first = false;
  for (const QByteArray& line : lines) {
    double ms = 0;
    double whole = 0;
    int cards = 0;
    if (std::sscanf(line.constData(), "first %lf %lf %d", &ms, &whole, &cards) == 3) {
      figures.first.push_back(ms);
      figures.whole.push_back(whole);
      figures.cards = cards;
      had_first = true;
    } else if (std::sscanf(line.constData(), "again %lf", &ms) == 1) {
      figures.again.push_back(ms);
    } else if (std::sscanf(line.constData(), "arrival %lf %d", &ms, &cards) == 2) {
      figures.arrival.push_back(ms);
      figures.cards = cards;
    }
  }
  if (!had_first) std::fprintf(stderr, "the %s run printed no figure\n", qPrintable(way));
  return had_first;
}

void print_figures(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("  %s: median %.1f ms, best %.1f ms, worst %.1f ms (%zu runs)\n", what,
              times.at(times.size() / 2), times.front(), times.back(), times.size());
}

}  // namespace

int main(int argc, char** argv) {
  // As nuvel-desktop starts: the scene graph on the GUI thread, Qt Quick's small atlas, llvmpipe's few
  // rasteriser threads and one shared OpenGL context, so that the shop is drawn as the program draws it.
  qputenv("QSG_RENDER_LOOP", "basic");
  for (const char* side : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"}) {
    if (!qEnvironmentVariableIsSet(side)) qputenv(side, "512");
  }
  nuvel::desktop::character::limitSoftwareRasterizerThreads();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
  QQuickWindow::setDefaultAlphaBuffer(true);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
  const QGuiApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() == 5 && args.at(1) == QStringLiteral("--one"))
    return run_one(args.at(2), args.at(3).toInt(), args.at(4).toInt());

  const int items = args.size() > 1 ? args.at(1).toInt() : 1000;
  const int runs = args.size() > 2 ? args.at(2).toInt() : 7;
  if (items <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: nuvel-bench-shop [items > 0] [runs > 0]\n");
    return 2;
  }
  const QString self = QCoreApplication::applicationFilePath();
  Figures launcher;
  Figures arrival;
  Figures page;
  for (int run = 0; run < runs; ++run) {
    if (!run_program(self, QStringLiteral("launcher"), items, 0, launcher)) return 1;
    if (!run_program(self, QStringLiteral("arrival"), items, 0, arrival)) return 1;
    if (!run_program(self, QStringLiteral("page"), items, run + 1 == runs ? runs : 0, page)) return 1;
  }
  std::printf("shop with %d items, from showing it to its first frame:\n", items);
  std::printf(" the launcher's home page, then the shop (%d cards made):\n", launcher.cards);
  print_figures("first open of a program, to its first frame", launcher.first);
  print_figures("first open of a program, to the end of the page's fade", launcher.whole);
  std::printf(" the launcher's shop opened while its catalog is fetched, then the catalog (%d cards made):\n",
              arrival.cards);
  print_figures("the shop without its catalog, to its first frame", arrival.first);
  print_figures("from the catalog's arrival to the frame with its cards", arrival.arrival);
  std::printf(" the shop page alone (%d cards made):\n", page.cards);
  print_figures("first open of a program", page.first);
  print_figures("opened again in one program", page.again);
  return 0;
}
