import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import Nuvel.Native

// The companion collection: a roster of every character the controller knows, a live preview of the one
// selected and its detail panel. A card only previews; "Choose companion" makes a usable character the
// companion through selectCharacter. The selection follows every change of the active character.
FocusScope {
    id: page
    objectName: "charactersPage"

    required property var controller
    property string selectedId: controller && controller.activeCharacter ? controller.activeCharacter : ""
    readonly property var characterItems: controller && controller.characters && controller.characters.items
                                          ? controller.characters.items : []
    readonly property var characterAssets: controller && controller.characters && controller.characters.assets
                                           ? controller.characters.assets : []
    readonly property string activeCharacter: controller && controller.activeCharacter
                                              ? controller.activeCharacter : ""
    readonly property var selectedCharacter: findSelectedCharacter()
    readonly property bool selectedUsable: isUsable(selectedCharacter)
    readonly property bool selectedIsCurrent: selectedCharacter.id !== "" && selectedCharacter.id === activeCharacter
    // A usable character whose model file is unknown cannot be drawn: the stage says so rather than go on
    // showing the character previewed before.
    readonly property bool selectedHasModel: modelFileFor(selectedCharacter.id) !== ""
    // One that comes with the required files may just not be downloaded yet: the download is offered.
    readonly property bool selectedNeedsDownload: selectedCharacter.source === "content"
    readonly property bool settingsBusy: !!(controller && controller.settingsBusy)
    readonly property string physicsQuality: controller && controller.settings && controller.settings.physicsQuality
                                             ? controller.settings.physicsQuality : "balanced"
    readonly property real rosterTop: height - Theme.characters.rosterHeight - Theme.spaceXl
    readonly property real cardWidth: Math.max(Theme.characters.cardMinWidth,
                                               Math.min(Theme.characters.cardMaxWidth,
                                                        (characterGrid.width - 4 * Theme.spaceMd) / 5))

    // The character item of the preview; a test puts a stand-in here.
    property Component characterItemComponent: Component {
        Live2DCharacterItem {}
    }

    signal messageRequested
    signal wardrobeRequested

    function findSelectedCharacter() {
        const items = characterItems;
        for (let i = 0; i < items.length; ++i) {
            if (items[i].id === selectedId)
                return items[i];
        }
        if (items.length > 0)
            return items[0];
        return { id: "", name: qsTr("No companions installed"), status: "unavailable" };
    }

    function isUsable(entry) {
        return !!entry && (entry.status === "active" || entry.status === "installed");
    }

    function modelFileFor(id) {
        for (let i = 0; i < characterAssets.length; ++i) {
            if (characterAssets[i].characterId === id)
                return characterAssets[i].modelFilePath ? characterAssets[i].modelFilePath : "";
        }
        return "";
    }

    function chooseSelected() {
        if (!chooseButton.enabled)
            return;
        controller.selectCharacter(selectedCharacter.id);
    }

    Connections {
        target: page.controller
        ignoreUnknownSignals: true

        function onActiveCharacterChanged() {
            page.selectedId = page.controller.activeCharacter;
        }
    }

    Text {
        objectName: "charactersPageTitle"
        x: Theme.collectionHeadingX
        y: Theme.collectionHeadingY
        text: qsTr("Companions")
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeHeadline
        font.weight: Theme.weightDemi
        color: Theme.ink
    }

    Item {
        id: stage
        objectName: "collectionStage"
        x: Theme.spaceXl
        y: Theme.characters.stageTop
        width: 0.62 * page.width
        height: Math.max(Theme.characters.stageMinHeight, page.rosterTop - Theme.characters.stageTop - Theme.spaceXl)

        Loader {
            id: previewLoader
            anchors.fill: parent
            active: page.visible && page.selectedUsable
            sourceComponent: CharacterSurface {
                objectName: "collectionCharacterPreview"
                visible: page.selectedHasModel
                characterItemComponent: page.characterItemComponent
                characterAssets: page.characterAssets
                characterId: page.selectedCharacter.id
                characterName: page.selectedCharacter.name
                characterState: ({ physicsQuality: page.physicsQuality })
                renderGroup: "collection-preview"
                viewScale: page.selectedCharacter.id === "ozhena" ? 0.90 : 0.98
            }
        }
        CharacterDownloadOffer {
            objectName: "collectionCharacterDownload"
            visible: page.selectedUsable && !page.selectedHasModel && page.selectedNeedsDownload
            anchors.centerIn: parent
            width: Math.min(Theme.download.offerWidth, parent.width - 2 * Theme.spaceXl)
            controller: page.controller
            characterName: page.selectedCharacter.name
        }
        Text {
            objectName: "collectionPreviewUnavailable"
            visible: page.selectedUsable && !page.selectedHasModel && !page.selectedNeedsDownload
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: Theme.spaceXl
            width: parent.width - 2 * Theme.spaceXl
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTr("Character preview unavailable")
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
            font.weight: Theme.weightDemi
            color: Theme.ink
        }
        Column {
            objectName: "collectionComingSoon"
            visible: !page.selectedUsable
            anchors.centerIn: parent
            spacing: Theme.spaceLg

            NuvelIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Theme.characters.comingSoonIconSize
                height: Theme.characters.comingSoonIconSize
                kind: "lock"
                color: Theme.muted
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Coming soon")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle
                color: Theme.muted
            }
        }
    }

    Rectangle {
        objectName: "companionDetailFrame"
        x: detailPanel.x - Theme.spaceLg
        y: detailPanel.y - Theme.spaceLg
        width: detailPanel.width + 2 * Theme.spaceLg
        height: detailPanel.height + 2 * Theme.spaceLg
        radius: Theme.collectionRadius
        color: Theme.collectionSurface
        border.width: 1
        border.color: Theme.collectionLine
    }

    Flickable {
        id: detailPanel
        objectName: "companionDetailPanel"
        x: 0.68 * page.width
        y: Theme.characters.detailTop
        width: page.width - 0.68 * page.width - Theme.characters.detailRightMargin
        height: Math.max(0, page.rosterTop - Theme.characters.detailTop - Theme.spaceXl)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: detailColumn.height
        ScrollBar.vertical: NuvelScrollBar {}

        Column {
            id: detailColumn
            width: detailPanel.width - Theme.spaceSm
            spacing: Theme.spaceLg

            Text {
                objectName: "companionEyebrow"
                text: page.selectedIsCurrent ? qsTr("WITH YOU") : qsTr("COMPANION")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeSmall
                font.weight: Theme.weightDemi
                font.letterSpacing: Theme.characters.eyebrowTracking
                color: Theme.accent
            }
            Text {
                objectName: "companionName"
                width: parent.width
                // Between words only: a name longer than the panel is set smaller instead of being broken
                // in the middle of a word.
                wrapMode: Text.WordWrap
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: Theme.fontSizeTitle
                text: page.selectedCharacter.name
                font.family: Theme.fontFamily
                font.pixelSize: page.width < Theme.characters.narrowPageWidth ? Theme.characters.nameFontSizeNarrow
                                                                              : Theme.characters.nameFontSize
                font.weight: Theme.weightDemi
                color: Theme.ink
            }
            Rectangle {
                objectName: "companionAccentRule"
                width: Theme.characters.accentRuleWidth
                height: Theme.characters.accentRuleThickness
                color: Theme.accent
            }
            Text {
                objectName: "companionStatusLine"
                width: parent.width
                wrapMode: Text.Wrap
                text: page.selectedIsCurrent ? qsTr("Your current companion")
                                             : page.selectedUsable ? qsTr("Choose this companion to bring them to Home.")
                                                                   : qsTr("This companion is not available yet.")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                color: Theme.muted
            }
            NuvelButton {
                id: chooseButton
                objectName: "chooseCompanionButton"
                visible: !page.selectedIsCurrent
                width: Math.min(parent.width, Theme.characters.actionButtonWidth)
                height: Theme.controlHeightLarge
                iconName: "play"
                text: qsTr("Choose companion")
                loading: page.settingsBusy
                enabled: !page.settingsBusy && page.selectedUsable && page.selectedCharacter.id !== ""
                         && !page.selectedIsCurrent
                onClicked: page.chooseSelected()
            }
            NuvelButton {
                objectName: "companionMessageButton"
                visible: page.selectedIsCurrent
                width: Math.min(parent.width, Theme.characters.actionButtonWidth)
                iconName: "chat-filled"
                text: qsTr("Message")
                onClicked: page.messageRequested()
            }
            NuvelButton {
                objectName: "companionWardrobeButton"
                visible: page.selectedIsCurrent
                width: Math.min(parent.width, Theme.characters.actionButtonWidth)
                kind: "secondary"
                iconName: "hanger"
                text: qsTr("Wardrobe")
                onClicked: page.wardrobeRequested()
            }
            Text {
                objectName: "companionClosingParagraph"
                width: parent.width
                wrapMode: Text.Wrap
                lineHeight: 1.4
                text: page.selectedUsable
                      ? qsTr("Bring %1 to Home, start a conversation, or keep them beside you on your desktop.")
                            .arg(page.selectedCharacter.name)
                      : qsTr("More companions are on their way. Check back for their arrival.")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBodyLarge
                color: Theme.inkSoft
            }
        }
    }

    Column {
        objectName: "companionRoster"
        x: Theme.spaceXxl
        y: page.rosterTop
        width: page.width - 2 * Theme.spaceXxl
        height: Theme.characters.rosterHeight
        spacing: Theme.spaceMd

        Text {
            text: qsTr("Choose your companion")
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
            font.weight: Theme.weightDemi
            color: Theme.inkSoft
        }
        ListView {
            id: characterGrid
            objectName: "characterGrid"
            width: parent.width
            height: Theme.characters.rosterListHeight
            orientation: ListView.Horizontal
            spacing: Theme.spaceMd
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            activeFocusOnTab: true
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Companion selection")
            ScrollBar.horizontal: NuvelScrollBar {}
            model: page.characterItems

            delegate: Button {
                id: card

                required property var modelData
                readonly property string characterId: modelData.id
                readonly property bool usable: page.isUsable(modelData)
                readonly property bool current: characterId === page.activeCharacter
                readonly property bool selected: characterId === page.selectedId

                objectName: "companionCard" + characterId
                width: page.cardWidth
                height: Theme.characters.cardHeight
                padding: 0
                hoverEnabled: true
                activeFocusOnTab: true
                text: modelData.name
                Accessible.name: modelData.name + ", " + (current ? qsTr("current companion")
                                                                  : usable ? qsTr("available") : qsTr("coming soon"))
                onClicked: page.selectedId = characterId

                contentItem: Item {
                    CharacterPortrait {
                        objectName: "companionPortrait" + card.characterId
                        x: Theme.characters.cardPortraitInset
                        y: Theme.characters.cardPortraitInset
                        width: card.width - 2 * Theme.characters.cardPortraitInset
                        height: Theme.characters.cardPortraitHeight
                        controller: page.controller
                        characterId: card.characterId
                        characterName: card.modelData.name
                        variant: "card"
                        circular: false
                        cornerRadius: Theme.radiusSmall
                        dimmed: !card.usable
                    }
                    Text {
                        x: Theme.characters.cardLabelInset
                        y: Theme.characters.cardLabelTop
                        width: card.width - Theme.characters.cardNameEndInset
                        elide: Text.ElideRight
                        text: card.modelData.name
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeBodyLarge
                        font.weight: Theme.weightDemi
                        color: Theme.ink
                    }
                    NuvelIcon {
                        objectName: "companionCardMark" + card.characterId
                        x: card.width - Theme.characters.cardLabelInset - width
                        y: Theme.characters.cardLabelTop
                        width: Theme.characters.cardMarkSize
                        height: Theme.characters.cardMarkSize
                        visible: card.current || !card.usable
                        kind: card.current ? "check" : "lock"
                        color: card.current ? Theme.accent : Theme.muted
                    }
                }
                background: Rectangle {
                    radius: Theme.collectionRadius
                    color: card.hovered || card.selected ? Theme.surfaceRaised : Theme.collectionSurface
                    border.width: card.selected || card.visualFocus ? Theme.focusRingWidth : 1
                    border.color: card.selected || card.visualFocus ? Theme.accent : Theme.border
                }
            }
        }
    }
}
