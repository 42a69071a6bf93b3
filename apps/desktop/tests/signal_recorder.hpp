// Records, in order, every signal that a set of QObjects emits, as "<class>.<signal>", so that a test can
// pin the order in which QML sees a controller's changes.
#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QStringList>
#include <vector>

namespace nuvel::desktop::testing {

class SignalRecorder : public QObject {
  Q_OBJECT

 public:
  // Listens to every signal of `object` declared by its own class.
  void watch(QObject* object) {
    const QMetaObject* meta = object->metaObject();
    const QMetaMethod record = metaObject()->method(metaObject()->indexOfSlot("record()"));
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      const QMetaMethod method = meta->method(i);
      if (method.methodType() == QMetaMethod::Signal) connect(object, method, this, record);
    }
  }
  QStringList take() {
    QStringList taken = seen;
    seen.clear();
    return taken;
  }

  QStringList seen;

 public slots:
  void record() {
    const QMetaMethod signal = sender()->metaObject()->method(senderSignalIndex());
    seen << QString::fromLatin1(sender()->metaObject()->className()).section(QStringLiteral("::"), -1) +
                QStringLiteral(".") + QString::fromLatin1(signal.name());
  }
};

}  // namespace nuvel::desktop::testing
