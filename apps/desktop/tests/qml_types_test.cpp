// The QML modules as a QML document sees them: every type of Nuvel.Desktop created from QML with nothing
// but `import Nuvel.Desktop`, every property's initial value, the setter rule over every property, the
// compiled documents, and the registration functions the program exports.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQml/qqmlprivate.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QUrl>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/app_controller/app_controller.hpp"
#include "gui_test_application.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"

// Checks the modules' types against tables of expected properties, mostly through a QQmlEngine
// that the fixture makes anew for each test. create() turns a type name into an object, which the
// tests then read and write through Qt's meta-object system, so one row of a table drives both the
// initial-value test and the setter test. Later tests reduce the real and the fake controller to
// sets of names, watch document lookups through a cache hook, and list the built program's symbols
// with nm. The two plugin imports pull the statically linked modules into this binary, so that the
// documents' import lines can resolve.
Q_IMPORT_QML_PLUGIN(Nuvel_Desktop_plugin)
Q_IMPORT_QML_PLUGIN(Nuvel_NativePlugin)

namespace nuvel::desktop {
namespace {

// GoogleTest builds a new fixture for each test, so no test sees documents another one's engine
// has cached, while type registrations belong to the whole process. Objects made by create() have
// to be destroyed before engine_; as locals of the test body they are.
class QmlTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the engine, because a QML engine needs the application object to be there.
    gui_test_application();
    engine_ = std::make_unique<QQmlEngine>();
  }

  // An object of `type` created from QML; the test owns it.
  std::unique_ptr<QObject> create(const QString& type) {
    QQmlComponent component(engine_.get());
    // For "AuthModel" the document is an import line followed by `AuthModel {}`. With nothing set
    // in the braces, the object shows the defaults of the C++ class.
    component.setData(QStringLiteral("import Nuvel.Desktop\n%1 {}\n").arg(type).toUtf8(), QUrl());
    // component.create() hands ownership to the caller, and the object outlives the component,
    // which ends with this function. On an error the result is null and errorString() holds the
    // reason.
    std::unique_ptr<QObject> object(component.create());
    // EXPECT and not ASSERT, since the ASSERT macros return nothing and cannot be used in a
    // function with a result. Callers that go on to use the object therefore assert on it
    // themselves.
    EXPECT_TRUE(object) << type.toStdString() << ": " << component.errorString().toStdString();
    return object;
  }

  std::unique_ptr<QQmlEngine> engine_;
};

// A QVariant holding a map with no entries, which is valid and differs from a default-constructed
// QVariant. The distinction matters in the initial-value test, which compares the held type as
// well as the value.
QVariant empty_map() { return QVariant(QVariantMap()); }
QVariant empty_list() { return QVariant(QVariantList()); }

// One expected property. The name is a bare pointer, so it has to come from a string literal or
// something else that lives as long as the static tables.
struct Property {
  const char* name;
  // Stays an invalid QVariant for a pointer property, whose test checks for null instead of
  // comparing with this.
  QVariant initial;
};
struct TypeTable {
  const char* type;
  // The order counts: the names are compared as a sequence with the order in which the meta-object
  // lists them, so moving a declaration in a class means moving its row.
  std::vector<Property> properties;  // in declaration order
};

