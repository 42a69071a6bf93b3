import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The voice section: the microphone mode, the devices and the speech model.
SettingsScrollView {
    id: voiceSection
    objectName: "settingsVoiceSection"
    required property Item page
    readonly property alias micMode: micMode
    readonly property alias microphone: microphone
    readonly property alias speaker: speaker
    spacing: Theme.spaceXs

    SectionTitle { text: qsTr("Listening & devices") }
    SettingRow {
        objectName: "settingsMicModeRow"
        title: qsTr("Listening mode")
        description: micMode.currentValue === "open_mic"
                     ? qsTr("Listen while your desktop companion is running.")
                     : qsTr("Hold Ctrl to speak. Release to mute.")
        SettingsCombo {
            id: micMode
            objectName: "settingsMicMode"
            page: voiceSection.page
            options: [{ value: "push_to_talk", label: qsTr("Push to talk") },
                { value: "open_mic", label: qsTr("Open microphone") }]
            Accessible.name: qsTr("Listening mode")
            onActivated: page.chooseMicMode()
        }
    }
    SettingRow {
        title: qsTr("Microphone")
        controlWidth: Theme.settings.voiceControlWidth
        SettingsCombo {
            id: microphone
            objectName: "settingsMicrophone"
            page: voiceSection.page
            model: page.deviceEntries(page.audioEndpoints.inputs, page.microphoneName)
            Accessible.name: qsTr("Microphone")
            onModelChanged: currentIndex = page.indexOf(model, page.microphoneName)
            onActivated: page.microphoneName = currentText
            Connections {
                target: voiceSection.page
                function onMicrophoneNameChanged() {
                    microphone.currentIndex = page.indexOf(microphone.model, page.microphoneName);
                }
            }
        }
    }
    SettingRow {
        title: qsTr("Speaker")
        controlWidth: Theme.settings.voiceControlWidth
        SettingsCombo {
            id: speaker
            objectName: "settingsSpeaker"
            page: voiceSection.page
            model: page.deviceEntries(page.audioEndpoints.outputs, page.speakerName)
            Accessible.name: qsTr("Speaker")
            onModelChanged: currentIndex = page.indexOf(model, page.speakerName)
            onActivated: page.speakerName = currentText
            Connections {
                target: voiceSection.page
                function onSpeakerNameChanged() {
                    speaker.currentIndex = page.indexOf(speaker.model, page.speakerName);
                }
            }
        }
    }
    SectionTitle { text: qsTr("Local speech") }
    SettingsCard {
        RowLayout {
            width: parent.width
            spacing: Theme.spaceMd
            ColumnLayout {
                Layout.fillWidth: true
                spacing: Theme.spaceXs
                SettingsLabel {
                    Layout.fillWidth: true
                    text: qsTr("English speech model")
                    font.weight: Font.DemiBold
                }
                SettingsLabel {
                    objectName: "settingsSpeechModelStatus"
                    Layout.fillWidth: true
                    color: Theme.muted
                    text: page.speechModel.message ? page.speechModel.message
                                                   : qsTr("Checking local model…")
                }
            }
            SettingsButton {
                objectName: "settingsRemoveSpeechModel"
                kind: "secondary"
                text: qsTr("Remove model")
                visible: page.speechModel.state === "ready"
                enabled: !page.settingsBusy
                onClicked: page.controller.removeSpeechModel()
            }
            // The download screen's own flow: it shows the download and its progress.
            SettingsButton {
                objectName: "settingsDownloadSpeechModel"
                text: qsTr("Download model")
                visible: page.speechModelMissing && page.speechModelOffered
                enabled: !page.contentBusy
                onClicked: page.controller.downloadContent()
            }
        }
        // Voice is the one road that needs the model; the card says so, and how to get it.
        SettingsLabel {
            objectName: "settingsSpeechModelNeed"
            visible: page.speechModelMissing
            Layout.fillWidth: true
            color: Theme.muted
            font.pixelSize: Theme.fontSizeBody
            text: page.speechModelOffered
                  ? qsTr("Voice needs this model. Download it to talk with your companion; typed chat works without it.")
                  : qsTr("Voice needs this model, and Nuvel does not offer it for download yet. Typed chat works without it; once Nuvel offers the model, you can download it here.")
        }
    }
    Item { width: 1; height: 20 }
}
