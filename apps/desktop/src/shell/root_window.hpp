// What the shell does to the QML root window by name: the root is the engine's first root object (an
// `AppWindow`), and the shell calls its QML functions with no arguments and reads its properties.
//
// Threading: GUI thread only, like every QML object.
#pragma once

#include <QList>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QRectF>
#include <optional>

namespace nuvel::desktop::shell {

// The engine's first root object, or null when it has none.
QObject* rootObject(const QQmlApplicationEngine& engine);

// Calls the root's QML function `method` with no arguments on the calling (GUI) thread. False when there is
// no root object or the call failed (no such function); callers that do not care ignore the outcome.
bool invokeRootMethod(const QQmlApplicationEngine& engine, const char* method);

// A root property read as a bool: false when it is missing or not a bool.
bool rootFlag(const QObject& root, const char* property);
// A root property read as a rectangle: nullopt when it is missing or not a rectangle.
std::optional<QRectF> rootRect(const QObject& root, const char* property);
// A root property read as a list of rectangles (a JavaScript array held by a var property, or a list): empty
// when it is missing or no list; an entry that is no rectangle reads as an empty rectangle.
QList<QRectF> rootRects(const QObject& root, const char* property);
// A root property read as an object: null when it is missing or holds no object.
QObject* rootObjectProperty(const QObject& root, const char* property);

}  // namespace nuvel::desktop::shell