// Every property of every model, with its initial value.
const std::vector<TypeTable>& model_tables() {
  static const std::vector<TypeTable> tables = {
      {"AuthModel",
       {{"state", QStringLiteral("signed_out")},
        {"email", QString()},
        {"accountLabel", QString()},
        {"backendBaseUrl", QString()},
        {"resources", empty_map()},
        {"verification", empty_map()},
        {"verificationError", empty_map()},
        {"backendReachable", true}}},
      {"SettingsModel",
       {{"revision", QVariant::fromValue<quint32>(0)},
        {"language", QStringLiteral("en")},
        {"micMode", QStringLiteral("push_to_talk")},
        {"openMicConsentAccepted", false},
        {"micDevice", QStringLiteral("System default")},
        {"speakerDevice", QStringLiteral("System default")},
        {"visionMode", QStringLiteral("off")},
        {"skipAllPermissions", false},
        {"startOverlayOnOpen", false},
        {"physicsQuality", QStringLiteral("balanced")},
        {"appearance", QStringLiteral("dark")},
        {"screenLayout", QStringLiteral("companion_focus")},
        {"layoutByCharacterJson", QStringLiteral("{}")},
        {"rememberLayoutPerCharacter", true},
        {"openWithSelectedLayout", true},
        {"showCharacterControls", true},
        {"splitRatio", 0.52},
        {"onboardingLayoutComplete", false},
        {"audioEndpoints", empty_map()},
        {"speechModel", empty_map()}}},
      {"CharactersModel", {{"items", empty_list()}, {"assets", empty_list()}}},
      {"ShopModel",
       {{"available", false},
        {"items", empty_list()},
        {"bundles", empty_list()},
        {"owned", empty_list()},
        {"signedIn", false},
        {"warning", QString()}}},
      {"RewardsModel", {{"loaded", false}, {"wish", empty_map()}, {"daily", empty_map()}}},
      {"ContentModel",
       {{"state", QStringLiteral("checking")},
        {"downloadedBytes", QVariant::fromValue<quint64>(0)},
        {"totalBytes", QVariant::fromValue<quint64>(0)},
        {"bytesPerSecond", QVariant::fromValue<quint64>(0)},
        {"etaSeconds", QVariant::fromValue<quint64>(0)},
        {"errorMessage", QString()},
        {"statusMessage", QStringLiteral("Checking required files")},
        {"speechModelOffered", false}}},
      {"AppUpdateModel",
       {{"state", QStringLiteral("checking")},
        {"availableVersion", QString()},
        {"downloadedBytes", QVariant::fromValue<quint64>(0)},
        {"totalBytes", QVariant::fromValue<quint64>(0)},
        {"bytesPerSecond", QVariant::fromValue<quint64>(0)},
        {"etaSeconds", QVariant::fromValue<quint64>(0)},
        {"errorMessage", QString()},
        {"statusMessage", QStringLiteral("Checking for updates")}}},
      {"RuntimeStatusModel",
       {{"state", QStringLiteral("not_running")},
        {"phase", QStringLiteral("stopped")},
        {"transcript", QString()},
        {"transcriptRevision", QVariant::fromValue<quint32>(0)},
        {"caption", QString()},
        {"computerTaskPhase", QString()},
        {"voiceReady", false},
        {"sessionActive", false},
        {"visionEnabled", false},
        {"visionSource", QStringLiteral("screen")},
        {"restartCount", 0}}},
      {"TtsStatusModel", {{"state", QStringLiteral("idle")}, {"message", QString()}}},
      {"ChatModel", {{"history", empty_map()}, {"answer", QString()}, {"ttsUrl", QString()}}},
      {"DiagnosticsModel", {{"logsAvailable", false}, {"lastExportPath", QString()}}},
      {"CharacterStateModel",
       {{"emotion", QStringLiteral("neutral")},
        {"physicsQuality", QStringLiteral("balanced")},
        {"scale", 1.0},
        {"visible", true}}},
      {"OverlayPlacementModel",
       {{"schemaVersion", QVariant::fromValue<qint32>(0)},
        {"x", QVariant::fromValue<qint32>(0)},
        {"y", QVariant::fromValue<qint32>(0)},
        {"width", QVariant::fromValue<quint32>(0)},
        {"height", QVariant::fromValue<quint32>(0)},
        {"characterScale", 1.0},
        {"screenName", QString()},
        {"devicePixelRatio", 1.0}}},
  };
  return tables;
}

