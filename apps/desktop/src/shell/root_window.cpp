/*
 * Reads the QML root through Qt's meta-object system, by property name, into plain values for the
 * shell. The flag and rectangle readers check the exact type held before converting, so a mistyped
 * property gives the fallback and not a converted value. The list and object readers first unwrap
 * a QJSValue, the form in which script values can arrive.
 */
#include "shell/root_window.hpp"

#include <QJSValue>
#include <QMetaObject>
#include <QRect>
#include <QVariant>

namespace nuvel::desktop::shell {
namespace {

std::optional<QRectF> as_rect(const QVariant& value) {
  const QMetaType type = value.metaType();
  if (type == QMetaType::fromType<QRectF>() || type == QMetaType::fromType<QRect>()) return value.toRectF();
  return std::nullopt;
}

}  // namespace

QObject* rootObject(const QQmlApplicationEngine& engine) {
  const QList<QObject*> roots = engine.rootObjects();
  return roots.isEmpty() ? nullptr : roots.constFirst();
}

bool invokeRootMethod(const QQmlApplicationEngine& engine, const char* method) {
  QObject* root = rootObject(engine);
  return root != nullptr && QMetaObject::invokeMethod(root, method, Qt::AutoConnection);
}

bool rootFlag(const QObject& root, const char* property) {
  const QVariant value = root.property(property);
  // The type check matters because toBool() alone would turn the number 1 into true; here it reads
  // as false.
  return value.metaType() == QMetaType::fromType<bool>() && value.toBool();
}

std::optional<QRectF> rootRect(const QObject& root, const char* property) {
  return as_rect(root.property(property));
}

QList<QRectF> rootRects(const QObject& root, const char* property) {
  const QVariant value = root.property(property);
  QVariantList entries;
  // A JavaScript array held by a var property arrives as a QJSValue.
  if (value.metaType() == QMetaType::fromType<QJSValue>()) {
    const QJSValue script = value.value<QJSValue>();
    if (script.isArray()) entries = script.toVariant().toList();
  } else if (value.metaType() == QMetaType::fromType<QVariantList>()) {
    entries = value.toList();
  }
  QList<QRectF> rects;
  rects.reserve(entries.size());
  // A bad entry keeps its place, so the result's indexes match the source: [rect, 5] gives two
  // rectangles, the second empty.
  for (const QVariant& entry : entries) rects.append(as_rect(entry).value_or(QRectF()));
  return rects;
}

QObject* rootObjectProperty(const QObject& root, const char* property) {
  const QVariant value = root.property(property);
  // toQObject() gives null when the script value wraps no QObject.
  if (value.metaType() == QMetaType::fromType<QJSValue>()) return value.value<QJSValue>().toQObject();
  return value.value<QObject*>();
}

}  // namespace nuvel::desktop::shell
