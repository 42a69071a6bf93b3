import QtQuick
import QtMultimedia
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// A two-second clip with colour bars and a tone, made by ffmpeg for this test, played as a background.
Rectangle {
    id: root
    width: 640
    height: 400
    color: "#123456"

    readonly property url clip: LocalFileUrls.fromPath(TestEnvironment.videoFile)

    Component {
        id: videoComponent
        VideoBackground {
            width: 640
            height: 400
        }
    }

    TestCase {
        name: "VideoBackground"
        when: windowShown

        function player(video) {
            return findChild(video, "videoPlayer");
        }

        function test_plays_loops_and_stays_muted() {
            const video = createTemporaryObject(videoComponent, root, { source: root.clip });
            const p = player(video);
            tryCompare(video, "loaded", true, 10000);
            tryCompare(p, "playbackState", MediaPlayer.PlayingState, 10000);
            verify(p.hasAudio, "the clip has a sound track to keep silent");
            verify(p.hasVideo);
            compare(video.errorMessage, "");
            compare(p.loops, MediaPlayer.Infinite);
            // Silent by having nowhere to play its sound: no audio output, not a muted one.
            compare(p.audioOutput, null);
            // Past the end of the two seconds it starts again rather than stopping.
            tryVerify(function () { return p.position > 1500; }, 10000, "it plays on");
            tryVerify(function () { return p.position < 1000 && p.position > 0; }, 10000, "it loops to the start");
            compare(p.playbackState, MediaPlayer.PlayingState);
            verify(p.mediaStatus !== MediaPlayer.EndOfMedia);
            compare(p.audioOutput, null, "still silent after the loop");
            // A frame shows: the bars are not black.
            wait(200);
            const image = grabImage(video);
            let lit = 0;
            for (let x = 40; x < 600; x += 40)
                if (image.pixel(x, 100).r + image.pixel(x, 100).g + image.pixel(x, 100).b > 0.5)
                    ++lit;
            verify(lit > 5, "bars drawn: " + lit);
            // 16:9 in a wider-than-tall 640 by 400: letterboxed, the bands above and below left uncovered.
            compare(image.pixel(320, 6), Qt.color("#123456"));
            compare(image.pixel(320, 394), Qt.color("#123456"));
            if (TestEnvironment.screenshotFolder !== "")
                image.save(TestEnvironment.screenshotFolder + "/video-background.png");
        }

        function test_not_playing_loads_but_waits() {
            const video = createTemporaryObject(videoComponent, root, { source: root.clip, playing: false });
            const p = player(video);
            tryCompare(video, "loaded", true, 10000);
            wait(300);
            verify(p.playbackState !== MediaPlayer.PlayingState);
            video.playing = true;
            tryCompare(p, "playbackState", MediaPlayer.PlayingState, 10000);
            tryVerify(function () { return p.position > 300; }, 10000);
            video.playing = false;
            tryCompare(p, "playbackState", MediaPlayer.PausedState, 5000);
            const held = p.position;
            wait(300);
            compare(p.position, held, "pausing keeps the position");
            video.playing = true;
            tryCompare(p, "playbackState", MediaPlayer.PlayingState, 5000);
        }

        function test_a_broken_file_reports_its_error() {
            const video = createTemporaryObject(videoComponent, root,
                                                { source: LocalFileUrls.fromPath(TestEnvironment.scratchFolder + "/no-such-clip.mp4") });
            tryVerify(function () { return video.errorMessage !== ""; }, 10000);
            compare(video.loaded, false);
            // A new source is loaded afresh.
            video.source = root.clip;
            tryCompare(video, "loaded", true, 10000);
        }
    }
}