// The controller's table is put together in runs of properties that share an initial value:
// status, seven busy flags, thirteen model pointers and five more, 26 in all. The runs follow the
// declaration order, so a new property has to be pushed at its place in that order, not simply at
// the end.
const TypeTable& controller_table() {
  static const TypeTable table = [] {
    TypeTable t{"AppController", {{"status", QStringLiteral("Ready")}}};
    for (const char* domain : {"authBusy", "settingsBusy", "runtimeBusy", "chatBusy", "diagnosticsBusy",
                               "shopBusy", "rewardsBusy"}) {
      t.properties.push_back({domain, false});
    }
    for (const char* model :
         {"auth", "settings", "characters", "shop", "rewards", "content", "appUpdate", "runtimeStatus",
          "ttsStatus", "chat", "diagnostics", "characterState", "overlayPlacement"}) {
      t.properties.push_back({model, QVariant()});  // a null pointer
    }
    t.properties.push_back({"mouthOpen", 0.0});
    t.properties.push_back({"mouthForm", 0.0});
    t.properties.push_back({"activeCharacter", QString()});
    t.properties.push_back({"errorMessage", QString()});
    t.properties.push_back({"errorDomain", QString()});
    return t;
  }();
  return table;
}

// Starting at propertyOffset() leaves out what the class inherits, such as QObject's objectName,
// so the tables list a class's own properties and nothing else.
std::vector<std::string> declared_properties(const QObject& object) {
  std::vector<std::string> names;
  const QMetaObject* meta = object.metaObject();
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
    names.push_back(meta->property(i).name());
  return names;
}

TEST_F(QmlTypesTest, EveryTypeOfTheModuleIsCreatedFromQmlWithItsInitialValues) {
  std::vector<TypeTable> tables = model_tables();
  tables.push_back(controller_table());
  // Thirteen models and the controller. Adding or removing a table means changing this number too.
  ASSERT_EQ(tables.size(), 14U);
  for (const TypeTable& table : tables) {
    SCOPED_TRACE(table.type);
    const std::unique_ptr<QObject> object = create(QString::fromLatin1(table.type));
    ASSERT_TRUE(object);
    // The class's full name, its namespace that of its folder: the controller's room or the models'.
    const std::string room =
        std::string_view(table.type) == "AppController" ? "app_controller::" : "models::";
    EXPECT_EQ(std::string(object->metaObject()->className()), "nuvel::desktop::" + room + table.type);
    std::vector<std::string> expected_names;
    for (const Property& property : table.properties) expected_names.push_back(property.name);
    // Comparing whole lists catches a property that is missing, extra, renamed or out of order. It
    // does not stop the test, so the loop below still reports on the single properties.
    EXPECT_EQ(declared_properties(*object), expected_names);

    for (const Property& property : table.properties) {
      SCOPED_TRACE(property.name);
      // For a name the class lacks, indexOfProperty() gives -1 and property() an invalid
      // QMetaProperty, which then fails the isWritable() check instead of crashing.
      const QMetaProperty meta =
          object->metaObject()->property(object->metaObject()->indexOfProperty(property.name));
      EXPECT_TRUE(meta.isWritable());
      EXPECT_TRUE(meta.hasNotifySignal());
      // The naming rule matters to documents: a handler such as onSplitRatioChanged is found by
      // the signal's name, here splitRatioChanged.
      EXPECT_EQ(std::string(meta.notifySignal().name()), std::string(property.name) + "Changed");
      EXPECT_FALSE(meta.isConstant());
      EXPECT_FALSE(meta.isFinal());
      const QVariant value = object->property(property.name);
      // A null model pointer still reads as a valid QVariant of its pointer type, which is not the
      // table's invalid QVariant. So the pointer itself is checked and the comparisons below are
      // passed over.
      if (meta.metaType().flags() & QMetaType::PointerToQObject) {
        EXPECT_EQ(value.value<QObject*>(), nullptr);
        continue;
      }
      if (meta.metaType() == QMetaType::fromType<QVariant>()) {
        // A QVariant property reads as the value it holds: a valid empty map or list, not a null QVariant.
        EXPECT_TRUE(value.isValid());
        EXPECT_EQ(value.metaType(), property.initial.metaType());
      } else {
        EXPECT_EQ(value.metaType(), meta.metaType());
      }
      EXPECT_EQ(value, property.initial) << value.toString().toStdString();
    }
  }
}

