import QtQuick

Window {
    width: 200
    height: 120
    visible: true
    title: "stays open"
}
