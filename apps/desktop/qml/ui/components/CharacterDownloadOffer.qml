import QtQuick
import Nuvel.Desktop

// The required files' download, offered where a character they hold is shown but is not installed: after
// "Not now" on the download screen, or after a download that failed. Its button starts the download
// screen's own flow, which then shows the progress and any error; while that flow shows, or once the files
// are ready, there is nothing to start here. The host decides where it stands and whether the character
// is missing.
Rectangle {
    id: offer

    required property var controller
    property string characterName: ""
    readonly property string contentState: controller && controller.content && controller.content.state
                                           ? controller.content.state : "ready"
    readonly property bool downloadable: ["deferred", "required", "error"].indexOf(contentState) >= 0

    width: Theme.download.offerWidth
    height: column.implicitHeight + 2 * Theme.spaceLg
    radius: Theme.radiusLarge
    color: Theme.surfaceRaised
    border.width: 1
    border.color: Theme.border

    function start() {
        if (!downloadable || !controller)
            return;
        if (contentState === "error")
            controller.retryContent();
        else
            controller.downloadContent();
    }

    Column {
        id: column
        x: Theme.spaceLg
        y: Theme.spaceLg
        width: offer.width - 2 * Theme.spaceLg
        spacing: Theme.spaceMd

        Text {
            objectName: "characterDownloadTitle"
            width: parent.width
            wrapMode: Text.WordWrap
            text: qsTr("%1 is not downloaded yet").arg(offer.characterName)
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeTitle
            font.weight: Theme.weightDemi
            color: Theme.ink
        }
        Text {
            width: parent.width
            wrapMode: Text.WordWrap
            text: offer.downloadable
                  ? qsTr("Download the character files to bring %1 here.").arg(offer.characterName)
                  : qsTr("This companion's files are not available on this computer.")
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            color: Theme.muted
        }
        NuvelButton {
            objectName: "characterDownloadButton"
            visible: offer.downloadable
            width: Math.min(parent.width, Theme.download.offerButtonWidth)
            text: offer.contentState === "error" ? qsTr("Try again") : qsTr("Download")
            onClicked: offer.start()
        }
    }
}