// A value of the property's type that differs from `current`.
QVariant different_value(const QMetaProperty& property, const QVariant& current) {
  switch (property.metaType().id()) {
    case QMetaType::QString:
      // "en" becomes "en-changed", and an empty string becomes "-changed", so the result differs
      // whatever the start.
      return current.toString() + QStringLiteral("-changed");
    case QMetaType::Bool:
      return !current.toBool();
    case QMetaType::Double:
      return current.toDouble() + 0.25;
    case QMetaType::Int:
      // Negative, so that a property stored as an unsigned number would not read back the same.
      return QVariant::fromValue<qint32>(-17);
    case QMetaType::UInt:
      // Above 2147483647, the largest signed 32-bit value, so a detour through int would show up
      // as a different number.
      return QVariant::fromValue<quint32>(4000000000U);
    case QMetaType::ULongLong:
      // 18446744073709551614 fits neither a signed 64-bit integer nor a double exactly: as a
      // double it would round up to 2^64.
      return QVariant::fromValue<quint64>(std::numeric_limits<quint64>::max() - 1);
    case QMetaType::QVariant:
      // A map with one entry differs from both the empty map and the empty list that such
      // properties start with.
      return QVariant::fromValue(QVariant(QVariantMap{{QStringLiteral("changed"), 1}}));
    default:
      // An invalid QVariant marks a type without a case here. The setter test asserts that the
      // value is valid, so a property of a new type stops the test until a case is added.
      return {};
  }
}

TEST_F(QmlTypesTest, EverySetterStoresAndSignalsOnlyADifferentValue) {
  std::vector<TypeTable> tables = model_tables();
  tables.push_back(controller_table());
  // The models the controller's pointer properties are given.
  std::vector<std::unique_ptr<QObject>> models;
  for (const TypeTable& table : tables) {
    const std::unique_ptr<QObject> object = create(QString::fromLatin1(table.type));
    ASSERT_TRUE(object);
    for (const Property& property : table.properties) {
      SCOPED_TRACE(std::string(table.type) + "." + property.name);
      const QMetaProperty meta =
          object->metaObject()->property(object->metaObject()->indexOfProperty(property.name));
      // The spy is attached before the first write and counts across all three, so the expected
      // totals run 0, 1, 1.
      QSignalSpy changed(object.get(), meta.notifySignal());

      // The initial value again: nothing.
      ASSERT_TRUE(object->setProperty(property.name, object->property(property.name)));
      EXPECT_EQ(changed.count(), 0);

      // A different value: stored, and signalled once.
      QVariant next;
      if (meta.metaType().flags() & QMetaType::PointerToQObject) {
        // The type to create is read from the property itself: a pointer to
        // nuvel::desktop::models::AuthModel gives the class name, and the part after the last "::"
        // is the QML name AuthModel.
        const QString class_name = QString::fromLatin1(meta.metaType().metaObject()->className());
        // The vector lives outside the loop and so outlasts the controller, which dies at the end
        // of its turn. The controller thus never holds a pointer to a model that has already been
        // destroyed.
        models.push_back(create(class_name.section(QStringLiteral("::"), -1)));
        next = QVariant::fromValue(models.back().get());
      } else {
        next = different_value(meta, object->property(property.name));
      }
      ASSERT_TRUE(next.isValid());
      // The result is asserted because setProperty() returns false when the value cannot be
      // converted, and also when the name is not declared, in which case it quietly adds a dynamic
      // property.
      ASSERT_TRUE(object->setProperty(property.name, next));
      EXPECT_EQ(changed.count(), 1);
      if (meta.metaType().flags() & QMetaType::PointerToQObject) {
        // One side holds a plain QObject pointer and the other a pointer to the model's class, so
        // both are read as QObject pointers and compared by address.
        EXPECT_EQ(object->property(property.name).value<QObject*>(), next.value<QObject*>());
      } else {
        EXPECT_EQ(object->property(property.name), next);
      }

      // The same value once more: nothing.
      ASSERT_TRUE(object->setProperty(property.name, next));
      EXPECT_EQ(changed.count(), 1);
    }
  }
}

