import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The general section: appearance, language, start-up and the character's physics.
SettingsScrollView {
    id: generalSection
    objectName: "settingsGeneralSection"
    required property Item page
    readonly property alias appearanceMode: appearanceMode
    readonly property alias languageField: languageField
    readonly property alias physicsQuality: physicsQuality
    readonly property alias startOnOpen: startOnOpen
    spacing: Theme.spaceXs

    SectionTitle { text: qsTr("Everyday preferences") }
    SettingRow {
        title: qsTr("Language")
        description: qsTr("Choose your preferred language.")
        SettingsCombo {
            id: languageField
            objectName: "settingsLanguage"
            page: generalSection.page
            property string text: "en"
            Accessible.name: qsTr("Language")
            function follow() {
                options = page.languageOptions(text);
                selectValue(text);
            }
            onTextChanged: follow()
            Component.onCompleted: follow()
            onActivated: text = currentValue
        }
    }
    SettingRow {
        title: qsTr("Open overlay on launch")
        description: qsTr("Bring your companion onto the desktop when Nuvel opens.")
        controlWidth: Theme.settings.switchControlWidth
        SettingsSwitch {
            id: startOnOpen
            objectName: "settingsStartOverlay"
            page: generalSection.page
            Accessible.name: qsTr("Launch overlay when Nuvel opens")
        }
    }
    SectionTitle { text: qsTr("Appearance & performance") }
    SettingRow {
        title: qsTr("App theme")
        description: qsTr("Choose light, dark, or follow your system.")
        SettingsCombo {
            id: appearanceMode
            objectName: "settingsAppearanceMode"
            page: generalSection.page
            options: [{ value: "system", label: qsTr("System") },
                { value: "dark", label: qsTr("Dark") }, { value: "light", label: qsTr("Light") }]
            Accessible.name: qsTr("Appearance")
        }
    }
    SettingRow {
        title: qsTr("Animation quality")
        description: qsTr("Balance smooth character motion and battery use.")
        SettingsCombo {
            id: physicsQuality
            objectName: "settingsPhysicsQuality"
            page: generalSection.page
            options: [{ value: "balanced", label: qsTr("Balanced") },
                { value: "high", label: qsTr("High quality (2K)") },
                { value: "battery_saver", label: qsTr("Battery saver") }]
            Accessible.name: qsTr("Rendering quality")
        }
    }
    Item { width: 1; height: 20 }
}
