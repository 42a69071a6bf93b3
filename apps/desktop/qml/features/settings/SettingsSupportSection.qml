import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// The support section: diagnostics and the logs.
SettingsScrollView {
    id: supportSection
    objectName: "settingsSupportSection"
    required property Item page
    spacing: Theme.spaceLg

    SettingsCard {
        RowLayout {
            width: parent.width
            SettingsLabel {
                Layout.fillWidth: true
                text: qsTr("Desktop companion")
                font.weight: Font.DemiBold
            }
            StatusPill {
                objectName: "settingsRuntimeState"
                text: page.runtimeLabel
                tone: page.runtimeTone
            }
        }
    }
    SettingsCard {
        SettingsLabel {
            text: qsTr("Logs & diagnostics")
            font.pixelSize: Theme.settings.supportTitleFontSize
            font.weight: Font.DemiBold
        }
        SettingsLabel {
            objectName: "settingsLogsText"
            color: Theme.muted
            text: page.controller && page.controller.diagnostics
                  && page.controller.diagnostics.logsAvailable
                  ? qsTr("Open local logs or export a report to help troubleshoot a problem.")
                  : qsTr("No local logs yet. You can still export a diagnostic report.")
        }
        SettingsLabel {
            color: Theme.muted
            font.pixelSize: Theme.fontSizeBody
            text: qsTr("Exports leave out tokens, conversations, and screen captures.")
        }
        RowLayout {
            width: parent.width
            spacing: Theme.spaceMd
            SettingsButton {
                objectName: "settingsOpenLogs"
                kind: "secondary"
                text: qsTr("Open logs")
                enabled: !page.diagnosticsBusy
                onClicked: page.controller.openLogsFolder()
            }
            SettingsButton {
                objectName: "settingsExportDiagnostics"
                kind: "secondary"
                text: qsTr("Export diagnostics")
                enabled: !page.diagnosticsBusy
                loading: page.diagnosticsBusy && page.controller
                         && page.controller.status === "Exporting diagnostics"
                onClicked: page.controller.exportDiagnostics()
            }
            Item { Layout.fillWidth: true }
            SettingsButton {
                objectName: "settingsRefreshDiagnostics"
                kind: "ghost"
                iconName: "refresh"
                text: qsTr("Refresh")
                enabled: !page.diagnosticsBusy
                onClicked: page.controller.refreshDiagnostics()
            }
        }
        // Where the latest report went: an export that ends without a word looks like
        // none at all.
        SettingsLabel {
            objectName: "settingsDiagnosticsExported"
            visible: page.lastExportPath !== ""
            font.pixelSize: Theme.fontSizeBody
            wrapMode: Text.WrapAnywhere
            text: qsTr("Diagnostic report saved: %1").arg(page.lastExportPath)
        }
    }
    Item { width: 1; height: 20 }
}