// Pins the setters' comparison to the plain == of doubles. Comparing bit patterns would fail here,
// because 0.0 and -0.0 differ in their sign bit. The six rows are written by hand and not taken
// from the tables, so a new double property needs its own row.
TEST_F(QmlTypesTest, DoublesCompareByIeeeEquality) {
  for (const auto& [type, name] : std::vector<std::pair<QString, const char*>>{
           {QStringLiteral("SettingsModel"), "splitRatio"},
           {QStringLiteral("CharacterStateModel"), "scale"},
           {QStringLiteral("OverlayPlacementModel"), "characterScale"},
           {QStringLiteral("OverlayPlacementModel"), "devicePixelRatio"},
           {QStringLiteral("AppController"), "mouthOpen"},
           {QStringLiteral("AppController"), "mouthForm"}}) {
    SCOPED_TRACE(type.toStdString() + "." + name);
    const std::unique_ptr<QObject> object = create(type);
    ASSERT_TRUE(object);
    const QMetaProperty meta = object->metaObject()->property(object->metaObject()->indexOfProperty(name));
    QSignalSpy changed(object.get(), meta.notifySignal());

    object->setProperty(name, 0.0);
    // The baseline depends on the property: splitRatio goes from 0.52 to 0.0 and has signalled
    // once, while mouthOpen already was 0.0 and has not signalled. The later checks count from
    // here.
    const int after_zero = static_cast<int>(changed.count());
    // -0.0 over 0.0 is no change, and the stored 0.0 keeps its sign.
    object->setProperty(name, -0.0);
    EXPECT_EQ(changed.count(), after_zero);
    EXPECT_FALSE(std::signbit(object->property(name).toDouble()));

    // NaN equals nothing, itself included: every write is a change.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    object->setProperty(name, nan);
    object->setProperty(name, nan);
    // One signal for 0.0 to NaN and one for NaN to NaN.
    EXPECT_EQ(changed.count(), after_zero + 2);
    EXPECT_TRUE(std::isnan(object->property(name).toDouble()));
  }
}

// The other setter tests write through QObject::setProperty; this one writes by assignment in QML
// and counts in signal handlers, which is how the pages use the models.
TEST_F(QmlTypesTest, QmlWritesGoThroughTheSameSetters) {
  QQmlComponent component(engine_.get());
  component.setData(R"(
    import QtQuick
    import Nuvel.Desktop
    Item {
        property int splitChanges: 0
        property int historyChanges: 0
        property int stateChanges: 0
        property int contentStateChanges: 0
        property int authChanges: 0
        property real splitSeenInHandler: 0
        SettingsModel {
            id: settings
            onSplitRatioChanged: { splitChanges += 1; splitSeenInHandler = splitRatio; }
        }
        ChatModel { id: chat; onHistoryChanged: historyChanges += 1 }
        AuthModel { id: auth; onStateChanged: stateChanges += 1 }
        ContentModel { id: content; onStateChanged: contentStateChanges += 1 }
        AppController { id: controller; onAuthChanged: authChanges += 1 }
        function run() {
            settings.splitRatio = 0.52;      // the initial value: nothing
            content.state = "checking";      // the initial value: nothing
            settings.splitRatio = 0.6;       // one change
            chat.history = [];               // a list is not the initial map: one change
            auth.state = "Signed_out";       // another letter case is another text: one change
            controller.auth = auth;          // one change
            controller.auth = auth;          // the same object: nothing
        }
    }
  )",
                    QUrl());
  const std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  // The object lives on this thread, so run() is called directly and its handlers have finished
  // when the call returns. No event loop is needed before the counts are read.
  QMetaObject::invokeMethod(root.get(), "run");
  // Two writes but one change: 0.52 in QML is the same double as the initial value, so only 0.6
  // signals.
  EXPECT_EQ(root->property("splitChanges").toInt(), 1);
  // The handler ran during the write and already read the new value.
  EXPECT_EQ(root->property("splitSeenInHandler").toDouble(), 0.6);
  EXPECT_EQ(root->property("historyChanges").toInt(), 1);
  EXPECT_EQ(root->property("stateChanges").toInt(), 1);
  EXPECT_EQ(root->property("contentStateChanges").toInt(), 0);
  EXPECT_EQ(root->property("authChanges").toInt(), 1);
}

