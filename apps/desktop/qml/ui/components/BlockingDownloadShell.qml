import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop

// A full-window screen that stands in front of the launcher while something must be downloaded first: the
// offer with its size, the progress, a failure with a retry, or a wait. It takes every click, wheel turn and
// key while shown, so nothing beneath can be used; its own buttons and Escape are the only ways on.
Item {
    id: shell

    property var model: null
    property string offerState: ""
    property string promptTitle: ""
    property string promptMessage: ""
    property string progressTitle: ""
    property string primaryText: ""
    property string errorFallback: ""
    property string promptObjectName: ""
    property string progressObjectName: ""
    property string primaryObjectName: ""
    property string deferObjectName: ""
    property string progressBarObjectName: ""
    property string sizeObjectName: ""
    property string progressAccessibleName: ""
    property bool spinnerVisible: false
    property bool showSize: false

    readonly property bool error: state === "error"
    readonly property bool downloading: state === "downloading"
    readonly property bool offering: state === offerState
    readonly property bool choosing: offering || error
    readonly property real progress: {
        if (!model)
            return 0;
        const total = Number(model.totalBytes);
        if (!(total > 0))
            return 0;
        const fraction = Number(model.downloadedBytes) / total;
        if (!(fraction > 0))
            return 0;
        return Math.min(1, fraction);
    }
    readonly property string errorText: model && model.errorMessage ? model.errorMessage : errorFallback
    readonly property string totalSize: bytes(model ? model.totalBytes : 0)

    signal deferRequested
    signal primaryRequested

    function count(value) {
        const number = Number(value);
        return number > 0 ? number : 0;
    }

    function bytes(value) {
        const n = count(value);
        if (n >= 1073741824)
            return (n / 1073741824).toFixed(1) + " GB";
        if (n >= 1048576)
            return (n / 1048576).toFixed(1) + " MB";
        if (n >= 1024)
            return (n / 1024).toFixed(1) + " KB";
        return Math.round(n) + " B";
    }

    function eta(value) {
        const seconds = count(value);
        if (seconds === 0)
            return qsTr("Estimating time remaining");
        if (seconds < 60)
            return qsTr("Less than a minute remaining");
        const minutes = Math.ceil(seconds / 60);
        if (minutes === 1)
            return qsTr("About 1 minute remaining");
        return qsTr("About %1 minutes remaining").arg(minutes);
    }

    function percentText(fraction) {
        return Math.round(fraction * 100) + "%";
    }

    // The buttons the keyboard may reach, in Tab order; nothing outside the shell is among them.
    function focusTargets() {
        const targets = [];
        for (const button of [deferButton, primaryButton]) {
            if (button.visible && button.enabled)
                targets.push(button);
        }
        return targets;
    }

    function moveFocus(forward) {
        const targets = focusTargets();
        if (targets.length === 0) {
            shell.forceActiveFocus();
            return;
        }
        let index = targets.indexOf(shell.Window.activeFocusItem);
        if (index < 0)
            index = forward ? -1 : targets.length;
        index = (index + (forward ? 1 : -1) + targets.length) % targets.length;
        targets[index].forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
    }

    focus: visible

    Keys.onEscapePressed: {
        if (shell.choosing)
            shell.deferRequested();
    }
    // Tab and Backtab go round the shell's own buttons, so the keyboard cannot reach what lies beneath.
    Keys.onTabPressed: moveFocus(true)
    Keys.onBacktabPressed: moveFocus(false)
    // Every other key ends here too, as the pointer does at the input catcher.
    Keys.onPressed: function (event) {
        event.accepted = true;
    }

    // Loaded only while the screen shows: both screens are made at start and stay hidden for most runs,
    // and the decoded picture (and its mipmapped texture) is a large share of what the program holds.
    Image {
        anchors.fill: parent
        source: shell.visible ? "qrc:/artwork/tamsel-sailor.png" : ""
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        cache: true
        mipmap: true
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop {
                position: 0
                color: Theme.ambientGlowStart
            }
            GradientStop {
                position: 0.52
                color: Theme.ambientGlowMid
            }
            GradientStop {
                position: 1
                color: Theme.ambientGlowEnd
            }
        }
    }

    MouseArea {
        objectName: "downloadInputCatcher"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onWheel: function (wheel) {
            wheel.accepted = true;
        }
    }

    Row {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.leftMargin: Theme.spaceXxl
        anchors.topMargin: Theme.spaceXl
        spacing: Theme.spaceMd

        Rectangle {
            width: Theme.download.brandMarkSize
            height: Theme.download.brandMarkSize
            radius: Theme.radiusMedium
            color: Theme.accent

            Image {
                anchors.centerIn: parent
                width: Theme.download.brandLogoSize
                height: Theme.download.brandLogoSize
                source: "qrc:/icons/nuvel-launcher.ico"
                fillMode: Image.PreserveAspectFit
            }
        }

        Column {
            anchors.verticalCenter: parent.verticalCenter

            Text {
                text: "N U V E L"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle
                font.weight: Theme.weightBold
                color: Theme.ink
            }
            Text {
                text: qsTr("AI COMPANION")
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeCaption
                font.letterSpacing: Theme.download.eyebrowTracking
                color: Theme.muted
            }
        }
    }

    Rectangle {
        id: promptCard
        objectName: shell.promptObjectName
        anchors.centerIn: parent
        visible: !shell.downloading
        width: Math.min(586, shell.width - 2 * Theme.spaceXxl)
        height: shell.showSize ? 454 : (shell.error ? 420 : 350)
        radius: Theme.radiusXLarge
        color: Theme.surfaceRaised
        border.width: 1
        border.color: Theme.border

        Column {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: Theme.download.promptPadding
            spacing: Theme.spaceLg

            Rectangle {
                objectName: "downloadBadge"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Theme.download.statusDiscSize
                height: Theme.download.statusDiscSize
                radius: width / 2
                color: shell.error ? Theme.dangerSoft : Theme.accentSoft

                NuvelSpinner {
                    objectName: "downloadSpinner"
                    anchors.centerIn: parent
                    size: Theme.download.statusSpinnerSize
                    color: Theme.accent
                    visible: shell.spinnerVisible
                }
                NuvelIcon {
                    objectName: "downloadAlert"
                    anchors.centerIn: parent
                    width: Theme.download.statusIconSize
                    height: Theme.download.statusIconSize
                    kind: "alert"
                    color: Theme.danger
                    visible: shell.error
                }
                Text {
                    objectName: "downloadArrow"
                    anchors.centerIn: parent
                    visible: !shell.error && !shell.spinnerVisible
                    text: "\u2193"
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.download.statusFontSize
                    font.weight: Theme.weightDemi
                    color: Theme.accentStrong
                }
            }

            Text {
                objectName: "downloadTitle"
                width: parent.width
                text: shell.promptTitle
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeHeadline
                font.weight: Theme.weightBold
                color: Theme.ink
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.NoWrap
            }

            Text {
                objectName: "downloadBody"
                width: parent.width
                text: shell.error ? shell.errorText : shell.promptMessage
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeSubtitle
                lineHeight: 1.35
                lineHeightMode: Text.ProportionalHeight
                color: shell.error ? Theme.danger : Theme.muted
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: shell.error ? Accessible.AlertMessage : Accessible.StaticText
                Accessible.name: text
            }

            Rectangle {
                objectName: shell.sizeObjectName
                anchors.horizontalCenter: parent.horizontalCenter
                visible: shell.showSize && shell.offering
                width: Math.min(380, parent.width)
                height: Theme.download.noteHeight
                radius: height / 2
                color: Theme.surfaceSoft

                Text {
                    objectName: "downloadSizeText"
                    anchors.centerIn: parent
                    text: qsTr("Download size: %1").arg(shell.totalSize)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeSubtitle
                    font.weight: Theme.weightMedium
                    color: Theme.inkSoft
                }
            }

            Row {
                objectName: "downloadButtons"
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: Theme.spaceXl
                visible: shell.choosing

                NuvelButton {
                    id: deferButton
                    objectName: shell.deferObjectName
                    width: Theme.download.actionButtonWidth
                    kind: "secondary"
                    text: qsTr("Not now")
                    onClicked: shell.deferRequested()
                    // A focused button would hand Tab to the window's whole chain, which runs beneath.
                    Keys.onTabPressed: shell.moveFocus(true)
                    Keys.onBacktabPressed: shell.moveFocus(false)
                }
                NuvelButton {
                    id: primaryButton
                    objectName: shell.primaryObjectName
                    width: Theme.download.actionButtonWidth
                    text: shell.error ? qsTr("Retry") : shell.primaryText
                    iconName: shell.error ? "reset" : ""
                    onClicked: shell.primaryRequested()
                    Keys.onTabPressed: shell.moveFocus(true)
                    Keys.onBacktabPressed: shell.moveFocus(false)
                }
            }
        }
    }

    Rectangle {
        id: progressView
        objectName: shell.progressObjectName
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spaceXxl
        height: Theme.download.progressViewHeight
        visible: shell.downloading
        radius: Theme.radiusXLarge
        color: Theme.surfaceRaised
        border.width: 1
        border.color: Theme.border

        Column {
            anchors.fill: parent
            anchors.margins: Theme.spaceXl
            spacing: Theme.spaceLg

            RowLayout {
                width: parent.width

                Text {
                    objectName: "progressTitleText"
                    Layout.alignment: Qt.AlignVCenter
                    text: shell.progressTitle
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeSubtitle
                    font.weight: Theme.weightDemi
                    color: Theme.ink
                }
                Item {
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "progressDetail"
                    Layout.alignment: Qt.AlignVCenter
                    text: shell.bytes(shell.model ? shell.model.downloadedBytes : 0) + qsTr(" of ")
                          + shell.bytes(shell.model ? shell.model.totalBytes : 0) + "  \u2022  "
                          + shell.bytes(shell.model ? shell.model.bytesPerSecond : 0) + qsTr("/s  \u2022  ")
                          + shell.eta(shell.model ? shell.model.etaSeconds : 0)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBodyLarge
                    color: Theme.inkSoft
                }
                Text {
                    objectName: "progressPercent"
                    Layout.alignment: Qt.AlignVCenter
                    Layout.leftMargin: Theme.spaceXl
                    text: shell.percentText(shell.progress)
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeTitle
                    font.weight: Theme.weightBold
                    color: Theme.accentStrong
                }
            }

            ProgressBar {
                id: progressBar
                objectName: shell.progressBarObjectName
                width: parent.width
                height: Theme.download.progressBarHeight
                from: 0
                to: 1
                value: shell.progress
                indeterminate: false
                Accessible.name: shell.progressAccessibleName
                Accessible.description: shell.percentText(value)

                background: Rectangle {
                    implicitHeight: Theme.download.progressBarHeight
                    radius: height / 2
                    color: Theme.track
                }
                contentItem: Item {
                    implicitHeight: Theme.download.progressBarHeight

                    Rectangle {
                        objectName: "progressFill"
                        width: progressBar.visualPosition * parent.width
                        height: parent.height
                        radius: height / 2
                        color: Theme.accent
                    }
                }
            }
        }
    }
}
