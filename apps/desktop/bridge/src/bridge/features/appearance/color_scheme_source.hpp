// Where the QML theme finds the application's colour scheme, which Qt 6.4 does not offer (its style hints
// learn it in 6.5): the shell's colour-scheme hints, an object with a read and write property `colorScheme`
// (0 no preference, 1 light, 2 dark, Qt's values) that follows the system while none is asked for. The shell
// installs them at start-up, before the first document loads; an engine without them (a test of the types)
// has no scheme, which the theme reads as no preference.
//
// ColorSchemeSource is the QML singleton of module Nuvel.Desktop, one per engine, all showing the one
// installed object, which they do not own. GUI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>

class QJSEngine;
class QQmlEngine;

namespace nuvel::desktop::appearance {

class ColorSchemeSource : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QObject* hints READ hints NOTIFY hintsChanged)

 public:
  explicit ColorSchemeSource(QObject* parent = nullptr);

  QObject* hints() const;

  // The hints every engine's singleton shows from now on; null takes them away. They must outlive the
  // engines, or be taken away first.
  static void install(QObject* hints);

 signals:
  void hintsChanged();
};

}  // namespace nuvel::desktop::appearance
