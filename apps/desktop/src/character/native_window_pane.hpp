// A part of a Qt Quick scene that can be drawn in a native child window (QML type `NativeWindowPane`, module
// Nuvel.Native). Qt Quick's OpenGL renderer draws and presents its whole window for every frame, so an item
// that changes often (the character) makes the rest of the window be drawn again with it; in a child window
// of the item's window, its frames draw only the child's pixels.
//
// The pane's children are the children of its `contentItem`. While `active` is set and the pane's window is
// shown and exposed (not minimised), and the pane is opaque and unobstructed, the content item moves into a
// child window that covers the pane's place in the window (as much of it as lies inside), scaled as the pane
// is; otherwise it stays in the scene, filling the pane, and no child window shows. Without a compositor a
// child window hides what its parent draws under it: whatever should show through must be part of the
// content. Input inside the child window goes to the content's items.
//
// A pane with a `host` has no window of its own: while the host's content is in its child window and the
// pane lies inside that window, the pane's content goes there too, above the host's, so that the host's
// window draws both; it follows the host's window at once when the host moves, hides or leaves it (not in a
// queued step, which a press just after would come before, finding the content where the window lay). A
// pane with a `shape` (its outline: points in the pane's coordinates) gives its window that outline, so
// that what lies beside the outline shows the windows under it.
//
// The content stays in the scene while anything drawn above the pane would lie under the child window: a
// visible item of `obstacles`, or a visible child of `popupLayer` (the window's popups), that overlaps it.
// A pane that is `above` raises its child window over the other child windows when it shows it, else lowers
// it under them.
//
// While a press on the content is held (a button or a touch), the content stays in the window that took the
// press until it ends, so that a drag or a click that began there is not cut off by the content moving to
// another window; only the child window's place follows. A press that the X server gave the pane's window
// inside the child window's place (the child was not yet shown when it came) goes on to the child window.
// The child window's mouse events are read against its place as the pane last put it, from the screen's
// positions that come with them: the X server gives their positions in the window as it lay when they were
// made, which a move still on its way to the server leaves behind (a click just after a drag).
//
// The child window and its graphics (its context and surface) exist only while the pane is active: an
// inactive pane gives them back, and makes them again when it is active and wants them. The child window
// has no depth or stencil buffer: its content is drawn in the painter's order and may have no rotated clip.
//
// The pane follows its own and its ancestors' place, size, scale and opacity and the window's size; it
// moves the child window after those changes settle (a queued step), and says where the content is in
// `native`, where the pane lies in its window in `sceneRect`, and where the scene of the window that shows
// the content lies in the pane's window in `windowOffset` (a drag inside a window that moves with it adds
// this to its positions).
//
// Threading: GUI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QMetaObject>
#include <QPointF>
#include <QPointer>
#include <QQmlListProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QVariantList>
#include <vector>