TEST_F(QmlTypesTest, TheCharacterItemComesFromTheNativeModule) {
  QQmlComponent component(engine_.get());
  // The document declares no property of its own. Doing so would give the object a meta-object
  // generated by the engine, and className() would no longer be the plain C++ name.
  component.setData("import Nuvel.Native\nLive2DCharacterItem { width: 10 }\n", QUrl());
  const std::unique_ptr<QObject> item(component.create());
  ASSERT_TRUE(item) << component.errorString().toStdString();
  EXPECT_STREQ(item->metaObject()->className(), "Live2DCharacterItem");
  EXPECT_STREQ(item->metaObject()->superClass()->className(), "QQuickItem");
}

// What a QML document can reach of a controller: its properties, the methods it may call (invokables and
// the public slots that are not a property's setter, which the property itself stands for), each by name
// with its number of arguments, and the signals it may handle besides the properties' change signals.
struct ControllerSurface {
  std::set<std::string> properties;
  // Entries have the form name/count, for example "record/2", so a command that gains an argument
  // shows up as one name missing and another added.
  std::set<std::string> methods;
  // The underscore is there because Qt's headers by default define the word without it as a macro.
  std::set<std::string> signals_;
};

// Works in two passes. The first collects the properties along with their setter names and notify
// signals; the second needs both sets complete to tell ordinary methods and signals from those
// that belong to a property.
ControllerSurface surface_of(const QMetaObject& meta) {
  ControllerSurface surface;
  std::set<std::string> setters;
  std::set<int> notifiers;
  // Counting from the end of QObject's properties, not from propertyOffset(), takes in any class
  // between QObject and the given one, and still leaves objectName out.
  for (int i = QObject::staticMetaObject.propertyCount(); i < meta.propertyCount(); ++i) {
    const QMetaProperty property = meta.property(i);
    std::string name = property.name();
    surface.properties.insert(name);
    // notifySignalIndex() counts over the whole class chain, as the method loop's index does, so
    // the two can be compared directly.
    if (property.hasNotifySignal()) notifiers.insert(property.notifySignalIndex());
    if (property.isWritable() && !name.empty()) {
      // The name went into the surface before its first letter is changed here. "auth" yields
      // "setAuth/1"; a setAuth with two arguments would not match and would count as a command.
      // The cast is needed because toupper() is undefined for negative char values.
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      setters.insert("set" + name + "/1");
    }
  }
  // The meta-object lists a C++ method with default arguments once for each number of arguments it
  // accepts, so each of those forms becomes an entry of its own.
  for (int i = QObject::staticMetaObject.methodCount(); i < meta.methodCount(); ++i) {
    const QMetaMethod method = meta.method(i);
    const std::string named = method.name().toStdString() + "/" + std::to_string(method.parameterCount());
    // Signals are sorted out first, as they are public too and would otherwise be taken for
    // callable methods.
    if (method.methodType() == QMetaMethod::Signal) {
      if (notifiers.count(i) == 0) surface.signals_.insert(named);
    } else if (method.access() == QMetaMethod::Public && setters.count(named) == 0) {
      surface.methods.insert(named);
    }
  }
  return surface;
}

// The names in `wanted` that `present` lacks, in sorted order. It looks one way only, so a full
// comparison calls it twice with the sets swapped. A list, unlike a bool, lets a failed check
// print the names concerned.
std::vector<std::string> missing_from(const std::set<std::string>& wanted,
                                      const std::set<std::string>& present) {
  std::vector<std::string> missing;
  for (const std::string& name : wanted)
    if (present.count(name) == 0) missing.push_back(name);
  return missing;
}

