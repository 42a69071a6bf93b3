import QtQuick
import Nuvel.Desktop

// A polygon plate of the home lobby: vertices in 0..1 of the plate's size, a gradient fill, a hairline
// outline and thick accent strokes on chosen edges. Every stroke is inset by half the widest one, so nothing
// is cut at the canvas edge whatever the size.
Canvas {
    id: plate

    property var points: [[0, 0], [1, 0], [1, 1], [0, 1]]
    property color topColor: Theme.stagePlateTop
    property color bottomColor: Theme.stagePlate
    property color lineColor: Theme.stageLine
    property real lineWidth: 1
    property bool textured: false
    property bool horizontal: false
    property bool fadeRight: false
    property var accentEdges: []
    // The lobby's scale: the accent strokes and the hatching follow it.
    property real uiScale: 1
    readonly property real accentLineWidth: 4 * uiScale

    antialiasing: true

    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPointsChanged: requestPaint()
    onTopColorChanged: requestPaint()
    onBottomColorChanged: requestPaint()
    onLineColorChanged: requestPaint()
    onLineWidthChanged: requestPaint()
    onAccentEdgesChanged: requestPaint()
    onAccentLineWidthChanged: requestPaint()
    onTexturedChanged: requestPaint()
    onHorizontalChanged: requestPaint()
    onFadeRightChanged: requestPaint()

    // The widest stroke: half of it keeps every stroke inside the canvas.
    function strokeExtent() {
        const edges = accentEdges || [];
        return Math.max(lineWidth, edges.length > 0 ? accentLineWidth : 0);
    }

    // Vertex i in canvas coordinates.
    function mappedPoint(i) {
        const extent = strokeExtent();
        const p = points[i];
        return Qt.point(extent / 2 + p[0] * (width - extent), extent / 2 + p[1] * (height - extent));
    }

    function transparent(c) {
        return Qt.rgba(c.r, c.g, c.b, 0);
    }

    function tracePath(ctx) {
        ctx.beginPath();
        for (let i = 0; i < points.length; ++i) {
            const p = mappedPoint(i);
            if (i === 0)
                ctx.moveTo(p.x, p.y);
            else
                ctx.lineTo(p.x, p.y);
        }
        ctx.closePath();
    }

    onPaint: {
        const ctx = getContext("2d");
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, width, height);
        if (width <= 0 || height <= 0 || !points || points.length < 2)
            return;

        tracePath(ctx);
        const across = horizontal || fadeRight;
        const fill = across ? ctx.createLinearGradient(0, 0, width, 0)
                            : ctx.createLinearGradient(0, 0, 0.35 * width, height);
        fill.addColorStop(0, topColor);
        if (fadeRight) {
            fill.addColorStop(0.7, bottomColor);
            fill.addColorStop(1, transparent(bottomColor));
        } else {
            fill.addColorStop(1, bottomColor);
        }
        ctx.fillStyle = fill;
        ctx.fill();

        if (textured) {
            ctx.save();
            tracePath(ctx);
            ctx.clip();
            ctx.strokeStyle = Qt.rgba(0.65, 0.80, 0.90, 0.025);
            ctx.lineWidth = 1 * uiScale;
            const step = 9 * uiScale;
            ctx.beginPath();
            for (let x = -height; x < width + height; x += step) {
                ctx.moveTo(x, height);
                ctx.lineTo(x + height, 0);
            }
            ctx.stroke();
            ctx.restore();
        }

        tracePath(ctx);
        if (fadeRight) {
            const line = ctx.createLinearGradient(0, 0, width, 0);
            line.addColorStop(0, lineColor);
            line.addColorStop(0.7, lineColor);
            line.addColorStop(1, transparent(lineColor));
            ctx.strokeStyle = line;
        } else {
            ctx.strokeStyle = lineColor;
        }
        ctx.lineWidth = lineWidth;
        ctx.stroke();

        const edges = accentEdges || [];
        if (edges.length > 0) {
            ctx.strokeStyle = Theme.stageAccent;
            ctx.lineWidth = accentLineWidth;
            for (let k = 0; k < edges.length; ++k) {
                const from = mappedPoint(edges[k]);
                const to = mappedPoint((edges[k] + 1) % points.length);
                ctx.beginPath();
                ctx.moveTo(from.x, from.y);
                ctx.lineTo(to.x, to.y);
                ctx.stroke();
            }
        }
    }
}
