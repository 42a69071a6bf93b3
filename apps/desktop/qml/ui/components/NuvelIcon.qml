import QtQuick
import Nuvel.Desktop

// A named line icon drawn on a 24 by 24 grid that is stretched to the item, each axis on its own, so the
// strokes scale with the icon. Unknown kinds draw a plain ring.
Canvas {
    id: icon

    property string kind: "home"
    property color color: Theme.inkSoft
    property real strokeWidth: 2

    antialiasing: true

    onKindChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, width, height);
        if (width <= 0 || height <= 0)
            return;
        ctx.scale(width / 24, height / 24);
        ctx.strokeStyle = icon.color;
        ctx.fillStyle = icon.color;
        ctx.lineWidth = icon.strokeWidth;
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        ctx.globalCompositeOperation = "source-over";
        const draw = drawings[kind] || drawings[aliases[kind]];
        if (draw)
            draw(ctx);
        else
            ring(ctx, 12, 12, 8);
    }

    readonly property var aliases: ({
            "manage": "characters",
            "reset": "refresh"
        })

    // The drawing vocabulary: each primitive is a path of its own.
    function path(ctx, points, close) {
        ctx.beginPath();
        ctx.moveTo(points[0], points[1]);
        for (let i = 2; i + 1 < points.length; i += 2)
            ctx.lineTo(points[i], points[i + 1]);
        if (close)
            ctx.closePath();
        ctx.stroke();
    }
    function line(ctx, points) {
        path(ctx, points, false);
    }
    function closedLine(ctx, points) {
        path(ctx, points, true);
    }
    function ring(ctx, x, y, r) {
        ctx.beginPath();
        ctx.arc(x, y, r, 0, 2 * Math.PI, false);
        ctx.stroke();
    }
    function dot(ctx, x, y, r) {
        ctx.beginPath();
        ctx.arc(x, y, r, 0, 2 * Math.PI, false);
        ctx.fill();
    }
    function arc(ctx, x, y, r, from, to) {
        ctx.beginPath();
        ctx.arc(x, y, r, from, to, false);
        ctx.stroke();
    }
    function upperHalf(ctx, x, y, r) {
        arc(ctx, x, y, r, Math.PI, 2 * Math.PI);
    }
    function lowerHalf(ctx, x, y, r) {
        arc(ctx, x, y, r, 0, Math.PI);
    }
    function box(ctx, x, y, w, h) {
        ctx.beginPath();
        ctx.rect(x, y, w, h);
        ctx.stroke();
    }
    function solidBox(ctx, x, y, w, h) {
        ctx.beginPath();
        ctx.rect(x, y, w, h);
        ctx.fill();
    }
    function solidPolygon(ctx, points) {
        ctx.beginPath();
        ctx.moveTo(points[0], points[1]);
        for (let i = 2; i + 1 < points.length; i += 2)
            ctx.lineTo(points[i], points[i + 1]);
        ctx.closePath();
        ctx.fill();
    }
    // Erases what lies beneath the shape that `shape` traces, then goes back to plain drawing.
    function cut(ctx, shape) {
        ctx.globalCompositeOperation = "destination-out";
        ctx.beginPath();
        shape();
        ctx.fill();
        ctx.globalCompositeOperation = "source-over";
    }
    function cutDot(ctx, x, y, r) {
        cut(ctx, function () {
            ctx.arc(x, y, r, 0, 2 * Math.PI, false);
        });
    }
    // A solid bust: the upper half of a circle closed by a straight foot.
    function solidBust(ctx, x, y, r) {
        ctx.beginPath();
        ctx.arc(x, y, r, Math.PI, 2 * Math.PI, false);
        ctx.lineTo(x + r, 21);
        ctx.lineTo(x - r, 21);
        ctx.closePath();
        ctx.fill();
    }
    function eye(ctx) {
        ctx.beginPath();
        ctx.moveTo(2, 12);
        ctx.bezierCurveTo(7, 5, 17, 5, 22, 12);
        ctx.bezierCurveTo(17, 19, 7, 19, 2, 12);
        ctx.stroke();
        ring(ctx, 12, 12, 3);
    }
    function bowLoop(ctx, x, y, c1x, c1y, c2x, c2y, px, py, c3x, c3y, c4x, c4y) {
        ctx.beginPath();
        ctx.moveTo(x, y);
        ctx.bezierCurveTo(c1x, c1y, c2x, c2y, px, py);
        ctx.bezierCurveTo(c3x, c3y, c4x, c4y, x, y);
        ctx.stroke();
    }
    function characters(ctx) {
        ring(ctx, 9, 8, 3);
        ring(ctx, 17, 9, 2.3);
        upperHalf(ctx, 9, 19, 6);
        upperHalf(ctx, 17, 19, 4);
    }
    function refresh(ctx) {
        arc(ctx, 12, 12, 8, -2.5, 2.2);
        line(ctx, [4, 5, 4, 11, 10, 11]);
    }

    readonly property var drawings: ({
            "adjust": function (ctx) {
                line(ctx, [12, 3, 12, 21, 9, 18, 12, 21, 15, 18]);
                line(ctx, [3, 12, 21, 12, 18, 9, 21, 12, 18, 15]);
            },
            "alert": function (ctx) {
                closedLine(ctx, [12, 3, 22, 20, 2, 20]);
                line(ctx, [12, 9, 12, 14]);
                dot(ctx, 12, 17.2, 0.9);
            },
            "bell": function (ctx) {
                ctx.beginPath();
                ctx.moveTo(5, 17);
                ctx.lineTo(7, 14);
                ctx.lineTo(7, 10);
                ctx.bezierCurveTo(7, 6, 9, 4, 12, 4);
                ctx.bezierCurveTo(15, 4, 17, 6, 17, 10);
                ctx.lineTo(17, 14);
                ctx.lineTo(19, 17);
                ctx.closePath();
                ctx.stroke();
                lowerHalf(ctx, 12, 18, 2);
            },
            "calendar": function (ctx) {
                box(ctx, 3, 5, 18, 16);
                line(ctx, [3, 10, 21, 10]);
                line(ctx, [8, 3, 8, 7]);
                line(ctx, [16, 3, 16, 7]);
            },
            "cart": function (ctx) {
                line(ctx, [2, 4, 5, 4, 8, 17, 20, 17]);
                solidPolygon(ctx, [7, 6, 23, 6, 20, 14, 9, 14]);
                dot(ctx, 10, 21, 1.6);
                dot(ctx, 19, 21, 1.6);
            },
            "characters": characters,
            "chat": function (ctx) {
                closedLine(ctx, [4, 4, 20, 4, 20, 16, 10, 16, 6, 20, 6, 16, 4, 16]);
            },
            "chat-filled": function (ctx) {
                dot(ctx, 12, 11, 10);
                solidPolygon(ctx, [4, 16, 2, 23, 11, 19]);
                cutDot(ctx, 7, 11, 1.2);
                cutDot(ctx, 12, 11, 1.2);
                cutDot(ctx, 17, 11, 1.2);
            },
            "check": function (ctx) {
                line(ctx, [5, 12, 10, 17, 20, 7]);
            },
            "chevron-down": function (ctx) {
                line(ctx, [6, 9, 12, 15, 18, 9]);
            },
            "chevron-left": function (ctx) {
                line(ctx, [15, 5, 8, 12, 15, 19]);
            },
            "chevron-right": function (ctx) {
                line(ctx, [9, 5, 16, 12, 9, 19]);
            },
            "close": function (ctx) {
                line(ctx, [5, 5, 19, 19]);
                line(ctx, [19, 5, 5, 19]);
            },
            "companions-filled": function (ctx) {
                dot(ctx, 9, 7, 3.5);
                solidBust(ctx, 9, 19, 6.5);
                dot(ctx, 17, 7.5, 3);
                ctx.beginPath();
                ctx.moveTo(16, 12);
                ctx.bezierCurveTo(22, 12, 23, 15, 23, 21);
                ctx.lineTo(17, 21);
                ctx.lineTo(17, 18);
                ctx.closePath();
                ctx.fill();
            },
            "expand": function (ctx) {
                line(ctx, [3, 9, 3, 3, 9, 3]);
                line(ctx, [15, 3, 21, 3, 21, 9]);
                line(ctx, [21, 15, 21, 21, 15, 21]);
                line(ctx, [9, 21, 3, 21, 3, 15]);
            },
            "external": function (ctx) {
                box(ctx, 4, 8, 12, 12);
                line(ctx, [11, 4, 20, 4, 20, 13]);
                line(ctx, [20, 4, 10, 14]);
            },
            "eye": eye,
            "eye-off": function (ctx) {
                eye(ctx);
                line(ctx, [4, 4, 20, 20]);
            },
            "gear-filled": function (ctx) {
                const points = [];
                for (let i = 0; i < 32; ++i) {
                    const r = (i % 4 === 0 || i % 4 === 1) ? 10 : 8;
                    const a = i * Math.PI / 16;
                    points.push(12 + r * Math.cos(a), 12 + r * Math.sin(a));
                }
                solidPolygon(ctx, points);
                cutDot(ctx, 12, 12, 4);
            },
            "gem": function (ctx) {
                closedLine(ctx, [7, 4, 17, 4, 21, 9, 12, 21, 3, 9, 7, 4]);
                line(ctx, [3, 9, 21, 9, 12, 21, 7, 4, 12, 9, 17, 4]);
            },
            "gift": function (ctx) {
                box(ctx, 4, 10, 16, 11);
                box(ctx, 3, 7, 18, 4);
                line(ctx, [12, 7, 12, 21]);
                bowLoop(ctx, 12, 7, 9, 7, 6, 6, 6, 4, 6, 2, 10, 3);
                bowLoop(ctx, 12, 7, 15, 7, 18, 6, 18, 4, 18, 2, 14, 3);
            },
            "gift-filled": function (ctx) {
                solidBox(ctx, 3, 8, 18, 4);
                solidBox(ctx, 4, 13, 16, 9);
                cut(ctx, function () {
                    ctx.rect(11, 8, 2, 14);
                });
                bowLoop(ctx, 12, 8, 7, 8, 4, 5, 6, 3, 8, 1, 11, 4);
                bowLoop(ctx, 12, 8, 17, 8, 20, 5, 18, 3, 16, 1, 13, 4);
            },
            "grid": function (ctx) {
                box(ctx, 4, 4, 6, 6);
                box(ctx, 14, 4, 6, 6);
                box(ctx, 4, 14, 6, 6);
                box(ctx, 14, 14, 6, 6);
            },
            "hanger": function (ctx) {
                arc(ctx, 12, 5, 2.5, Math.PI, 2.5 * Math.PI);
                line(ctx, [12, 7.5, 12, 10, 3, 17, 3, 19, 21, 19, 21, 17, 12, 10]);
            },
            "heart": function (ctx) {
                ctx.beginPath();
                ctx.moveTo(12, 20);
                ctx.bezierCurveTo(4, 15, 3, 10, 6, 7);
                ctx.bezierCurveTo(9, 4, 12, 7, 12, 9);
                ctx.bezierCurveTo(12, 7, 15, 4, 18, 7);
                ctx.bezierCurveTo(21, 10, 20, 15, 12, 20);
                ctx.stroke();
            },
            "home": function (ctx) {
                line(ctx, [3, 11, 12, 3, 21, 11]);
                line(ctx, [5, 10, 5, 21, 10, 21, 10, 15, 14, 15, 14, 21, 19, 21, 19, 10]);
            },
            "info": function (ctx) {
                ring(ctx, 12, 12, 9);
                line(ctx, [12, 11, 12, 16]);
                dot(ctx, 12, 8, 0.9);
            },
            "layout": function (ctx) {
                box(ctx, 3, 4, 18, 16);
                line(ctx, [9, 4, 9, 20]);
                line(ctx, [9, 11, 21, 11]);
            },
            "lock": function (ctx) {
                box(ctx, 5, 10, 14, 11);
                upperHalf(ctx, 12, 10, 5);
            },
            "login": function (ctx) {
                line(ctx, [13, 5, 20, 5, 20, 19, 13, 19]);
                line(ctx, [3, 12, 15, 12, 11, 8, 15, 12, 11, 16]);
            },
            "mail": function (ctx) {
                box(ctx, 3, 5, 18, 14);
                line(ctx, [3, 6, 12, 13, 21, 6]);
            },
            "mic": function (ctx) {
                box(ctx, 9, 3, 6, 11);
                lowerHalf(ctx, 12, 11, 7);
                line(ctx, [12, 18, 12, 22, 8, 22, 16, 22]);
            },
            "minus": function (ctx) {
                line(ctx, [5, 12, 19, 12]);
            },
            "palette": function (ctx) {
                ring(ctx, 12, 12, 9);
                dot(ctx, 8, 8, 1);
                dot(ctx, 13, 6.5, 1);
                dot(ctx, 17, 10, 1);
                dot(ctx, 9, 15, 1);
                ring(ctx, 15.5, 16, 3);
            },
            "play": function (ctx) {
                solidPolygon(ctx, [7, 4, 20, 12, 7, 20]);
            },
            "plus": function (ctx) {
                line(ctx, [5, 12, 19, 12]);
                line(ctx, [12, 5, 12, 19]);
            },
            "refresh": refresh,
            "save": function (ctx) {
                box(ctx, 4, 3, 16, 18);
                line(ctx, [8, 3, 8, 9, 16, 9, 16, 3]);
                box(ctx, 8, 14, 8, 7);
            },
            "screen": function (ctx) {
                box(ctx, 3, 4, 18, 14);
                line(ctx, [12, 18, 12, 22]);
                line(ctx, [8, 22, 16, 22]);
            },
            "send": function (ctx) {
                closedLine(ctx, [3, 4, 21, 12, 3, 20, 7, 12, 21, 12]);
            },
            "settings": function (ctx) {
                ring(ctx, 12, 12, 3.2);
                for (let i = 0; i < 8; ++i) {
                    const a = i * Math.PI / 4;
                    line(ctx, [12 + 5 * Math.cos(a), 12 + 5 * Math.sin(a), 12 + 8 * Math.cos(a), 12 + 8 * Math.sin(a)]);
                }
            },
            "shop": function (ctx) {
                box(ctx, 4, 8, 16, 12);
                upperHalf(ctx, 12, 8, 4);
            },
            "sparkles": function (ctx) {
                closedLine(ctx, [12, 2, 14, 9, 21, 12, 14, 15, 12, 22, 10, 15, 3, 12, 10, 9, 12, 2]);
                dot(ctx, 19, 5, 1.2);
                dot(ctx, 5, 19, 1);
            },
            "stop": function (ctx) {
                solidBox(ctx, 6, 6, 12, 12);
            },
            "trash": function (ctx) {
                box(ctx, 6, 7, 12, 14);
                line(ctx, [4, 7, 20, 7]);
                line(ctx, [9, 4, 15, 4, 17, 7]);
                line(ctx, [10, 11, 10, 17]);
                line(ctx, [14, 11, 14, 17]);
            },
            "user": function (ctx) {
                ring(ctx, 12, 8, 4);
                upperHalf(ctx, 12, 21, 8);
            },
            "user-filled": function (ctx) {
                dot(ctx, 12, 7, 3.5);
                solidBust(ctx, 12, 19, 6.5);
            },
            "user-plus": function (ctx) {
                ring(ctx, 9, 8, 3.5);
                upperHalf(ctx, 9, 20, 7);
                line(ctx, [18, 8, 18, 16]);
                line(ctx, [14, 12, 22, 12]);
            },
            "user-switch": function (ctx) {
                ring(ctx, 8, 7, 3);
                upperHalf(ctx, 8, 20, 6);
                line(ctx, [16, 5, 22, 5, 19, 2]);
                line(ctx, [22, 11, 16, 11, 19, 14]);
            },
            "volume": function (ctx) {
                closedLine(ctx, [4, 10, 8, 10, 13, 6, 13, 18, 8, 14, 4, 14]);
                arc(ctx, 13, 12, 5, -0.8, 0.8);
            },
            "wheel": function (ctx) {
                ring(ctx, 12, 12, 9);
                for (let i = 0; i < 7; ++i) {
                    const a = i * 2 * Math.PI / 7;
                    line(ctx, [12, 12, 12 + 8 * Math.sin(a), 12 - 8 * Math.cos(a)]);
                }
                ring(ctx, 12, 12, 2.2);
            }
        })
}