// The QML tests' fake controller stands for the real one in every page test: a property or command that the
// real controller gained, lost or changed the arguments of must be the fake's too, or the pages would be
// tested against a controller that does not exist. Only the fake's own test helpers are its alone.
TEST_F(QmlTypesTest, TheFakeControllerHasTheRealControllersPropertiesAndCommands) {
  QQmlComponent component(
      engine_.get(),
      QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                          "/testing/doubles/desktop/bridge/app_controller/FakeAppController.qml"));
  const std::unique_ptr<QObject> fake(component.create());
  ASSERT_TRUE(fake) << component.errorString().toStdString();
  // The real controller is described by its static meta-object, without an instance. The fake's
  // properties and functions are declared in QML and exist only in the meta-object of the created
  // object, so that one has to be loaded first.
  const ControllerSurface real = surface_of(app_controller::AppController::staticMetaObject);
  ControllerSurface faked = surface_of(*fake->metaObject());
  // Its change signal needs no removal: as the notifier of a property it was never entered among
  // the signals.
  faked.properties.erase("calls");
  for (const char* helper : {"record/2", "callsOf/1", "countOf/1", "clearCalls/0", "fail/2"}) {
    // erase() returns how many entries it removed, so a helper that was renamed or given other
    // arguments is reported here as well as in the comparison below.
    EXPECT_EQ(faked.methods.erase(helper), 1U) << "the fake's helper " << helper << " is gone: drop it here";
  }
  EXPECT_EQ(missing_from(real.properties, faked.properties), std::vector<std::string>{})
      << "missing from the fake";
  EXPECT_EQ(missing_from(faked.properties, real.properties), std::vector<std::string>{})
      << "the fake's alone";
  EXPECT_EQ(missing_from(real.methods, faked.methods), std::vector<std::string>{}) << "missing from the fake";
  EXPECT_EQ(missing_from(faked.methods, real.methods), std::vector<std::string>{}) << "the fake's alone";
  EXPECT_EQ(missing_from(real.signals_, faked.signals_), std::vector<std::string>{})
      << "missing from the fake";
  EXPECT_EQ(missing_from(faked.signals_, real.signals_), std::vector<std::string>{}) << "the fake's alone";
}

// Records every URL for which no earlier lookup had a compiled unit. It is registered after the modules'
// own lookup, so a document that the compiled units cover never reaches it.
std::mutex fallthrough_mutex;
// Guarded by the mutex above, since an engine may look documents up on its type loader's thread
// while the test reads the list on its own.
std::vector<QString> fallthrough_urls;
const QQmlPrivate::CachedQmlUnit* record_fallthrough(const QUrl& url) {
  std::lock_guard lock(fallthrough_mutex);
  fallthrough_urls.push_back(url.toString());
  // Null means that this lookup has no compiled unit either, so the engine goes on to load the
  // source.
  return nullptr;
}

