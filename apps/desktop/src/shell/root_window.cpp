#include "shell/root_window.hpp"

#include <QMetaObject>
#include <QVariant>

namespace nuvel::desktop::shell {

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
  return value.metaType() == QMetaType::fromType<bool>() && value.toBool();
}

}  // namespace nuvel::desktop::shell
