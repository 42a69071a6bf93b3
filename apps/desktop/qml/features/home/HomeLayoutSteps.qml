import QtQuick
import Nuvel.Desktop

// The home page's stage zoom and split ratio: the steps of the lobby's zoom tools and of the divider between
// the character's pane and the chat's (keys, drag with its rubber band, the limits). The page holds the values.
QtObject {
    required property Item page

    // Zoom and the launcher drag.

    function setStageZoom(value) {
        page.stageZoom = Math.round(Math.min(2.0, Math.max(0.7, value)) * 100) / 100;
    }

    function adjustStageZoom(delta) {
        setStageZoom(page.stageZoom + delta);
    }

    function resetStageView() {
        page.stageZoom = 1;
        page.characterStage.persistentTranslation = Qt.vector2d(0, 0);
    }

    // Split ratio.

    function clampedSplitRatio(value) {
        const available = page.splitAvailableWidth;
        const minimum = Math.max(0.28, 280 / available);
        const maximum = Math.min(0.72, 1 - 320 / available);
        return Math.max(minimum, Math.min(maximum, value));
    }

    function rubberbandSplitRatio(value) {
        const minimum = clampedSplitRatio(0);
        const maximum = clampedSplitRatio(1);
        if (value < minimum) {
            const overshoot = minimum - value;
            return minimum - 0.24 * overshoot / (1 + 8 * overshoot);
        }
        if (value > maximum) {
            const overshoot = value - maximum;
            return maximum + 0.24 * overshoot / (1 + 8 * overshoot);
        }
        return value;
    }

    function splitDirection() {
        return page.chatOnLeft ? -1 : 1;
    }

    function adjustSplitDivider(pixelDelta) {
        const next = clampedSplitRatio(page.workingSplitRatio
                                       + splitDirection() * pixelDelta / page.splitAvailableWidth);
        page.workingSplitRatio = next;
        page.splitRatioCommitted(next);
    }

    function setSplitLimit(ratio) {
        page.workingSplitRatio = ratio;
        page.splitRatioCommitted(ratio);
    }

    function beginSplitDrag() {
        // The assignment also ends the initial binding, so a host change during the drag is not applied.
        page.workingSplitRatio = page.workingSplitRatio;
        page.splitDividerItem.startRatio = page.workingSplitRatio;
        page.splitDividerItem.forceActiveFocus();
    }

    function moveSplitDrag(translationX) {
        const proposed = page.splitDividerItem.startRatio + splitDirection() * translationX / page.splitAvailableWidth;
        page.workingSplitRatio = rubberbandSplitRatio(proposed);
    }

    function endSplitDrag() {
        const committed = clampedSplitRatio(page.workingSplitRatio);
        page.workingSplitRatio = committed;
        page.splitRatioCommitted(committed);
    }
}
