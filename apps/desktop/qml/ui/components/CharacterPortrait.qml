import QtQuick
import Qt5Compat.GraphicalEffects
import Nuvel.Desktop

// One character's picture in a round or rounded-square frame. The five built-in characters prefer the
// program's own artwork; other characters and the banner use the files the controller reports. A picture
// that fails falls back to the built-in artwork, and the initial letter shows whenever no picture is ready.
//
// Qt 6.4 has no MultiEffect: the mask is Qt5Compat's OpacityMask.
Item {
    id: portrait

    required property var controller
    property string characterId: "kessa"
    property string variant: ""
    property string characterName: characterId
    property bool ring: false
    property bool dimmed: false
    property bool circular: true
    property real cornerRadius: 16
    property url sourceOverride: ""
    property bool usingFallback: false

    readonly property bool imageReady: portraitImage.status === Image.Ready
    readonly property url bundledPortrait: {
        const builtIn = ["kessa", "lorin", "tamsel", "ozhena", "corvel"];
        if (variant === "card" && builtIn.indexOf(characterId) >= 0)
            return "qrc:/artwork/home-profile-" + characterId + "-cutout.png";
        if (characterId === "ozhena")
            return "qrc:/artwork/home-profile-ozhena-card.png";
        if (builtIn.indexOf(characterId) >= 0)
            return "qrc:/artwork/home-profile-" + characterId + ".png";
        return "";
    }
    readonly property url requestedSource: {
        if (sourceOverride.toString() !== "")
            return sourceOverride;
        if (variant !== "banner" && bundledPortrait.toString() !== "")
            return bundledPortrait;
        return sourceForCharacter();
    }

    // The first asset entry of this id decides, even when its path for the variant is empty.
    function sourceForCharacter() {
        const characters = controller ? controller.characters : null;
        const assets = characters && characters.assets ? characters.assets : [];
        for (let i = 0; i < assets.length; ++i) {
            const entry = assets[i];
            if (!entry || entry.characterId !== characterId)
                continue;
            const path = variant === "card" ? entry.cardPortraitFilePath
                       : variant === "banner" ? entry.bannerPortraitFilePath : entry.portraitFilePath;
            return path ? LocalFileUrls.fromPath(path) : "";
        }
        return "";
    }

    function fallBack() {
        if (portraitImage.status === Image.Error && !usingFallback && bundledPortrait.toString() !== "")
            usingFallback = true;
    }

    onRequestedSourceChanged: usingFallback = false

    Rectangle {
        id: frame
        objectName: "portraitFrame"
        anchors.fill: parent
        radius: portrait.circular ? Math.min(width, height) / 2 : portrait.cornerRadius
        color: Theme.portraitSurface
        border.width: portrait.ring ? 3 : 1
        border.color: portrait.ring ? Theme.accent : Theme.portraitBorder
        clip: true

        Image {
            id: portraitImage
            objectName: "portraitImage"
            anchors.fill: parent
            anchors.margins: portrait.ring ? 3 : 0
            // Nothing is decoded before the layout gives the portrait its size: a decode at the unsized
            // (0, 0) would be thrown away, and a missing file tried and reported twice.
            source: width <= 0 || height <= 0 ? "" : portrait.usingFallback ? portrait.bundledPortrait
                                                                           : portrait.requestedSource
            fillMode: portrait.variant === "card" ? Image.PreserveAspectFit : Image.PreserveAspectCrop
            // Decoded about the size shown (in 64-pixel steps, so that resizing rarely decodes it again): the
            // bundled cut-outs are 640 px for portraits of 40 to 200.
            sourceSize: Qt.size(Math.ceil(width * Screen.devicePixelRatio / 64) * 64,
                                Math.ceil(height * Screen.devicePixelRatio / 64) * 64)
            smooth: true
            visible: false
            // A local file fails while its source is being written, when a change of the source binding
            // would be dropped: the switch waits for the next pass of the event loop.
            onStatusChanged: {
                if (status === Image.Error)
                    Qt.callLater(portrait.fallBack);
            }
        }

        Rectangle {
            id: portraitMask
            objectName: "portraitMask"
            anchors.fill: portraitImage
            radius: portrait.circular ? Math.min(width, height) / 2 : portrait.cornerRadius
            color: Theme.maskFill
            layer.enabled: true
            visible: false
        }

        OpacityMask {
            objectName: "portraitPicture"
            anchors.fill: portraitImage
            source: portraitImage
            maskSource: portraitMask
            opacity: portrait.dimmed ? 0.32 : 1
        }

        Text {
            objectName: "portraitLetter"
            anchors.centerIn: parent
            visible: portraitImage.status !== Image.Ready
            text: portrait.characterName.length > 0 ? portrait.characterName.charAt(0).toUpperCase() : ""
            font.family: Theme.fontFamily
            font.bold: true
            font.pixelSize: Math.floor(Math.max(14, 0.35 * portrait.width))
            color: Theme.portraitInk
        }
    }
}
