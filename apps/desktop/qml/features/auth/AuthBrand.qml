import QtQuick
import QtQuick.Controls.Basic
import Qt5Compat.GraphicalEffects
import Nuvel.Desktop

// The account page's brand: the logo in its circle and the product's name.
Column {
    id: brand
    objectName: "authBrand"
    required property Item page
    anchors.horizontalCenter: parent.horizontalCenter
    spacing: Theme.auth.brandSpacing

    Rectangle {
        id: logoCircle
        objectName: "authLogo"
        anchors.horizontalCenter: parent.horizontalCenter
        width: page.mode === "verify" ? 60 : 88
        height: width
        radius: width / 2
        color: Theme.surfaceSolid

        Image {
            id: logoImage
            objectName: "authLogoImage"
            anchors.fill: parent
            source: page.logoSource()
            fillMode: Image.PreserveAspectCrop
            smooth: true
            mipmap: true
            visible: false
        }
        Rectangle {
            id: logoMask
            anchors.fill: parent
            radius: width / 2
            visible: false
            layer.enabled: true
        }
        OpacityMask {
            anchors.fill: parent
            source: logoImage
            maskSource: logoMask
        }
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Nuvel"
        color: Theme.ink
        font.family: Theme.fontFamily
        font.pixelSize: Theme.auth.brandFontSize
        font.weight: Theme.weightBold
    }
}