class NativeWindowPane : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool native READ native NOTIFY nativeChanged)
  Q_PROPERTY(bool above READ above WRITE setAbove NOTIFY aboveChanged)
  Q_PROPERTY(NativeWindowPane* host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(QVariantList shape READ shape WRITE setShape NOTIFY shapeChanged)
  Q_PROPERTY(QList<QQuickItem*> obstacles READ obstacles WRITE setObstacles NOTIFY obstaclesChanged)
  Q_PROPERTY(QQuickItem* popupLayer READ popupLayer WRITE setPopupLayer NOTIFY popupLayerChanged)
  Q_PROPERTY(bool coveredByPopups READ coveredByPopups WRITE setCoveredByPopups NOTIFY coveredByPopupsChanged)
  Q_PROPERTY(QRectF sceneRect READ sceneRect NOTIFY sceneRectChanged)
  Q_PROPERTY(QPointF windowOffset READ windowOffset NOTIFY windowOffsetChanged)
  Q_PROPERTY(QQuickItem* contentItem READ contentItem CONSTANT)
  Q_PROPERTY(QQmlListProperty<QObject> contentData READ contentData CONSTANT)
  Q_CLASSINFO("DefaultProperty", "contentData")

 public:
  explicit NativeWindowPane(QQuickItem* parent = nullptr);
  ~NativeWindowPane() override;

  bool active() const { return active_; }
  void setActive(bool value);
  bool native() const { return native_; }
  bool above() const { return above_; }
  void setAbove(bool value);
  NativeWindowPane* host() const { return host_; }
  void setHost(NativeWindowPane* value);
  QVariantList shape() const { return shape_; }
  void setShape(const QVariantList& value);
  QList<QQuickItem*> obstacles() const { return obstacles_; }
  void setObstacles(const QList<QQuickItem*>& value);
  QQuickItem* popupLayer() const { return popupLayer_; }
  void setPopupLayer(QQuickItem* value);
  bool coveredByPopups() const { return coveredByPopups_; }
  void setCoveredByPopups(bool value);
  QRectF sceneRect() const { return sceneRect_; }
  QPointF windowOffset() const { return windowOffset_; }
  // Where the pointer was on the screen at the latest mouse event of a window that shows the content (while
  // that event is delivered, its own), and where the latest press on the content was. A drag inside the
  // native window reads these rather than its events' positions: those are given in the window as it lay
  // when the event was made, and the window moves with what is dragged, so on a busy machine the events
  // queued behind a move would be read against the new place; the screen's positions come with the events
  // from the X server, whatever the window's place and however late they are read.
  Q_INVOKABLE QPointF pointerPosition() const { return pointer_; }
  Q_INVOKABLE QPointF pressPosition() const { return press_; }
  QQuickItem* contentItem() const { return content_; }
  QQmlListProperty<QObject> contentData();

  // The window that shows the content while it is native: the pane's own child window or its host's.
  QQuickWindow* childWindow() const;

 signals:
  void activeChanged();
  void nativeChanged();
  void aboveChanged();
  void hostChanged();
  void shapeChanged();
  void obstaclesChanged();
  void popupLayerChanged();
  void coveredByPopupsChanged();
  void sceneRectChanged();
  void windowOffsetChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  // Where the content is shown.
  enum class Arrangement { scene, child, host };

  // Queues one place step after a change; several changes in a row make one step.
  void schedulePlace();
  void place();
  bool wantsNative() const;
  bool obstructed(const QRectF& inScene) const;
  Arrangement arrangement() const;
  // Follows the presses of the window that shows the content: whether one on the content is held.
  void followPress(const QObject* watched, const QEvent* event);
  // Passes on to the child window a mouse event that the pane's window took inside the child's place, and
  // the rest of that press's events; whether the event was passed on.
  bool forwardToChild(QEvent* event);
  // Reads a mouse event of the child window against the window's place as it was put; whether it was read
  // again so (and the event itself dropped).
  // The event sent to the child window again, at `inChild`; the original takes its acceptance.
  void resendToChild(QMouseEvent* mouse, QPointF inChild);
  bool readWhereChildIs(QEvent* event);
  void moveContentInScene();
  // The child window and its graphics given back.
  void releaseChild();
  void moveContentToChild(const QRect& inWindow, const QRectF& inScene);
  void moveContentToHost(const QRectF& inScene);
  void showContentIn(QQuickItem* parent, const QRectF& inScene, const QPointF& windowOrigin);
  void applyShape(const QRect& inWindow, const QRectF& inScene);
  void setNative(bool value);
  void setPlace(const QRectF& inScene, const QPointF& offset);
  void followAncestors();
  void followObstacles();
  // The popup layer in use: the one set, else the window's while the pane is covered by popups.
  QQuickItem* popups() const;
  void findWindowPopupLayer();
  void watchWindow(QQuickWindow* window);

  bool active_ = false;
  bool native_ = false;
  bool hosted_ = false;  // the content is in the host's window
  bool above_ = false;
  bool placeQueued_ = false;
  bool held_ = false;        // a press on the content is held
  bool forwarding_ = false;  // the pane's window's mouse events go on to the child window
  QPointF pointer_;
  QPointF press_;
  QQuickItem* content_ = nullptr;
  QPointer<NativeWindowPane> host_;
  QVariantList shape_;
  QList<QQuickItem*> obstacles_;
  QPointer<QQuickItem> popupLayer_;
  bool coveredByPopups_ = false;
  QPointer<QQuickItem> windowPopupLayer_;
  QRectF sceneRect_;
  QPointF windowOffset_;
  QPointer<QQuickWindow> child_;
  QRegion mask_;
  QPointer<QQuickWindow> watchedWindow_;
  std::vector<QMetaObject::Connection> ancestorConnections_;
  std::vector<QMetaObject::Connection> windowConnections_;
  std::vector<QMetaObject::Connection> obstacleConnections_;
  std::vector<QMetaObject::Connection> hostConnections_;
};
