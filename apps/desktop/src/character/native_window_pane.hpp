// A part of a Qt Quick scene that can be drawn in a native child window of its own (QML type
// `NativeWindowPane`, module Nuvel.Native). Qt Quick's OpenGL renderer draws and presents its whole window
// for every frame, so an item that changes often (the character) makes the rest of the window be drawn again
// with it; in a child window of the item's window, its frames draw only the child's pixels.
//
// The pane's children are the children of its `contentItem`. While `active` is set and the pane's window is
// shown and exposed, the content item moves into a child window that covers the pane's place in the window
// (as much of it as lies inside), scaled as the pane is; otherwise it stays in the scene, filling the pane,
// and no child window is shown. Without a compositor a child window hides what its parent draws under it:
// whatever should show through must be part of the content. Input inside the child window goes to the
// content's items.
//
// The pane follows its own and its ancestors' place, size and scale and the window's size; it moves the
// child window after those changes settle (a queued step), and says where the content is in `native`.
//
// Threading: GUI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QMetaObject>
#include <QPointer>
#include <QQmlListProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <vector>

class NativeWindowPane : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool native READ native NOTIFY nativeChanged)
  Q_PROPERTY(QQuickItem* contentItem READ contentItem CONSTANT)
  Q_PROPERTY(QQmlListProperty<QObject> contentData READ contentData CONSTANT)
  Q_CLASSINFO("DefaultProperty", "contentData")

 public:
  explicit NativeWindowPane(QQuickItem* parent = nullptr);
  ~NativeWindowPane() override;

  bool active() const { return active_; }
  void setActive(bool value);
  bool native() const { return native_; }
  QQuickItem* contentItem() const { return content_; }
  QQmlListProperty<QObject> contentData();

  // The child window while the content is in it (for tests and diagnostics).
  QQuickWindow* childWindow() const { return native_ ? child_.data() : nullptr; }

 signals:
  void activeChanged();
  void nativeChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  // Queues one place step after a change; several changes in a row make one step.
  void schedulePlace();
  void place();
  bool wantsNative() const;
  void moveContentInScene();
  void moveContentToChild(const QRect& inWindow, const QRectF& inScene);
  void followAncestors();
  void watchWindow(QQuickWindow* window);

  bool active_ = false;
  bool native_ = false;
  bool placeQueued_ = false;
  QQuickItem* content_ = nullptr;
  QPointer<QQuickWindow> child_;
  QPointer<QQuickWindow> watchedWindow_;
  std::vector<QMetaObject::Connection> ancestorConnections_;
  std::vector<QMetaObject::Connection> windowConnections_;
};
