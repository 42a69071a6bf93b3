import QtQuick
import QtMultimedia

// A muted video in an endless loop, letterboxed inside the item behind whatever is drawn above it.
Item {
    id: background

    property url source: ""
    property bool playing: true

    readonly property bool loaded: media.item !== null
                                   && (media.item.player.mediaStatus === MediaPlayer.LoadedMedia
                                       || media.item.player.mediaStatus === MediaPlayer.BufferedMedia)
    readonly property string errorMessage: media.item !== null ? media.item.player.errorString : ""

    readonly property bool hasSource: source.toString() !== ""

    // The player and its output only while there is a video: the media back end's pipeline and, for the
    // output's window, a graphics context of its own in a thread of its own (8 MiB on a software renderer)
    // are made with them, also for a background that never plays.
    Loader {
        id: media
        anchors.fill: parent
        active: background.hasSource
        sourceComponent: Item {
            readonly property alias player: player

            Connections {
                target: background
                function onSourceChanged() {
                    player.stop();
                    if (background.playing && background.hasSource)
                        player.play();
                }
                function onPlayingChanged() {
                    if (background.playing && background.hasSource)
                        player.play();
                    else
                        player.pause();
                }
            }

            Component.onCompleted: {
                if (background.playing)
                    player.play();
            }

            MediaPlayer {
                id: player
                objectName: "videoPlayer"
                source: background.source
                loops: MediaPlayer.Infinite
                videoOutput: output
                // No audio output at all, rather than a muted one: the sound track is never decoded or sent
                // anywhere, and no AudioOutput means Qt Multimedia never starts its own PulseAudio connection,
                // whose teardown at process exit races its still-running loop thread and can abort the program.
                onMediaStatusChanged: {
                    if (mediaStatus === MediaPlayer.LoadedMedia && background.playing)
                        play();
                }
            }

            VideoOutput {
                id: output
                objectName: "videoOutput"
                anchors.fill: parent
                fillMode: VideoOutput.PreserveAspectFit
            }
        }
    }
}
