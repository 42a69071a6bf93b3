import QtQuick

Window {
    visible: true
    this is not QML
}
