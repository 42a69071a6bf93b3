// How long the shop page takes to open on a large catalog: the real ShopPage over the QML tests' fake
// controller in a 1280 × 820 window (the launcher's size), from creating the page to the first frame that
// shows it, and how many cards that made. Each run opens a fresh page on the same catalog; the median and
// the worst are printed. Run on a display (scripts/with-test-services.sh).
//
//   nuvel-bench-shop [items] [runs]   (1000 and 7 by default)
#include <QtQml/qqmlextensionplugin.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bridge/features/appearance/color_scheme_source.hpp"
#include "doubles/desktop/shell/fake_system_color_scheme.hpp"
#include "shell/color_scheme_hints.hpp"

Q_IMPORT_QML_PLUGIN(Nuvel_Desktop_plugin)

namespace {

constexpr auto kDocument = R"(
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

    function fill(count) {
        const items = [];
        for (let i = 0; i < count; ++i)
            items.push({ id: 1000 + i, name: "Pin " + i, description: "", price: 10 + i, amount: 1,
                         category: "HAIR", character: null, isCharacterRelated: false, shopVisible: true,
                         purchaseKind: "backend", imageUrl: null, videoUrl: null, parameters: [],
                         serverAvailable: true });
        fake.auth.state = "signed_in";
        fake.auth.resources = { numGems: 650 };
        fake.shop.items = items;
        fake.shop.bundles = [];
        fake.shop.owned = [];
        fake.shop.signedIn = true;
        fake.shop.available = true;
    }
    function open() {
        page = pageComponent.createObject(window.contentItem, { controller: fake,
                                                                 selectedGroup: "Accessories" });
    }
    function close() {
        page.destroy();
        page = null;
    }
    function cards(item) {
        let found = /^catalogCard[0-9]+$/.test(item.objectName) ? 1 : 0;
        for (let i = 0; i < item.children.length; ++i)
            found += cards(item.children[i]);
        return found;
    }
    function cardCount() { return cards(page); }
}
)";

// Waits for the window's next frame (or two seconds, which the caller reports as a frame that never came).
bool next_frame(QQuickWindow& window) {
  QEventLoop loop;
  bool swapped = false;
  const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
    swapped = true;
    loop.quit();
  });
  QTimer::singleShot(2000, &loop, &QEventLoop::quit);
  window.update();
  loop.exec();
  QObject::disconnect(connection);
  return swapped;
}

}  // namespace

int main(int argc, char** argv) {
  const QGuiApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  const int items = args.size() > 1 ? args.at(1).toInt() : 1000;
  const int runs = args.size() > 2 ? args.at(2).toInt() : 7;
  if (items <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: nuvel-bench-shop [items > 0] [runs > 0]\n");
    return 2;
  }

  nuvel::desktop::shell::ColorSchemeHints hints;
  qmlRegisterSingletonInstance("Nuvel.Shell", 1, 0, "ColorSchemeHints", &hints);
  nuvel::desktop::appearance::ColorSchemeSource::install(&hints);
  nuvel::desktop::testing::register_qml_test_doubles();

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData(kDocument, QUrl::fromLocalFile(QStringLiteral("/nuvel-bench/shop_open.qml")));
  const std::unique_ptr<QObject> root(component.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (window == nullptr) {
    std::fprintf(stderr, "the shop document did not load: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  QMetaObject::invokeMethod(window, "fill", Q_ARG(QVariant, items));
  if (!next_frame(*window)) {
    std::fprintf(stderr, "the window drew no frame\n");
    return 1;
  }

  std::vector<double> times;
  QVariant cards;
  for (int run = 0; run < runs; ++run) {
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(window, "open");
    const bool drawn = next_frame(*window);
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    if (!drawn) {
      std::fprintf(stderr, "the page drew no frame\n");
      return 1;
    }
    times.push_back(ms);
    QMetaObject::invokeMethod(window, "cardCount", Q_RETURN_ARG(QVariant, cards));
    QMetaObject::invokeMethod(window, "close");
    next_frame(*window);
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "shop page with %d items, open to first frame over %d runs: median %.1f ms, best %.1f ms, "
      "worst %.1f ms; %d cards made\n",
      items, runs, times.at(times.size() / 2), times.front(), times.back(), cards.toInt());
  return 0;
}
