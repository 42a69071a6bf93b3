import QtQuick
import Nuvel.Desktop
import Nuvel.Native

// The home page's backdrop, in launcher mode only: the built-in picture, or the wallpaper chosen in the shop
// (a picture or a video), and the scrims that keep the lobby's utilities and the split panes readable over it.
Item {
    required property Item page
    // A copy under a part of the page drawn in a window of its own shows no video: a video wallpaper is
    // drawn by the page alone.
    property bool picturesOnly: false

    // The picture's pixels go to the window's texture and are not kept beside it (an Image keeps its decoded
    // copy, 4.3 MiB at the launcher's size, for as long as it shows).
    TexturePicture {
        objectName: "mobileHomeBackground"
        anchors.fill: parent
        visible: !page.overlayMode && !page.hasWallpaper
        source: "qrc:/artwork/home-background.png"
        // Decoded at the window's device pixels and drawn texel for pixel, unfiltered: the window is drawn
        // again for every frame of the character, and on a software rasteriser the filtered, enlarged picture
        // was a third of that (the file is opaque, so the backdrop under it is not drawn either).
        smooth: Screen.devicePixelRatio !== Math.round(Screen.devicePixelRatio)
    }

    Rectangle {
        objectName: "homeBackgroundBacking"
        anchors.fill: parent
        visible: !page.overlayMode && page.hasBackground
        color: "black"
    }

    Image {
        id: wallpaperImage
        objectName: "homeBackgroundImage"
        readonly property bool shown: !page.overlayMode && page.hasBackground
        anchors.fill: parent
        visible: shown
        source: shown ? page.backgroundImageUrl : ""
        fillMode: Image.PreserveAspectFit
        smooth: true
        asynchronous: true
    }

    VideoBackground {
        id: wallpaperVideo
        objectName: "homeVideoBackground"
        readonly property bool shown: !page.overlayMode && page.hasVideoBackground && !picturesOnly
        anchors.fill: parent
        visible: shown
        source: shown ? page.backgroundVideoUrl : ""
        playing: shown && page.visible && page.Window.visibility !== Window.Hidden
                 && page.Window.visibility !== Window.Minimized
    }

    Rectangle {
        objectName: "homeUtilityScrim"
        width: parent.width
        height: 108 * page.lobbyControlScale
        visible: !page.overlayMode && !page.splitLayout && !page.lobbyUiHidden && page.hasWallpaper
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.utilityScrimTop }
            GradientStop { position: 0.5; color: Theme.utilityScrimMiddle }
            GradientStop { position: 1; color: "transparent" }
        }
    }

    Rectangle {
        objectName: "homeSplitScrim"
        anchors.fill: parent
        visible: page.splitLayout
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.splitScrimTop }
            GradientStop { position: 0.48; color: Theme.splitScrimMiddle }
            GradientStop { position: 1; color: Theme.splitScrimBottom }
        }
    }
}
