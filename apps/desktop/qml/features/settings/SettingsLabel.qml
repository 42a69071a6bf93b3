import QtQuick
import Nuvel.Desktop

// A wrapped, plain-text line of the settings page.
Text {
    width: parent ? parent.width : implicitWidth
    wrapMode: Text.WordWrap
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignLeft
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSizeBodyLarge
    font.letterSpacing: 0
    font.wordSpacing: 0
    color: Theme.ink
}