TEST_F(QmlTypesTest, QrcUrlVariantsOfADocumentFindItsCompiledUnit) {
#if !defined(NUVEL_QML_CACHEGEN)
  GTEST_SKIP() << "this build loads the documents as source; the sanitizer and release builds compile them";
#endif
  QQmlPrivate::RegisterQmlUnitCacheHook hook{0, &record_fallthrough};
  QQmlPrivate::qmlregister(QQmlPrivate::QmlUnitCacheHookRegistration, &hook);

  struct Case {
    const char* url;
    bool compiled;
  };
  // Different spellings of addresses in the module: an empty authority (three slashes), a step
  // into a folder and back out, and a doubled slash. The compiled units have to be found whichever
  // way the address is written.
  const Case cases[] = {
      {"qrc:/qt/qml/Nuvel/Desktop/qml/Main.qml", true},
      {"qrc:///qt/qml/Nuvel/Desktop/qml/Main.qml", true},
      {"qrc:/qt/qml/Nuvel/Desktop/qml/app/../Main.qml", true},
      {"qrc:/qt/qml/Nuvel/Desktop/qml//app/AppWindow.qml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    {
      // The lock is confined to this block because the load below can call record_fallthrough,
      // which takes the same mutex; holding it during the load would block the lookup for good.
      std::lock_guard lock(fallthrough_mutex);
      fallthrough_urls.clear();
    }
    // A new engine for each spelling has loaded nothing yet, so a document cached by an earlier
    // case cannot hide a lookup.
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine, QUrl(QString::fromLatin1(c.url)));
    // The component is loaded but never created, so no window opens.
    EXPECT_EQ(component.status(), QQmlComponent::Ready) << component.errorString().toStdString();
    std::lock_guard lock(fallthrough_mutex);
    // Only the two documents named in the cases are checked; addresses of other documents may
    // appear in the list without failing the test.
    for (const QString& url : fallthrough_urls) {
      EXPECT_FALSE(url.endsWith(QStringLiteral("Main.qml")) || url.endsWith(QStringLiteral("AppWindow.qml")))
          << url.toStdString();
    }
  }

  // A document outside the module's compiled units is compiled from its source.
  {
    std::lock_guard lock(fallthrough_mutex);
    fallthrough_urls.clear();
  }
  // The counterpart to the cases above: this document has to reach the hook. Without it, an empty
  // list could just as well mean that the hook was never called.
  const QUrl file = QUrl::fromLocalFile(QString::fromLatin1(nuvel::testing::build_paths::kSourceDir) +
                                        QStringLiteral("/apps/desktop/tests/qml/not_window.qml"));
  QQmlComponent component(engine_.get(), file);
  EXPECT_EQ(component.status(), QQmlComponent::Ready) << component.errorString().toStdString();
  std::lock_guard lock(fallthrough_mutex);
  EXPECT_NE(std::find(fallthrough_urls.begin(), fallthrough_urls.end(), file.toString()),
            fallthrough_urls.end());
}

// A plain TEST, as it needs no engine: it examines the built program's file without running it.
TEST(DesktopProgram, ExportsBothModuleRegistrationFunctions) {
  nuvel::testing::ChildOptions options;
  options.program = "/usr/bin/nm";
  // -D reads the dynamic symbol table, which is what the program exports, -C turns mangled C++
  // names into readable ones, and --defined-only leaves out symbols the program merely imports.
  options.arguments = {"-D", "-C", "--defined-only", nuvel::testing::build_paths::kDesktopProgram};
  auto nm = nuvel::testing::ChildProcess::start(options).value();
  // The output is read to its end before the exit is awaited, since a child whose output pipe is
  // full cannot finish until someone reads from it.
  const std::optional<std::string> output = nm.read_to_end(std::chrono::seconds(60));
  ASSERT_TRUE(output);
  ASSERT_EQ(nm.wait_exit(std::chrono::seconds(10)), nuvel::testing::ExitStatus::exited(0));
  std::set<std::string> exported;
  std::size_t start = 0;
  while (start < output->size()) {
    std::size_t end = output->find('\n', start);
    // A last line without a newline runs to the end of the text; start then moves past the size
    // and the loop ends.
    if (end == std::string::npos) end = output->size();
    const std::string line = output->substr(start, end - start);
    // "<address> <kind> <name>"; demangled names contain no space here.
    const std::size_t space = line.find(' ', line.find(' ') + 1);
    // In "0000000000001230 T name()" the second space is at index 18, so the name starts at 19. In
    // a line without spaces the first search gives npos, adding 1 wraps to 0, the second search
    // finds nothing either, and the line is passed over.
    if (space != std::string::npos) exported.insert(line.substr(space + 1));
    start = end + 1;
  }
  // The parentheses belong to the demangled name of a C++ function. With C linkage the symbol
  // would be listed without them and would not match.
  EXPECT_TRUE(exported.count("qml_register_types_Nuvel_Desktop()"));
  EXPECT_TRUE(exported.count("qml_register_types_Nuvel_Native()"));
}

}  // namespace
}  // namespace nuvel::desktop
