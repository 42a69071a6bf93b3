import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The overlay's chrome: the context menu on the right button, moving the window with the left, and while
// the character is hidden its restore tab and a short notice with Undo. hitRects tells the shell's input
// filter where these controls are; everywhere else the overlay lets input through. In launcher mode the
// layer shows nothing and takes nothing.
Item {
    id: layer

    required property var app
    readonly property var controller: app.controller
    readonly property bool menuOpened: overlayMenu.opened
    // The overlay's own controls where they show, each with its corner radius.
    readonly property var shownShapes: {
        if (!app.overlayMode)
            return [];
        const shapes = [];
        const add = function (item, radius) {
            shapes.push({ x: item.x, y: item.y, width: item.width, height: item.height, radius: radius });
        };
        if (overlayMenu.opened)
            add(overlayMenu, Theme.radiusLarge);
        if (openMicConsent.opened)
            add(openMicConsent, Theme.radiusLarge);
        if (overlayRestoreTab.visible)
            add(overlayRestoreTab, Theme.radiusLarge);
        if (hiddenToast.visible)
            add(hiddenToast, hiddenToast.radius);
        if (overlayNotice.showing) {
            const card = overlayNotice.cardRect;
            shapes.push({ x: overlayNotice.x + card.x, y: overlayNotice.y + card.y, width: card.width,
                          height: card.height, radius: overlayNotice.cardRadius });
        }
        return shapes;
    }
    readonly property var hitRects: shownShapes.map(function (shape) {
        return Qt.rect(shape.x, shape.y, shape.width, shape.height);
    })

    visible: app.signedIn

    function openMenuAt(localX, localY) {
        if (!app.overlayMode || app.overlayCharacterHidden)
            return;
        const margin = Theme.spaceMd;
        const menuHeight = overlayMenu.implicitHeight > 0 ? overlayMenu.implicitHeight
                                                          : Theme.overlay.menuFallbackHeight;
        const menuX = Math.max(margin, Math.min(localX, app.width - overlayMenu.width - margin));
        const menuY = Math.max(margin, Math.min(localY, app.height - menuHeight - margin));
        app.overlayScalePreview = app.overlayScale;
        app.overlayScalePreviewActive = false;
        overlayMenu.x = menuX;
        overlayMenu.y = menuY;
        overlayMenu.open();
    }

    // Tells the user, in the overlay, what the launcher's toast would tell them.
    function showNotice(message) {
        overlayNotice.show(message, "info");
    }

    function closeMenu() {
        if (overlayMenu.opened || overlayMenu.visible)
            overlayMenu.close();
    }

    // Open microphone listens all the time, so it needs the user's recorded consent. It is asked for here,
    // where the user is: the launcher's settings would end the overlay and its voice session.
    function toggleMicMode() {
        const next = app.overlayVoiceInputMode === "open_mic" ? "push_to_talk" : "open_mic";
        const settings = controller ? controller.settings : null;
        if (next === "open_mic" && !(settings && settings.openMicConsentAccepted === true)) {
            closeMenu();
            openMicConsent.open();
            return;
        }
        if (controller.setRuntimeVoiceInputMode(next))
            app.overlayVoiceInputMode = next;
    }

    function acceptOpenMic() {
        openMicConsent.close();
        controller.recordOpenMicConsent();
        if (controller.setRuntimeVoiceInputMode("open_mic"))
            app.overlayVoiceInputMode = "open_mic";
    }

    component OverlayMenuAction: Button {
        id: action

        required property string label
        required property string iconName
        property bool active: false

        implicitHeight: Theme.overlay.menuActionHeight
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        Accessible.name: label

        contentItem: Row {
            spacing: Theme.spaceMd
            NuvelIcon {
                width: Theme.overlay.iconSize
                height: Theme.overlay.iconSize
                kind: action.iconName
                color: action.active ? Theme.overlayAccent : Theme.overlayInk
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: action.label
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBodyLarge
                font.weight: Theme.weightMedium
                color: Theme.overlayInk
                anchors.verticalCenter: parent.verticalCenter
            }
            NuvelIcon {
                visible: action.active
                width: Theme.overlay.smallIconSize
                height: Theme.overlay.smallIconSize
                kind: "check"
                color: Theme.overlayAccent
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle {
            radius: Theme.radiusSmall
            color: action.pressed ? Theme.overlayControlPressed : action.hovered ? Theme.overlayControlHover
                                                                                 : "transparent"
            Behavior on color {
                ColorAnimation { duration: Theme.durationFast }
            }
        }
    }

    component OverlaySizeButton: Button {
        id: sizeButton

        required property string iconName
        required property string accessibleName

        implicitWidth: Theme.overlay.sizeButtonDiameter
        implicitHeight: Theme.overlay.sizeButtonDiameter
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        Accessible.name: accessibleName

        contentItem: Item {
            NuvelIcon {
                anchors.centerIn: parent
                width: Theme.overlay.smallIconSize
                height: Theme.overlay.smallIconSize
                kind: sizeButton.iconName
                color: Theme.overlayInk
            }
        }
        background: Rectangle {
            radius: width / 2
            color: sizeButton.pressed ? Theme.overlayControlPressed : sizeButton.hovered ? Theme.overlayControlHover
                                                                                         : Theme.overlayControl
            border.width: sizeButton.visualFocus ? Theme.focusRingWidth : 0
            border.color: Theme.overlayAccent
        }
    }

    MouseArea {
        id: overlayContextArea
        objectName: "overlayContextArea"
        anchors.fill: parent
        z: 10
        enabled: layer.app.overlayMode && !layer.app.overlayCharacterHidden
        acceptedButtons: Qt.RightButton
        onPressed: function (mouse) {
            layer.app.openOverlayMenuAt(mouse.x, mouse.y);
            mouse.accepted = true;
        }
    }

    DragHandler {
        id: overlayDragHandler
        objectName: "overlayDragHandler"

        // The window manager is asked to move the window once per press. Once it takes the pointer the
        // handler can lose its grab and take it again from motion still queued with the button down; a
        // second request for that press leaves the manager in a move of its own that keeps the pointer from
        // the overlay. The manager keeps the release as well, so a press is told apart by its time.
        property real grabbedPressTime: -1
        property real movedPressTime: -1

        target: null
        acceptedButtons: Qt.LeftButton
        enabled: layer.app.overlayMode && !layer.app.overlayPositionLocked && !layer.app.overlayCharacterHidden
                 && !overlayMenu.opened
        onGrabChanged: function (transition, point) {
            grabbedPressTime = point.pressTimestamp;
        }
        onActiveChanged: {
            if (!active || grabbedPressTime === movedPressTime)
                return;
            movedPressTime = grabbedPressTime;
            layer.app.startSystemMove();
        }
    }

    NuvelDialogFrame {
        id: overlayMenu
        objectName: "overlayMenu"
        z: 30
        width: Math.min(Theme.overlay.menuWidth, layer.app.width - Theme.spaceXl)
        padding: Theme.spaceSm
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        // Opaque: the captions and the desktop behind would show through the overlay surface's 95 %.
        fill: Qt.rgba(Theme.overlaySurface.r, Theme.overlaySurface.g, Theme.overlaySurface.b, 1)
        borderColor: Theme.overlayBorder

        Column {
            width: overlayMenu.availableWidth
            spacing: Theme.spaceXs

            OverlayMenuAction {
                objectName: "overlayOpenAppButton"
                width: parent.width
                iconName: "external"
                label: qsTr("Open app")
                onClicked: {
                    overlayMenu.close();
                    layer.app.routeIndex = 0;
                    layer.app.showLauncher();
                }
            }
            OverlayMenuAction {
                objectName: "overlayLockButton"
                width: parent.width
                iconName: "lock"
                label: layer.app.overlayPositionLocked ? qsTr("Unlock position") : qsTr("Lock position")
                active: layer.app.overlayPositionLocked
                onClicked: layer.app.overlayPositionLocked = !layer.app.overlayPositionLocked
            }
            OverlayMenuAction {
                objectName: "overlayHideButton"
                width: parent.width
                iconName: "eye-off"
                label: qsTr("Hide character")
                onClicked: layer.app.placement.hideOverlayCharacter()
            }
            OverlayMenuAction {
                objectName: "overlayMicModeButton"
                width: parent.width
                iconName: "mic"
                label: layer.app.overlayVoiceInputMode === "open_mic" ? qsTr("Mic \u00b7 Open mic")
                                                                      : qsTr("Mic \u00b7 Push to talk")
                active: layer.app.overlayVoiceInputMode === "open_mic"
                onClicked: layer.toggleMicMode()
            }
            OverlayMenuAction {
                objectName: "overlayScreenSharingButton"
                width: parent.width
                iconName: "screen"
                label: layer.app.overlayVisionEnabled && layer.app.overlayVisionSource === "camera"
                       ? qsTr("Camera sharing") : qsTr("Screen sharing")
                active: layer.app.overlayVisionEnabled
                onClicked: layer.controller.setRuntimeVisionEnabled(!layer.app.overlayVisionEnabled)
            }
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.overlayBorder
            }
            Item {
                width: parent.width
                height: Theme.overlay.sizeSectionHeight

                Text {
                    y: Theme.spaceSm
                    text: qsTr("Size")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBodyLarge
                    font.weight: Theme.weightMedium
                    color: Theme.overlayInk
                }
                Text {
                    objectName: "overlaySizePercent"
                    y: Theme.spaceSm
                    anchors.right: parent.right
                    text: Math.round(layer.app.effectiveOverlayScale * 100) + "%"
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBodyLarge
                    color: Theme.overlayInkSoft
                }
                Row {
                    id: sizeRow
                    y: Theme.overlay.sizeRowTop
                    width: parent.width
                    spacing: Theme.spaceSm

                    OverlaySizeButton {
                        objectName: "overlaySmallerButton"
                        iconName: "minus"
                        accessibleName: qsTr("Make character smaller")
                        onClicked: layer.app.placement.setOverlayScale(layer.app.overlayScale - 0.05)
                    }
                    Slider {
                        id: sizeSlider
                        objectName: "overlaySizeSlider"
                        width: sizeRow.width - 2 * (Theme.overlay.sizeButtonDiameter + sizeRow.spacing)
                        anchors.verticalCenter: parent.verticalCenter
                        from: layer.app.minimumOverlayScale
                        to: layer.app.maximumOverlayScale
                        stepSize: 0.05
                        snapMode: Slider.SnapAlways
                        value: layer.app.effectiveOverlayScale
                        focusPolicy: Qt.StrongFocus
                        Accessible.name: qsTr("Character size")
                        onPressedChanged: {
                            if (pressed)
                                layer.app.placement.beginOverlayScalePreview();
                            else
                                layer.app.placement.commitOverlayScalePreview();
                        }
                        onMoved: {
                            if (pressed)
                                layer.app.placement.previewOverlayScale(value);
                            else
                                layer.app.placement.applyOverlayScale(value);
                        }
                        background: Rectangle {
                            x: sizeSlider.leftPadding
                            y: sizeSlider.topPadding + (sizeSlider.availableHeight - height) / 2
                            width: sizeSlider.availableWidth
                            height: Theme.overlay.sliderTrackHeight
                            radius: height / 2
                            color: Theme.overlayTrack
                            Rectangle {
                                width: sizeSlider.visualPosition * parent.width
                                height: parent.height
                                radius: parent.radius
                                color: Theme.overlayFill
                            }
                        }
                        handle: Rectangle {
                            x: sizeSlider.leftPadding + sizeSlider.visualPosition * (sizeSlider.availableWidth - width)
                            y: sizeSlider.topPadding + (sizeSlider.availableHeight - height) / 2
                            width: Theme.overlay.sliderHandleSize
                            height: Theme.overlay.sliderHandleSize
                            radius: width / 2
                            color: Theme.overlayInk
                            border.width: sizeSlider.visualFocus ? Theme.focusRingWidth : 0
                            border.color: Theme.overlayFill
                        }
                    }
                    OverlaySizeButton {
                        objectName: "overlayLargerButton"
                        iconName: "plus"
                        accessibleName: qsTr("Make character larger")
                        onClicked: layer.app.placement.setOverlayScale(layer.app.overlayScale + 0.05)
                    }
                }
                Text {
                    anchors.left: parent.left
                    anchors.bottom: parent.bottom
                    text: qsTr("Small")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeSmall
                    color: Theme.overlayMuted
                }
                Text {
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    text: qsTr("Large")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeSmall
                    color: Theme.overlayMuted
                }
            }
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.overlayBorder
            }
            OverlayMenuAction {
                objectName: "overlaySettingsButton"
                width: parent.width
                iconName: "settings"
                label: qsTr("Settings")
                onClicked: {
                    overlayMenu.close();
                    layer.app.routeIndex = 3;
                    layer.app.showLauncher();
                }
            }
        }
    }

    // The open microphone's consent, in the words of the settings' own question. The overlay window takes no
    // keyboard focus, so the buttons are the way out.
    Popup {
        id: openMicConsent
        objectName: "overlayOpenMicConsent"
        z: 31
        x: Math.round((layer.app.width - width) / 2)
        y: Math.round((layer.app.height - height) / 2)
        width: Math.min(Theme.overlay.consentWidth, layer.app.width - 2 * Theme.spaceXl)
        padding: Theme.spaceLg
        closePolicy: Popup.CloseOnEscape
        background: Rectangle {
            radius: Theme.radiusLarge
            color: Theme.overlaySurface
            border.width: 1
            border.color: Theme.overlayBorder
        }

        Column {
            width: openMicConsent.availableWidth
            spacing: Theme.spaceMd

            Text {
                width: parent.width
                text: qsTr("Let your companion listen all the time?")
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle
                font.weight: Theme.weightBold
                color: Theme.overlayInk
            }
            Text {
                width: parent.width
                text: qsTr("With open microphone, Nuvel listens whenever your desktop companion is running, without you holding a key. What it hears is sent to Nuvel to understand you.")
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                color: Theme.overlayInkSoft
            }
            Row {
                spacing: Theme.spaceSm
                anchors.right: parent.right

                NuvelButton {
                    objectName: "overlayOpenMicKeepButton"
                    kind: "secondary"
                    text: qsTr("Keep push to talk")
                    onClicked: openMicConsent.close()
                }
                NuvelButton {
                    objectName: "overlayOpenMicAcceptButton"
                    text: qsTr("Use open microphone")
                    onClicked: layer.acceptOpenMic()
                }
            }
        }
    }

    Button {
        id: overlayRestoreTab
        objectName: "overlayRestoreTab"
        z: 25
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        // As wide as the name needs (48 at the least), so that "Ozhena" is not cut to "Ozhe…".
        width: Math.max(Theme.overlay.restoreTabMinWidth,
                        Math.min(Theme.overlay.restoreTabMaxWidth, restoreTabName.implicitWidth + 2 * Theme.spaceSm))
        height: Theme.overlay.restoreTabHeight
        visible: layer.app.overlayMode && layer.app.overlayCharacterHidden
        focusPolicy: Qt.StrongFocus
        Accessible.name: qsTr("Show %1").arg(layer.app.activeCharacter.name)
        onClicked: layer.app.placement.restoreOverlayCharacter()

        contentItem: Item {
            Column {
                anchors.centerIn: parent
                spacing: Theme.spaceXs
                CharacterPortrait {
                    width: Theme.overlay.restoreTabPortraitSize
                    height: Theme.overlay.restoreTabPortraitSize
                    anchors.horizontalCenter: parent.horizontalCenter
                    controller: layer.controller
                    characterId: layer.app.activeCharacter.id
                    characterName: layer.app.activeCharacter.name
                    ring: true
                }
                Text {
                    id: restoreTabName
                    objectName: "overlayRestoreTabName"
                    width: overlayRestoreTab.width - 2 * Theme.spaceXs
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: layer.app.activeCharacter.name
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption
                    font.weight: Theme.weightDemi
                    color: Theme.overlayInk
                }
                NuvelIcon {
                    width: Theme.overlay.smallIconSize
                    height: Theme.overlay.smallIconSize
                    anchors.horizontalCenter: parent.horizontalCenter
                    kind: "chevron-left"
                    color: Theme.overlayAccent
                }
            }
        }
        background: Rectangle {
            radius: Theme.radiusLarge
            color: Theme.overlaySurface
            border.width: overlayRestoreTab.visualFocus ? Theme.focusRingWidth : 1
            border.color: overlayRestoreTab.visualFocus ? Theme.overlayAccent : Theme.overlayBorderStrong
        }
    }

    NuvelToast {
        id: overlayNotice
        objectName: "overlayNotice"
        z: 27
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: Theme.spaceXl
        visible: layer.app.overlayMode
        timeoutMs: 8000
    }

    Rectangle {
        id: hiddenToast
        objectName: "overlayHiddenToast"
        z: 26
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: Theme.spaceXl
        anchors.bottomMargin: Theme.spaceXl
        width: Math.min(Theme.overlay.hiddenNoteWidth, layer.width - 2 * Theme.spaceXl)
        height: Theme.overlay.hiddenNoteHeight
        radius: Theme.radiusMedium
        color: Theme.overlaySurface
        border.width: 1
        border.color: Theme.overlayBorder
        visible: layer.app.overlayMode && layer.app.overlayCharacterHidden && layer.app.hiddenToastVisible

        Row {
            id: toastRow
            anchors.fill: parent
            anchors.leftMargin: Theme.spaceLg
            anchors.rightMargin: Theme.spaceSm
            spacing: Theme.spaceMd

            NuvelIcon {
                width: Theme.overlay.iconSize
                height: Theme.overlay.iconSize
                kind: "check"
                color: Theme.overlayAccent
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                width: toastRow.width - Theme.overlay.hiddenNoteTextInset
                text: qsTr("Character hidden")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                font.weight: Theme.weightMedium
                color: Theme.tooltipText
                Accessible.role: Accessible.AlertMessage
                anchors.verticalCenter: parent.verticalCenter
            }
            Button {
                id: undoButton
                objectName: "overlayHiddenUndoButton"
                width: Theme.overlay.undoButtonWidth
                height: Theme.controlHeightSmall
                text: qsTr("Undo")
                Accessible.name: text
                anchors.verticalCenter: parent.verticalCenter
                onClicked: layer.app.placement.restoreOverlayCharacter()
                contentItem: Text {
                    text: undoButton.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    font.weight: Theme.weightDemi
                    color: Theme.overlayAccent
                }
                background: Rectangle {
                    radius: Theme.radiusSmall
                    color: undoButton.hovered ? Theme.overlayControlHover : "transparent"
                }
            }
            NuvelIconButton {
                objectName: "overlayHiddenDismissButton"
                diameter: Theme.overlay.dismissButtonDiameter
                iconSize: Theme.overlay.smallIconSize
                iconName: "close"
                iconColor: Theme.tooltipText
                filled: false
                tooltip: qsTr("Dismiss")
                anchors.verticalCenter: parent.verticalCenter
                onClicked: layer.app.hiddenToastVisible = false
            }
        }
    }
}
