import QtQuick
import QtQuick.Layouts
import Nuvel.Desktop

// The first-run choice of the home page's layout: three preview cards, companion focus recommended and
// chosen from the start. The page stores nothing: "Continue" reports the chosen layout and "Skip for now"
// reports that the user skipped; the window answers both and saves.
FocusScope {
    id: page
    objectName: "layoutOnboardingPage"

    required property var controller
    property string selectedLayout: "companion_focus"

    // The character the previews show: the active one, else the first listed, else Kessa.
    readonly property var activeCharacter: {
        const items = controller && controller.characters && controller.characters.items
                      ? controller.characters.items : [];
        const wanted = controller ? controller.activeCharacter : "";
        for (let i = 0; i < items.length; ++i) {
            if (items[i] && items[i].id === wanted)
                return items[i];
        }
        if (items.length > 0)
            return items[0];
        return { id: "kessa", name: "Kessa" };
    }
    readonly property real headingPixelSize: Math.min(44, Math.max(32, 0.035 * width))
    readonly property var layouts: [
        { objectName: "onboardingCompanionFocus", layoutMode: "companion_focus", title: qsTr("Companion focus"),
          description: qsTr("Your companion with quick access to messages, calls, and wardrobe."), recommended: true },
        { objectName: "onboardingSplitRight", layoutMode: "split_chat_right", title: qsTr("Side panel right"),
          description: qsTr("Keep a dedicated conversation panel beside your companion."), recommended: false },
        { objectName: "onboardingSplitLeft", layoutMode: "split_chat_left", title: qsTr("Side panel left"),
          description: qsTr("Put the conversation on the left and your companion on the right."), recommended: false }
    ]

    signal completeRequested(string layoutMode)
    signal skipRequested

    Component.onCompleted: page.forceActiveFocus()

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.canvasTop }
            GradientStop { position: 0.56; color: Theme.canvasMid }
            GradientStop { position: 1; color: Theme.canvasBottom }
        }
    }

    Rectangle {
        id: card
        objectName: "onboardingCard"
        anchors.fill: parent
        anchors.margins: Theme.spaceXl
        radius: Theme.radiusXLarge
        color: Theme.surfaceRaised
        border.width: 1
        border.color: Theme.border

        ColumnLayout {
            id: column
            objectName: "onboardingColumn"
            anchors.fill: parent
            anchors.leftMargin: Math.max(48, 0.065 * card.width)
            anchors.rightMargin: Math.max(48, 0.065 * card.width)
            anchors.topMargin: Math.max(42, 0.065 * card.height)
            anchors.bottomMargin: Theme.spaceXl
            spacing: Theme.spaceLg

            Text {
                text: qsTr("Welcome to Nuvel")
                color: Theme.accent
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeSubtitle
                font.bold: true
            }
            Text {
                objectName: "onboardingHeading"
                Layout.fillWidth: true
                text: qsTr("Choose your screen layout")
                wrapMode: Text.WordWrap
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: page.headingPixelSize
                font.bold: true
                font.letterSpacing: Theme.onboarding.titleTracking
            }
            Text {
                text: qsTr("You can change your layout later in Settings.")
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBodyLarge
            }
            RowLayout {
                objectName: "onboardingCards"
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: Theme.spaceLg

                Repeater {
                    model: page.layouts
                    delegate: LayoutPreviewCard {
                        required property var modelData
                        objectName: modelData.objectName
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.preferredWidth: 1
                        controller: page.controller
                        layoutMode: modelData.layoutMode
                        title: modelData.title
                        description: modelData.description
                        recommended: modelData.recommended
                        selected: page.selectedLayout === modelData.layoutMode
                        characterId: page.activeCharacter.id
                        characterName: page.activeCharacter.name ? page.activeCharacter.name : page.activeCharacter.id
                        onClicked: page.selectedLayout = modelData.layoutMode
                    }
                }
            }
            RowLayout {
                objectName: "onboardingFooter"
                Layout.fillWidth: true
                Layout.preferredHeight: Theme.onboarding.actionRowHeight
                spacing: 0

                Item { Layout.fillWidth: true }
                NuvelButton {
                    objectName: "onboardingSkipLayout"
                    kind: "ghost"
                    text: qsTr("Skip for now")
                    onClicked: page.skipRequested()
                }
                Item { Layout.fillWidth: true }
                NuvelButton {
                    objectName: "onboardingContinueLayout"
                    Layout.preferredWidth: Theme.onboarding.continueButtonWidth
                    text: qsTr("Continue")
                    iconName: "chevron-right"
                    onClicked: page.completeRequested(page.selectedLayout)
                }
            }
        }
    }
}
