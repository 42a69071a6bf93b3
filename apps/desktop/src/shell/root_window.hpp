// What the shell does to the QML root window by name: the root is the engine's first root object (an
// `AppWindow`), and the shell calls its QML functions with no arguments and reads its properties.
//
// Threading: GUI thread only, like every QML object.
#pragma once

#include <QObject>
#include <QQmlApplicationEngine>

namespace nuvel::desktop::shell {

// The engine's first root object, or null when it has none.
QObject* rootObject(const QQmlApplicationEngine& engine);

// Calls the root's QML function `method` with no arguments on the calling (GUI) thread. False when there is
// no root object or the call failed (no such function); callers that do not care ignore the outcome.
bool invokeRootMethod(const QQmlApplicationEngine& engine, const char* method);

// A root property read as a bool: false when it is missing or not a bool.
bool rootFlag(const QObject& root, const char* property);

}  // namespace nuvel::desktop::shell
