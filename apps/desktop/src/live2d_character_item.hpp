// The Qt Quick item that will draw the character (module Nuvel.Native). For now it is a plain item: the
// renderer it drives is not part of the program yet, so it draws nothing and has no properties of its own.
// GUI thread only, like every Qt Quick item.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QQuickItem>

class Live2DCharacterItem : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit Live2DCharacterItem(QQuickItem* parent = nullptr);
  ~Live2DCharacterItem() override;
};
