// The companions page over a controller with the program's own services: after the start-up refresh, a
// click on another usable companion's card and on "Choose companion" writes the active-character file, makes
// the character the companion on the page and moves the interface's accent to its colour.
//
// The window runs in a child process that ends with _Exit (see root_document_test.cpp for why).
#include <gtest/gtest.h>

#include <QColor>
#include <QMetaObject>
#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "bridge/models/characters_model.hpp"
#include "program_services_fixture.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::desktop {
namespace {

using testing::process_events_until;

// Ends the child at once with code 1, which the parent's check for code 0 turns into a test
// failure; the reason goes to standard error first. _Exit runs no destructors or exit handlers, so
// neither the window nor Qt is taken down. Since this never returns, callers can go on as if their
// condition held.
[[noreturn]] void companions_fail(const std::string& what) {
  std::cerr << "companions page: " << what << std::endl;
  std::_Exit(1);
}

// Searches depth first and returns the first object with the name, or null, so it can be polled
// for something that is yet to be created.
QObject* companions_find(QObject* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QObject* next : root->children())
    if (QObject* found = companions_find(next, name)) return found;
  // An item's visual children need not be its QObject children, as with the delegates a view
  // creates, so the item tree is walked as well. Without this second walk the roster's cards could
  // go unfound.
  if (auto* item = qobject_cast<QQuickItem*>(root)) {
    for (QQuickItem* next : item->childItems())
      if (QObject* found = companions_find(next, name)) return found;
  }
  return nullptr;
}

// For objects that must exist by now: it ends the process instead of returning null, so the result
// can be used unchecked. Anything still being laid out is polled for with companions_find first.
QObject* companions_child(QObject* root, const QString& name) {
  QObject* found = companions_find(root, name);
  if (found == nullptr) companions_fail("no " + name.toStdString());
  return found;
}

// The interface's accent of each built-in companion in the dark appearance.
QColor companion_accent(const QString& id) {
  static const std::map<QString, QString> accents{{QStringLiteral("ozhena"), QStringLiteral("#7d70f5")},
                                                  {QStringLiteral("lorin"), QStringLiteral("#3d94fa")},
                                                  {QStringLiteral("tamsel"), QStringLiteral("#e25fc0")},
                                                  {QStringLiteral("corvel"), QStringLiteral("#b5d44e")},
                                                  {QStringLiteral("pemrith"), QStringLiteral("#4abade")}};
  // An id outside the table, such as the one before any choice, gets the default accent #75c2e6.
  // The comparisons are between QColor values, not between strings.
  const auto found = accents.find(id);
  return QColor(found == accents.end() ? QStringLiteral("#75c2e6") : found->second);
}

// Adds nothing to the fixture but gives the suite its own name; the controller, settle(), why()
// and roaming() used below come from the base.
class CharactersPageE2eTest : public testing::ProgramServicesFixture {};

TEST_F(CharactersPageE2eTest, ChoosingACompanionWritesTheActiveCharacterAndMovesTheAccent) {
  // In this style GoogleTest runs the test program afresh for the child instead of continuing from
  // a bare fork, so the fixture's set-up happens again there and Qt starts in a new process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole scenario runs in the child, and the parent looks only at its exit code. Each path
  // therefore has to end in _Exit, with 0 at the very end or 1 through companions_fail, as a block
  // that simply ran out would fail the check. The order matters: the refresh fills the model
  // before a companion is picked, the card must exist before it is clicked, and the file is read
  // only after the choice has settled.
  EXPECT_EXIT(
      {
        qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
        models::CharactersModel characters;
        controller_->setCharacters(&characters);
        controller_->refresh();
        // Without an active-character file nothing is chosen yet, and the accent is the default one.
        if (!settle() || controller_->status() != QStringLiteral("Ready"))
          companions_fail("the start-up refresh failed: " + why());
        const QString before = controller_->activeCharacter();
        QString chosen;
        for (const QVariant& entry : characters.items().toList()) {
          const QVariantMap map = entry.toMap();
          // The accent has to differ from the current one, or the last check would pass without
          // any change of colour. With nothing chosen the current accent is #75c2e6, so an
          // installed "lorin" (#3d94fa) qualifies, while an installed character outside the table
          // has that same default and is passed over.
          if (map.value(QStringLiteral("status")).toString() == QStringLiteral("installed") &&
              companion_accent(map.value(QStringLiteral("id")).toString()) != companion_accent(before)) {
            // The first match is enough. If there is none, the id stays empty and the test stops
            // right after the loop instead of looking for a card without an id.
            chosen = map.value(QStringLiteral("id")).toString();
            break;
          }
        }
        if (chosen.isEmpty()) companions_fail("no other usable companion with an accent of its own");

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(
            &engine, QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                                         "/apps/desktop/tests/qml/characters_page_harness.qml"));
        const std::unique_ptr<QObject> window(component.createWithInitialProperties(
            {{QStringLiteral("controller"), QVariant::fromValue(controller_.get())}}));
        if (!window) companions_fail(component.errorString().toStdString());
        auto* page = window->property("page").value<QObject*>();
        if (window->property("accent").value<QColor>() != companion_accent(before))
          companions_fail("the accent is not the companion's before the choice");

        // The roster's cards are made when the list is first laid out.
        const QString card = QStringLiteral("companionCard") + chosen;
        if (!process_events_until([&] { return companions_find(page, card) != nullptr; }))
          companions_fail("no card " + card.toStdString());
        QMetaObject::invokeMethod(companions_child(page, card), "clicked");
        QObject* choose = companions_child(page, QStringLiteral("chooseCompanionButton"));
        if (!choose->property("enabled").toBool()) companions_fail("Choose companion is not enabled");
        QMetaObject::invokeMethod(choose, "clicked");
        if (!process_events_until([&] { return controller_->activeCharacter() == chosen; }) || !settle())
          companions_fail("the choice did not land: " + why());
        if (controller_->status() != QStringLiteral("Character selected"))
          companions_fail("status " + controller_->status().toStdString() + ": " + why());

        const std::string file =
            nuvel::testing::read_text(roaming() / "characters" / "active-character.json");
        if (file.find("\"characterId\": \"" + chosen.toStdString() + "\"") == std::string::npos)
          companions_fail("active-character.json holds " + file);
        if (companions_child(page, QStringLiteral("companionEyebrow"))->property("text").toString() !=
            QStringLiteral("WITH YOU"))
          companions_fail("the chosen character is not shown as the companion");
        if (!process_events_until(
                [&] { return window->property("accent").value<QColor>() == companion_accent(chosen); }))
          companions_fail("the accent did not follow the companion");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvel::desktop
