import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop
import Nuvel.Native

// The controls laid over the signed-in shell: "Back to Home" on the dedicated pages; on Home in companion
// focus the wallet, account and settings buttons, the switch-character button and the stage tool panel; in
// the split layouts the character controls button; and the character controls popup with the history
// deletion behind its confirmation dialog. None of it shows in overlay mode. The item fills the shell, so
// its coordinates are the shell's.
Item {
    id: chrome

    required property var launcher
    required property var app
    required property var homePage
    readonly property var controller: app.controller
    readonly property real s: launcher.homeControlScale
    readonly property bool focusHome: launcher.focusHome
    readonly property bool uiHidden: homePage.lobbyUiHidden
    readonly property var settingsModel: controller ? controller.settings : null
    readonly property bool characterControlsEnabled: !settingsModel || settingsModel.showCharacterControls !== false
    readonly property alias characterControlsPopup: popup
    readonly property alias deleteDialog: deleteDialog
    // The controls over the home character, which its native window draws above it where they lie over it.
    readonly property var characterGuests: [switchCharacterPane, stageControlsPane, gemBalancePane, accountPane,
                                            settingsPane]
    // Only the controller's own active character has a history to delete; the built-in stand-in has none.
    readonly property bool canDeleteHistory: controller !== null && controller.chatBusy !== true
                                             && !app.historyDeletePending && controller.activeCharacter !== ""

    readonly property string walletText: {
        const auth = controller ? controller.auth : null;
        const rewards = controller ? controller.rewards : null;
        const resources = auth && auth.resources ? auth.resources : ({});
        const wish = rewards && rewards.wish ? rewards.wish : ({});
        const balance = resources.numGems !== undefined ? resources.numGems : wish.gems;
        if (balance === undefined)
            return "\u2014";
        return Number(balance === null ? 0 : balance).toLocaleString(Qt.locale(), "f", 0);
    }

    function openCharacterControls() {
        const point = characterControlsPosition();
        popup.x = point.x;
        popup.y = point.y;
        popup.open();
    }

    function closeCharacterControls() {
        popup.close();
    }

    function characterControlsPosition() {
        const anchor = focusHome ? stageControls : controlsButton;
        const p = anchor.mapToItem(chrome, 0, anchor.height);
        const px = Math.max(Theme.spaceMd, Math.min(p.x, chrome.width - popup.width - Theme.spaceMd));
        const py = Math.max(Theme.spaceSm, p.y - anchor.height - popup.height - Theme.spaceSm);
        return Qt.point(px, py);
    }

    function acceptDeletion() {
        if (controller.chatBusy === true || app.historyDeletePending || controller.activeCharacter === "")
            return;
        app.historyDeletePending = true;
        app.historyDeleteCharacterId = controller.activeCharacter;
        const auth = controller.auth;
        controller.deleteHistory(app.historyDeleteCharacterId, auth && auth.backendBaseUrl ? auth.backendBaseUrl : "",
                                 homePage.conversation.accountKey());
    }

    component StageToolButton: Button {
        id: toolButton

        property string iconName: ""
        property string label: ""
        property string accessibleLabel: label
        property real referenceWidth: 52

        width: Math.max(24, referenceWidth * chrome.s, toolRow.implicitWidth + 12 * chrome.s)
        height: Math.max(32, 50 * chrome.s)
        padding: 0
        focusPolicy: Qt.StrongFocus
        Accessible.name: accessibleLabel

        // Shown from the panel's pane, which stays in the launcher's scene where the panel's own window is
        // too small for it.
        NuvelToolTip {
            parent: stageControlsPane
            x: {
                if (!visible)
                    return 0;
                const at = toolButton.mapToItem(stageControlsPane.contentItem, 0, 0);
                return at.x + (toolButton.width - width) / 2;
            }
            visible: toolButton.hovered
            text: toolButton.accessibleLabel
        }

        contentItem: Item {
            Row {
                id: toolRow
                anchors.centerIn: parent
                spacing: 8 * chrome.s

                NuvelIcon {
                    visible: toolButton.iconName !== ""
                    kind: toolButton.iconName
                    width: Math.max(16, 23 * chrome.s)
                    height: width
                    color: Theme.stageToolInk
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    visible: toolButton.label !== ""
                    text: toolButton.label
                    font.family: Theme.fontFamily
                    font.pixelSize: Math.max(12, 16 * chrome.s)
                    font.weight: Theme.weightDemi
                    color: Theme.stageToolInk
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        background: Rectangle {
            radius: 8 * chrome.s
            color: toolButton.pressed ? Theme.stageToolPressed : toolButton.hovered ? Theme.stageToolHover : "transparent"
            border.width: toolButton.visualFocus ? 2 : 0
            border.color: Theme.stageToolFocus
        }
    }

    // A control that the home character can lie under (its hair, zoomed in or dragged): over the character's
    // native window that window draws it too, with the character under it as the launcher draws it.
    component CharacterGuest: NativeWindowPane {
        host: chrome.homePage.characterPane
        active: chrome.homePage.characterPanesWanted
        coveredByPopups: true
    }

    component StageToolSeparator: Item {
        width: 12 * chrome.s
        height: Math.max(32, 50 * chrome.s)

        Rectangle {
            anchors.centerIn: parent
            width: 1
            height: 30 * chrome.s
            color: Theme.stageToolDivider
        }
    }

    // ---- Header of the dedicated pages --------------------------------------------------------------------

    Row {
        objectName: "lobbyHeader"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.margins: Theme.spaceXl
        spacing: Theme.spaceLg
        visible: !chrome.app.overlayMode && chrome.app.routeIndex !== 0

        NuvelIconButton {
            objectName: "returnHomeButton"
            iconName: "chevron-left"
            tooltip: qsTr("Back to Home")
            diameter: Theme.chrome.walletButtonDiameter
            onClicked: {
                if (chrome.app.routeIndex === 3) {
                    chrome.launcher.closeSettings();
                    return;
                }
                chrome.app.routeIndex = 0;
                chrome.app.sessionLayoutMode = "companion_focus";
            }
        }
        Text {
            visible: chrome.app.routeIndex === 3
            text: qsTr("Settings")
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
            font.weight: Theme.weightDemi
            font.letterSpacing: Theme.chrome.walletTracking
            color: Theme.ink
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    // ---- Utilities of Home --------------------------------------------------------------------------------

    Row {
        id: utilities
        objectName: "lobbyUtilities"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 26 * chrome.s
        anchors.rightMargin: Math.max(20, 40 * chrome.s)
        spacing: 20 * chrome.s
        visible: !chrome.app.overlayMode && chrome.focusHome && !chrome.uiHidden

        CharacterGuest {
            id: gemBalancePane
            objectName: "gemBalancePane"
            width: gemBalanceButton.width
            height: gemBalanceButton.height

            Button {
                id: gemBalanceButton
                objectName: "gemBalanceButton"
                width: Math.max(164 * chrome.s, walletLabel.x + walletLabel.implicitWidth + 60 * chrome.s)
                height: Math.max(32, 52 * chrome.s)
                padding: 0
                focusPolicy: Qt.StrongFocus
                Accessible.name: qsTr("Open gem shop. %1 gems").arg(walletLabel.text)
                onClicked: {
                    chrome.launcher.showShop(false, "Gems");
                }
                contentItem: Item {
                    Image {
                        x: 12 * chrome.s
                        width: 38 * chrome.s
                        height: width
                        anchors.verticalCenter: parent.verticalCenter
                        source: "qrc:/artwork/wish-gem.png"
                        fillMode: Image.PreserveAspectFit
                        // The gem picture is drawn large for the reward dialogs; decoded small here.
                        sourceSize.width: Theme.chrome.gemArtSource
                        sourceSize.height: Theme.chrome.gemArtSource
                        smooth: true
                        mipmap: true
                    }
                    Text {
                        id: walletLabel
                        objectName: "homeWalletLabel"
                        x: 61 * chrome.s
                        anchors.verticalCenter: parent.verticalCenter
                        text: chrome.walletText
                        font.family: Theme.fontFamily
                        font.pixelSize: Math.max(14, 22 * chrome.s)
                        font.weight: Theme.weightDemi
                        color: Theme.onMediaPrimary
                    }
                    Rectangle {
                        width: 1
                        height: gemBalanceButton.height - 16 * chrome.s
                        anchors.right: parent.right
                        anchors.rightMargin: 52 * chrome.s
                        anchors.verticalCenter: parent.verticalCenter
                        color: Theme.walletLine
                    }
                    NuvelIcon {
                        objectName: "homeWalletPlus"
                        kind: "plus"
                        color: Theme.walletPlus
                        width: Math.max(14, 20 * chrome.s)
                        height: width
                        anchors.right: parent.right
                        anchors.rightMargin: 18 * chrome.s
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                background: Rectangle {
                    radius: 13 * chrome.s
                    color: gemBalanceButton.hovered ? Theme.walletHover : Theme.walletFill
                    border.width: gemBalanceButton.visualFocus ? 2 : 1
                    border.color: gemBalanceButton.visualFocus ? "white" : Theme.walletLine
                }
            }
        }

        CharacterGuest {
            id: accountPane
            objectName: "lobbyAccountPane"
            width: accountButton.width
            height: accountButton.height
            anchors.verticalCenter: parent.verticalCenter

            NuvelIconButton {
                id: accountButton
                objectName: "lobbyAccountButton"
                iconName: "user-filled"
                tooltip: qsTr("Account")
                tooltipParent: accountPane
                diameter: Math.max(32, 52 * chrome.s)
                iconSize: Math.max(20, 30 * chrome.s)
                filled: false
                iconColor: "white"
                enabled: !chrome.app.historyDeletePending
                onClicked: {
                    chrome.launcher.openSettings(6);
                }
            }
        }

        CharacterGuest {
            id: settingsPane
            objectName: "lobbySettingsPane"
            width: settingsButton.width
            height: settingsButton.height
            anchors.verticalCenter: parent.verticalCenter

            NuvelIconButton {
                id: settingsButton
                objectName: "lobbySettingsButton"
                iconName: "gear-filled"
                tooltip: qsTr("Settings")
                tooltipParent: settingsPane
                diameter: Math.max(32, 52 * chrome.s)
                iconSize: Math.max(20, 30 * chrome.s)
                filled: false
                iconColor: "white"
                enabled: !chrome.app.historyDeletePending
                onClicked: {
                    chrome.launcher.openSettings(0);
                }

                Rectangle {
                    x: -10 * chrome.s
                    width: 1
                    height: 32 * chrome.s
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.stageToolDivider
                }
            }
        }
    }

    // Beside the character's hair: over the character's native window that window draws it too.
    CharacterGuest {
        id: switchCharacterPane
        objectName: "homeSwitchCharacterPane"
        x: chrome.width * 0.90
        y: chrome.height * 0.32
        width: switchCharacterButton.width
        height: switchCharacterButton.height
        visible: !chrome.app.overlayMode && chrome.focusHome && !chrome.uiHidden

        NuvelIconButton {
            id: switchCharacterButton
            objectName: "homeSwitchCharacterButton"
            diameter: Math.max(40, 52 * chrome.s)
            iconSize: Math.max(22, 28 * chrome.s)
            iconName: "user-switch"
            tooltip: qsTr("Switch character")
            tooltipParent: switchCharacterPane
            iconColor: hovered || visualFocus ? Theme.stageAccentLight : Theme.stageInk
            onClicked: chrome.homePage.companionsRequested()
            background: Rectangle {
                radius: 12 * chrome.s
                color: switchCharacterButton.pressed ? Theme.stagePlatePressed
                                                     : switchCharacterButton.hovered ? Theme.stagePlateHover
                                                                                     : Theme.stageSwitchPlate
                border.width: switchCharacterButton.visualFocus ? 2 : 1
                border.color: switchCharacterButton.hovered || switchCharacterButton.visualFocus ? Theme.stageAccent
                                                                                                : Theme.stageLine
            }
        }
    }

    // ---- Stage tools --------------------------------------------------------------------------------------

    // Over the character's jacket: over the character's native window that window draws it too.
    CharacterGuest {
        id: stageControlsPane
        objectName: "homeStageControlsPane"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: Math.max(20, 36 * chrome.s)
        anchors.bottomMargin: Math.max(24, 40 * chrome.s)
        width: stageControlRow.implicitWidth + 12 * chrome.s
        height: Math.max(32, 50 * chrome.s)
        visible: !chrome.app.overlayMode && chrome.focusHome && (chrome.uiHidden || chrome.characterControlsEnabled)

        Rectangle {
            id: stageControls
            objectName: "homeStageControls"
            anchors.fill: parent
            radius: 16 * chrome.s
            color: Theme.stageToolsFill
            border.width: 1
            border.color: Theme.stageToolsBorder

            Row {
                id: stageControlRow
                objectName: "stageControlRow"
                anchors.centerIn: parent

                StageToolButton {
                    objectName: "homeStageZoomOutButton"
                    visible: !chrome.uiHidden
                    referenceWidth: Theme.chrome.stageToolSize
                    iconName: "minus"
                    accessibleLabel: qsTr("Zoom out")
                    onClicked: chrome.homePage.layoutSteps.adjustStageZoom(-0.1)
                }
                StageToolButton {
                    objectName: "homeStageZoomInButton"
                    visible: !chrome.uiHidden
                    iconName: "plus"
                    accessibleLabel: qsTr("Zoom in")
                    onClicked: chrome.homePage.layoutSteps.adjustStageZoom(0.1)
                }
                StageToolSeparator {
                    visible: !chrome.uiHidden
                }
                StageToolButton {
                    objectName: "homeStageFitButton"
                    visible: !chrome.uiHidden
                    label: qsTr("Fit")
                    accessibleLabel: qsTr("Fit character to view")
                    onClicked: chrome.homePage.layoutSteps.resetStageView()
                }
                StageToolSeparator {
                    visible: !chrome.uiHidden
                }
                StageToolButton {
                    objectName: "homeStageToggleUiButton"
                    referenceWidth: Theme.chrome.stageSwitchWidth
                    iconName: chrome.uiHidden ? "eye" : "eye-off"
                    label: chrome.uiHidden ? qsTr("Show UI") : qsTr("Hide UI")
                    onClicked: {
                        chrome.closeCharacterControls();
                        chrome.homePage.lobbyUiHidden = !chrome.homePage.lobbyUiHidden;
                    }
                }
            }
        }
    }

    Shortcut {
        objectName: "homeRestoreUiShortcut"
        sequence: "Escape"
        context: Qt.WindowShortcut
        enabled: chrome.visible && !chrome.app.overlayMode && chrome.focusHome && chrome.uiHidden
        onActivated: chrome.homePage.lobbyUiHidden = false
    }

    // ---- Character controls of the split layouts ----------------------------------------------------------

    Row {
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spaceXl
        spacing: Theme.spaceMd
        visible: !chrome.app.overlayMode && !chrome.focusHome
        x: chrome.homePage.splitLayout ? chrome.homePage.characterPaneX + chrome.homePage.characterPaneWidth - 64
                                       : chrome.width - Theme.chrome.stageToolSize
                                         - Math.max(24, Math.min(48, 0.03 * chrome.width))

        Button {
            id: controlsButton
            objectName: "characterControlsButton"
            width: Theme.chrome.stageToolSize
            height: Theme.chrome.stageToolSize
            focusPolicy: Qt.StrongFocus
            hoverEnabled: true
            visible: chrome.app.routeIndex === 0 && chrome.characterControlsEnabled
            Accessible.name: qsTr("Character controls")

            // Not while the controls are open: it would lie over their note.
            NuvelToolTip {
                objectName: "characterControlsToolTip"
                visible: controlsButton.hovered && !popup.opened
                text: qsTr("Character controls")
            }
            onClicked: {
                if (popup.opened)
                    popup.close();
                else
                    chrome.app.openLauncherControls();
            }
            contentItem: Item {
                NuvelIcon {
                    anchors.centerIn: parent
                    kind: "adjust"
                    width: Theme.iconSize
                    height: Theme.iconSize
                    color: Theme.inkSoft
                }
            }
            background: Rectangle {
                radius: Theme.radiusMedium
                color: controlsButton.pressed ? Theme.controlPressed
                                              : controlsButton.hovered || popup.opened ? Theme.controlHover
                                                                                       : Theme.surface
                border.width: controlsButton.visualFocus ? Theme.focusRingWidth : 1
                border.color: controlsButton.visualFocus ? Theme.focusRing : Theme.border
            }
        }
    }

    NuvelDialogFrame {
        id: popup
        objectName: "launcherCharacterControls"
        width: Theme.chrome.controlsPopupWidth
        padding: Theme.spaceLg
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        Column {
            width: popup.availableWidth
            spacing: Theme.spaceLg

            Item {
                width: parent.width
                height: Math.max(sizeTitle.implicitHeight, zoomText.implicitHeight)
                Text {
                    id: sizeTitle
                    width: parent.width / 2
                    text: qsTr("Character size")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    font.weight: Theme.weightDemi
                    color: Theme.ink
                }
                Text {
                    id: zoomText
                    objectName: "launcherCharacterZoomText"
                    anchors.right: parent.right
                    text: Math.round(chrome.homePage.stageZoom * 100) + "%"
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    font.weight: Theme.weightDemi
                    color: Theme.inkSoft
                }
            }

            Row {
                id: sizeRow
                width: parent.width
                spacing: Theme.spaceSm

                NuvelIconButton {
                    objectName: "launcherCharacterSmallerButton"
                    diameter: Theme.chrome.sizeButtonDiameter
                    iconSize: Theme.chrome.sizeButtonIcon
                    iconName: "minus"
                    tooltip: qsTr("Make character smaller")
                    onClicked: chrome.homePage.layoutSteps.adjustStageZoom(-0.05)
                }
                NuvelSlider {
                    objectName: "launcherCharacterSizeSlider"
                    width: sizeRow.width - 88
                    anchors.verticalCenter: parent.verticalCenter
                    from: chrome.app.minimumOverlayScale
                    to: chrome.app.maximumOverlayScale
                    stepSize: 0.05
                    snapMode: Slider.SnapAlways
                    value: chrome.homePage.stageZoom
                    Accessible.name: qsTr("Character size")
                    onMoved: chrome.homePage.layoutSteps.setStageZoom(value)
                }
                NuvelIconButton {
                    objectName: "launcherCharacterLargerButton"
                    diameter: Theme.chrome.sizeButtonDiameter
                    iconSize: Theme.chrome.sizeButtonIcon
                    iconName: "plus"
                    tooltip: qsTr("Make character larger")
                    onClicked: chrome.homePage.layoutSteps.adjustStageZoom(0.05)
                }
            }

            Rectangle {
                width: parent.width
                height: 1
                color: Theme.border
            }

            Button {
                id: deleteHistoryButton
                objectName: "deleteHistoryButton"
                width: parent.width
                height: Theme.chrome.popupButtonHeight
                focusPolicy: Qt.StrongFocus
                enabled: chrome.canDeleteHistory
                Accessible.name: qsTr("Delete all history")
                onClicked: {
                    popup.close();
                    deleteDialog.open();
                }
                contentItem: Item {
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: Theme.spaceSm
                        NuvelIcon {
                            kind: "trash"
                            width: Theme.iconSize
                            height: Theme.iconSize
                            color: deleteHistoryButton.enabled ? Theme.danger : Theme.faint
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: qsTr("Delete all history")
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeBody
                            font.weight: Theme.weightMedium
                            color: deleteHistoryButton.enabled ? Theme.danger : Theme.faint
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                background: Rectangle {
                    radius: Theme.radiusMedium
                    color: deleteHistoryButton.hovered && deleteHistoryButton.enabled ? Theme.dangerSoft
                                                                                      : "transparent"
                }
            }

            Row {
                id: noteRow
                width: parent.width
                spacing: Theme.spaceSm
                NuvelIcon {
                    kind: "info"
                    width: Theme.iconSizeSmall
                    height: Theme.iconSizeSmall
                    color: Theme.muted
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "launcherCharacterControlsNote"
                    width: noteRow.width - Theme.iconSizeSmall - Theme.spaceSm
                    wrapMode: Text.Wrap
                    text: qsTr("These controls apply to %1.").arg(chrome.app.activeCharacter.name)
                    font.pixelSize: Theme.fontSizeSmall
                    color: Theme.muted
                }
            }
        }
    }

    NuvelDialog {
        id: deleteDialog
        objectName: "deleteHistoryDialog"
        destructive: true
        title: qsTr("Delete all of %1's history?").arg(chrome.app.activeCharacter.name)
        text: qsTr("This permanently deletes this character's entire conversation history from all time.")
        acceptText: qsTr("Delete")
        onAccepted: chrome.acceptDeletion()
    }
}
