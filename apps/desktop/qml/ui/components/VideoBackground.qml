import QtQuick
import QtMultimedia

// A muted video in an endless loop, letterboxed inside the item behind whatever is drawn above it.
Item {
    id: background

    property url source: ""
    property bool playing: true

    readonly property bool loaded: player.mediaStatus === MediaPlayer.LoadedMedia
                                   || player.mediaStatus === MediaPlayer.BufferedMedia
    readonly property string errorMessage: player.errorString

    readonly property bool hasSource: source.toString() !== ""

    onSourceChanged: {
        player.stop();
        if (playing && hasSource)
            player.play();
    }
    onPlayingChanged: {
        if (playing && hasSource)
            player.play();
        else
            player.pause();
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
