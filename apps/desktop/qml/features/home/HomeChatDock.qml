import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The chat pane of the home page's split layouts: the companion's header with the close button, the
// conversation as bubbles that follow the latest message, and the composer with its counter, voice-replies
// switch, send button and hold-to-record microphone button. It keeps only the list's follow flag; the
// conversation and the voice message are the page's.
Item {
    id: dock
    objectName: "homeChatDock"

    required property var page
    readonly property var controller: page.controller
    property bool followLatest: true
    readonly property alias draftField: draftField
    readonly property alias chatList: chatList
    readonly property string draftText: draftField.text
    readonly property bool draftEmpty: draftText.trim() === ""
    readonly property bool showSendButton: page.chatBusy || !draftEmpty
    readonly property bool canSend: !page.chatBusy && !draftEmpty && draftText.length <= 2000
    readonly property bool runtimeBusy: controller ? controller.runtimeBusy === true : false
    readonly property bool micEnabled: page.micRecording
                                       || (!page.awaitingTranscript && !runtimeBusy
                                           && (!page.sessionActive || page.voiceReady))
    readonly property string companionName: page.activeCharacterName

    visible: page.splitLayout
    x: page.chatPaneX + Theme.spaceMd
    y: page.layoutTop
    width: Math.max(Theme.chat.dockMinWidth, page.chatPaneWidth - Theme.spaceXl)
    height: Math.max(Theme.chat.dockMinHeight, page.height - page.layoutTop - Theme.spaceLg)

    Rectangle {
        objectName: "homeChatPanel"
        anchors.fill: parent
        anchors.margins: -Theme.spaceMd
        radius: Theme.collectionRadius
        color: Theme.collectionSurface
        border.width: 1
        border.color: Theme.collectionLine
    }

    Item {
        id: header
        objectName: "homeChatHeader"
        width: parent.width
        height: Theme.chat.headerHeight

        CharacterPortrait {
            id: headerPortrait
            controller: dock.controller
            characterId: dock.page.activeCharacterId
            characterName: dock.companionName
            circular: false
            cornerRadius: Theme.radiusSmall
            width: Theme.chat.headerPortraitSize
            height: Theme.chat.headerPortraitSize
            anchors.verticalCenter: parent.verticalCenter
        }

        Column {
            anchors.left: headerPortrait.right
            anchors.leftMargin: Theme.spaceMd
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, header.width - Theme.chat.headerNameGap - headerPortrait.width - Theme.spaceMd
                                   - closeButton.width)
            spacing: Theme.chat.headerTextSpacing

            Text {
                objectName: "homeChatCompanionName"
                width: parent.width
                text: dock.companionName
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle
                font.weight: Theme.weightBold
                color: Theme.ink
            }

            Text {
                objectName: "homeChatCompanionStatus"
                text: dock.page.companionOnline ? qsTr("Online")
                                                : !dock.page.backendReachable ? qsTr("Offline") : qsTr("Ready")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeSmall
                color: Theme.muted
            }
        }

        NuvelIconButton {
            id: closeButton
            objectName: "closeChatButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            diameter: Theme.chat.closeButtonDiameter
            iconName: "close"
            tooltip: qsTr("Close chat and return Home")
            onClicked: dock.page.closeChatRequested()
        }

        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.border
        }
    }

    ListView {
        id: chatList
        objectName: "chatHistoryList"
        anchors.top: header.bottom
        anchors.topMargin: Theme.spaceMd
        anchors.bottom: messageBar.top
        anchors.bottomMargin: Theme.chat.listBottomMargin
        width: parent.width
        spacing: Theme.spaceSm
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: dock.page.messageModel
        ScrollBar.vertical: NuvelScrollBar {
            id: chatScrollBar
            onPressedChanged: dock.followLatest = pressed ? false : chatList.atYEnd
        }

        onMovementStarted: dock.followLatest = false
        onMovementEnded: dock.followLatest = chatList.atYEnd
        onContentHeightChanged: Qt.callLater(dock.page.keepLatestVisible)
        onHeightChanged: Qt.callLater(dock.page.keepLatestVisible)

        delegate: Item {
            id: entry
            required property int index
            required property var model
            readonly property string author: model.author
            readonly property string text: model.text
            readonly property string entryState: model.state
            readonly property string requestText: model.requestText
            readonly property string statusLabel: model.statusLabel
            readonly property bool fromUser: author === "user"
            readonly property bool pending: entryState === "pending"
            readonly property bool failed: entryState === "error"
            readonly property bool warned: entryState === "warning"
            readonly property bool retryable: failed && requestText !== ""
            objectName: "chatEntry" + index
            width: ListView.view.width
            height: bubble.height

            CharacterPortrait {
                visible: !entry.fromUser
                controller: dock.controller
                characterId: dock.page.activeCharacterId
                characterName: dock.companionName
                circular: false
                cornerRadius: Theme.radiusSmall
                width: Theme.chat.bubblePortraitSize
                height: Theme.chat.bubblePortraitSize
                anchors.bottom: bubble.bottom
            }

            TextMetrics {
                id: entryMetrics
                font: entryText.font
                text: entry.text
            }

            Rectangle {
                id: bubble
                objectName: "chatBubble"
                readonly property real reserved: (spinner.visible ? spinner.width + Theme.spaceSm : 0)
                                                 + (statusPill.visible ? statusPill.width + Theme.spaceSm : 0)
                                                 + (retryButton.visible ? retryButton.width + Theme.spaceSm : 0)
                width: Math.min(Math.max(Theme.chat.bubbleMinWidth,
                                         entryMetrics.advanceWidth + Theme.chat.bubbleTextAllowance),
                                entry.width - Theme.chat.bubbleIndent)
                height: content.height + 2 * Theme.spaceLg
                x: entry.fromUser ? entry.width - width : Theme.chat.bubbleIndent
                radius: Theme.collectionRadius
                color: entry.fromUser ? Theme.selection
                                      : (entry.failed ? Theme.dangerSoft
                                                      : (entry.warned ? Theme.warningSoft : Theme.surfaceSoft))
                // The companion's bubble is as dark as the dock it stands on: its outline is what shows it.
                border.width: 1
                border.color: entry.fromUser ? Theme.accent
                                             : (entry.failed ? Theme.danger : (entry.warned ? Theme.warning
                                                                                              : Theme.borderStrong))

                Row {
                    id: content
                    x: Theme.spaceLg
                    y: Theme.spaceLg
                    spacing: Theme.spaceSm

                    NuvelSpinner {
                        id: spinner
                        size: Theme.iconSize
                        color: Theme.accent
                        visible: entry.pending
                        anchors.verticalCenter: parent.verticalCenter
                    }

                    Text {
                        id: entryText
                        objectName: "chatEntryText"
                        width: Math.max(0, bubble.width - 2 * Theme.spaceLg - bubble.reserved)
                        anchors.verticalCenter: parent.verticalCenter
                        text: entry.text
                        wrapMode: Text.Wrap
                        lineHeight: 1.4
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeBodyLarge
                        color: entry.failed ? Theme.danger : Theme.inkSoft
                    }

                    StatusPill {
                        id: statusPill
                        objectName: "chatEntryStatus"
                        visible: entry.statusLabel !== ""
                        text: entry.statusLabel
                        tone: entry.failed ? "danger" : "warning"
                        anchors.verticalCenter: parent.verticalCenter
                    }

                    NuvelButton {
                        id: retryButton
                        objectName: "chatRetryButton"
                        kind: "ghost"
                        text: qsTr("Retry")
                        visible: entry.retryable
                        enabled: !dock.page.chatBusy
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: dock.page.conversation.retryMessage(entry.requestText, entry.index)
                    }
                }
            }
        }
    }

    NuvelButton {
        objectName: "latestMessagesButton"
        kind: "secondary"
        height: Theme.controlHeightSmall
        text: qsTr("Latest messages ↓")
        anchors.right: chatList.right
        anchors.bottom: chatList.bottom
        anchors.margins: Theme.spaceSm
        visible: chatList.count > 0 && !chatList.atYEnd
        onClicked: dock.page.scrollToLatest()
    }

    // What became of a voice message that was not sent.
    Text {
        objectName: "voiceMessageNotice"
        anchors.left: parent.left
        anchors.right: composerTools.left
        anchors.rightMargin: Theme.spaceMd
        anchors.verticalCenter: composerTools.verticalCenter
        visible: text !== ""
        text: dock.page.voiceNotice
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeSmall
        color: Theme.warning
    }

    Row {
        id: composerTools
        anchors.right: parent.right
        anchors.bottom: messageBar.top
        anchors.bottomMargin: Theme.chat.toolsGap
        spacing: Theme.spaceMd

        Text {
            objectName: "messageLengthHint"
            anchors.verticalCenter: parent.verticalCenter
            visible: dock.draftText.length > 1600
            text: qsTr("%1 / 2000").arg(dock.draftText.length)
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeSmall
            color: dock.draftText.length > 2000 ? Theme.danger : Theme.muted
        }

        AbstractButton {
            id: voiceToggle
            objectName: "voiceRepliesToggle"
            width: Theme.chat.voiceToggleWidth
            height: Theme.controlHeightSmall
            activeFocusOnTab: true
            Accessible.name: dock.page.ttsEnabled ? qsTr("Voice replies on") : qsTr("Voice replies off")
            onClicked: {
                dock.page.ttsEnabled = !dock.page.ttsEnabled;
                if (!dock.page.ttsEnabled)
                    dock.controller.stopTts();
            }
            background: Rectangle {
                radius: Theme.radiusMedium
                color: Theme.homeGlass
                border.width: voiceToggle.visualFocus ? Theme.focusRingWidth : 1
                border.color: voiceToggle.visualFocus ? Theme.focusRing : Theme.homeBorder
            }
            contentItem: Item {
                Row {
                    anchors.centerIn: parent
                    spacing: Theme.chat.voiceToggleSpacing
                    NuvelIcon {
                        width: Theme.iconSizeSmall
                        height: Theme.iconSizeSmall
                        kind: "volume"
                        color: Theme.inkSoft
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "voiceRepliesLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: dock.page.ttsEnabled ? qsTr("Voice on") : qsTr("Voice off")
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeSmall
                        font.weight: Theme.weightDemi
                        color: Theme.inkSoft
                    }
                }
            }
        }
    }

    Rectangle {
        id: messageBar
        objectName: "messageComposer"
        anchors.bottom: parent.bottom
        width: parent.width
        height: Math.max(Theme.chat.composerMinHeight,
                         Math.min(Theme.chat.composerMaxHeight,
                                  draftField.implicitHeight + 2 * Theme.chat.composerInset))
        radius: Theme.collectionRadius
        color: Theme.homeGlassStrong
        border.width: draftField.activeFocus ? Theme.focusRingWidth : 1
        border.color: dock.page.micRecording ? Theme.danger
                                             : (draftField.activeFocus ? Theme.focusRing : Theme.homeBorderStrong)

        ScrollView {
            id: draftScroll
            anchors.left: parent.left
            anchors.leftMargin: Theme.spaceLg
            anchors.top: parent.top
            anchors.topMargin: Theme.chat.composerInset
            anchors.bottom: parent.bottom
            anchors.bottomMargin: Theme.chat.composerInset
            anchors.right: sendButton.left
            anchors.rightMargin: Theme.chat.composerInset
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            TextArea {
                id: draftField
                objectName: "messageDraft"
                wrapMode: TextEdit.Wrap
                padding: 0
                leftPadding: 0
                rightPadding: 0
                topPadding: 0
                bottomPadding: 0
                background: null
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBodyLarge
                font.weight: Theme.weightRegular
                color: Theme.ink
                placeholderTextColor: Theme.faint
                placeholderText: dock.page.micRecording ? qsTr("Recording… release to send")
                                                        : (dock.page.awaitingTranscript
                                                           ? qsTr("Transcribing…")
                                                           : qsTr("Message %1…").arg(dock.companionName))
                Accessible.name: qsTr("Message %1").arg(dock.companionName)
                Accessible.description: qsTr("Enter to send. Shift+Enter for a new line. Maximum 2000 characters.")
                Keys.onPressed: function (event) {
                    if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                            && !(event.modifiers & Qt.ShiftModifier)) {
                        event.accepted = true;
                        dock.page.conversation.sendDraft();
                    }
                }
            }
        }

        // The send and microphone buttons share one place; exactly one shows.
        AbstractButton {
            id: sendButton
            objectName: "sendMessageButton"
            width: Theme.chat.composerButtonSize
            height: Theme.chat.composerButtonSize
            anchors.right: parent.right
            anchors.rightMargin: Theme.chat.composerInset
            anchors.verticalCenter: parent.verticalCenter
            visible: dock.showSendButton
            enabled: dock.canSend
            activeFocusOnTab: true
            Accessible.name: qsTr("Send message")
            onClicked: dock.page.conversation.sendDraft()
            background: Rectangle {
                radius: width / 2
                color: Theme.accent
                opacity: sendButton.enabled ? 1 : 0.48
            }
            contentItem: Item {
                NuvelSpinner {
                    anchors.centerIn: parent
                    size: Theme.iconSizeLarge
                    color: Theme.textOnAccent
                    visible: dock.page.chatBusy
                }
                NuvelIcon {
                    anchors.centerIn: parent
                    width: Theme.chat.sendIconSize
                    height: Theme.chat.sendIconSize
                    kind: "send"
                    strokeWidth: Theme.chat.sendIconStroke
                    color: Theme.textOnAccent
                    visible: !dock.page.chatBusy
                }
            }
        }

        AbstractButton {
            id: micButton
            objectName: "launcherMicButton"
            readonly property bool loadingVoice: dock.runtimeBusy || (dock.page.sessionActive && !dock.page.voiceReady)
            width: Theme.chat.composerButtonSize
            height: Theme.chat.composerButtonSize
            anchors.right: parent.right
            anchors.rightMargin: Theme.chat.composerInset
            anchors.verticalCenter: parent.verticalCenter
            visible: !dock.showSendButton
            enabled: dock.micEnabled
            Accessible.name: dock.page.micRecording
                             ? qsTr("Release to send voice message")
                             : (!dock.page.sessionActive || dock.page.voiceReady ? qsTr("Hold to record voice message")
                                                                                 : qsTr("Loading voice model"))
            onPressed: dock.page.conversation.startVoiceRecording()
            onReleased: dock.page.conversation.finishVoiceRecording()
            onCanceled: dock.page.conversation.finishVoiceRecording()
            background: Rectangle {
                radius: width / 2
                color: dock.page.micRecording ? Theme.danger : Theme.accent
                border.width: 1
                border.color: dock.page.micRecording ? Theme.danger : Theme.accentStrong
            }
            contentItem: Item {
                Text {
                    objectName: "launcherMicSeconds"
                    anchors.centerIn: parent
                    visible: dock.page.micRecording
                    text: dock.page.recordingSeconds + "s"
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    font.weight: Theme.weightBold
                    color: Theme.textOnAccent
                }
                NuvelSpinner {
                    anchors.centerIn: parent
                    size: Theme.iconSizeLarge
                    color: Theme.accent
                    visible: !dock.page.micRecording && micButton.loadingVoice
                }
                NuvelIcon {
                    objectName: "launcherMicIcon"
                    anchors.centerIn: parent
                    width: Theme.chat.micIconSize
                    height: Theme.chat.micIconSize
                    kind: "mic"
                    color: micButton.enabled ? Theme.textOnAccent : Theme.faint
                    visible: !dock.page.micRecording && !micButton.loadingVoice
                }
            }
        }
    }
}
