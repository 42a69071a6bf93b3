#include "character/native_window_pane.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPolygonF>
#include <QQuickGraphicsConfiguration>
#include <QSurfaceFormat>
#include <QTimer>
#include <QWindow>
#include <cmath>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

[[maybe_unused]] constexpr int kSettledTrimDelayMs = 3000;

NativeWindowPane* paneOf(QQmlListProperty<QObject>* list) {
  return static_cast<NativeWindowPane*>(list->object);
}

void appendContent(QQmlListProperty<QObject>* list, QObject* object) {
  QQuickItem* content = paneOf(list)->contentItem();
  if (auto* item = qobject_cast<QQuickItem*>(object))
    item->setParentItem(content);
  else
    object->setParent(content);
}

qsizetype contentCount(QQmlListProperty<QObject>* list) {
  return paneOf(list)->contentItem()->childItems().size();
}

QObject* contentAt(QQmlListProperty<QObject>* list, qsizetype index) {
  return paneOf(list)->contentItem()->childItems().value(index);
}

void disconnectAll(std::vector<QMetaObject::Connection>& connections) {
  for (const auto& connection : connections) QObject::disconnect(connection);
  connections.clear();
}

}  // namespace

NativeWindowPane::NativeWindowPane(QQuickItem* parent) : QQuickItem(parent), content_(new QQuickItem(this)) {
  content_->setObjectName(QStringLiteral("nativeWindowPaneContent"));
  content_->setTransformOrigin(QQuickItem::TopLeft);
  content_->setSize(size());
  connect(this, &QQuickItem::widthChanged, this, &NativeWindowPane::schedulePlace);
  connect(this, &QQuickItem::heightChanged, this, &NativeWindowPane::schedulePlace);
  connect(this, &QQuickItem::visibleChanged, this, &NativeWindowPane::schedulePlace);
}

NativeWindowPane::~NativeWindowPane() {
  disconnectAll(ancestorConnections_);
  disconnectAll(windowConnections_);
  disconnectAll(obstacleConnections_);
  disconnectAll(hostConnections_);
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  // The content is ours, whichever window shows it; the child window goes with the pane.
  content_->setParentItem(this);
  delete child_.data();
}

NativeWindowPane::Arrangement NativeWindowPane::arrangement() const {
  if (!native_) return Arrangement::scene;
  return hosted_ ? Arrangement::host : Arrangement::child;
}

QQmlListProperty<QObject> NativeWindowPane::contentData() {
  return {this, nullptr, &appendContent, &contentCount, &contentAt, nullptr};
}

QQuickWindow* NativeWindowPane::childWindow() const {
  if (!native_) return nullptr;
  return hosted_ && host_ != nullptr ? host_->child_.data() : child_.data();
}

void NativeWindowPane::setActive(bool value) {
  if (value == active_) return;
  active_ = value;
  emit activeChanged();
  schedulePlace();
}

void NativeWindowPane::setAbove(bool value) {
  if (value == above_) return;
  above_ = value;
  emit aboveChanged();
  if (child_ != nullptr && child_->isVisible()) above_ ? child_->raise() : child_->lower();
}

void NativeWindowPane::setHost(NativeWindowPane* value) {
  if (value == host_ || value == this) return;
  disconnectAll(hostConnections_);
  host_ = value;
  if (value != nullptr) {
    // At once, not in a queued step: the host's window is moved or hidden on the screen as soon as the host
    // says so, and a press read before a queued step would find the content where that window lay before.
    for (auto signal : {&NativeWindowPane::nativeChanged, &NativeWindowPane::sceneRectChanged,
                        &NativeWindowPane::windowOffsetChanged})
      hostConnections_.push_back(connect(value, signal, this, &NativeWindowPane::place));
  }
  emit hostChanged();
  schedulePlace();
}

void NativeWindowPane::setShape(const QVariantList& value) {
  if (value == shape_) return;
  shape_ = value;
  emit shapeChanged();
  schedulePlace();
}

void NativeWindowPane::setObstacles(const QList<QQuickItem*>& value) {
  if (value == obstacles_) return;
  obstacles_ = value;
  emit obstaclesChanged();
  followObstacles();
  schedulePlace();
}

void NativeWindowPane::setPopupLayer(QQuickItem* value) {
  if (value == popupLayer_) return;
  popupLayer_ = value;
  emit popupLayerChanged();
  followObstacles();
  schedulePlace();
}

void NativeWindowPane::setCoveredByPopups(bool value) {
  if (value == coveredByPopups_) return;
  coveredByPopups_ = value;
  emit coveredByPopupsChanged();
  followObstacles();
  schedulePlace();
}

QQuickItem* NativeWindowPane::popups() const {
  if (popupLayer_ != nullptr) return popupLayer_;
  return coveredByPopups_ ? windowPopupLayer_.data() : nullptr;
}

// Qt Quick Controls put every open popup into one layer item of the window's content item, made with the
// first popup; it is known by its class.
void NativeWindowPane::findWindowPopupLayer() {
  QQuickItem* found = nullptr;
  if (watchedWindow_ != nullptr) {
    for (QQuickItem* item : watchedWindow_->contentItem()->childItems()) {
      if (item->inherits("QQuickOverlay")) found = item;
    }
  }
  if (found == windowPopupLayer_) return;
  windowPopupLayer_ = found;
  followObstacles();
  schedulePlace();
}

void NativeWindowPane::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange) {
    watchWindow(value.window);
    followAncestors();
    schedulePlace();
  } else if (change == ItemParentHasChanged) {
    followAncestors();
    schedulePlace();
  }
}

bool NativeWindowPane::eventFilter(QObject* watched, QEvent* event) {
  // A window is exposed (or no longer) some time after it was shown, restored or minimised, and only its
  // expose event says so.
  if (watched == watchedWindow_ && event->type() == QEvent::Expose) schedulePlace();
  if (watched == watchedWindow_ && forwardToChild(event)) return true;
  if (watched == child_ && child_ != nullptr && readWhereChildIs(event)) return true;
  followPress(watched, event);
  return QQuickItem::eventFilter(watched, event);
}

void NativeWindowPane::followPress(const QObject* watched, const QEvent* event) {
  const QEvent::Type type = event->type();
  const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
                     type == QEvent::MouseMove || type == QEvent::MouseButtonRelease;
  if (mouse && watched == content_->window()) {
    pointer_ = static_cast<const QMouseEvent*>(event)->globalPosition();
    if (type == QEvent::MouseButtonPress) press_ = pointer_;
  }
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin: {
      if (held_ || watched != content_->window()) return;
      for (const QEventPoint& point : static_cast<const QPointerEvent*>(event)->points()) {
        if (content_->contains(content_->mapFromScene(point.scenePosition()))) held_ = true;
      }
      return;
    }
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
      // A move with no button held ends a press whose release went elsewhere (the window was hidden).
      if (!held_ || static_cast<const QMouseEvent*>(event)->buttons() != Qt::NoButton) return;
      break;
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
      if (!held_) return;
      break;
    default:
      return;
  }
  held_ = false;
  schedulePlace();
}

// The X server gives a press to the window that shows under the pointer when it comes: the pane's window,
// when the child window was shown after the press but before the program read it. The rest of that press
// goes to the same window.
bool NativeWindowPane::forwardToChild(QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove &&
      type != QEvent::MouseButtonRelease)
    return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (!forwarding_ && type == QEvent::MouseButtonPress && arrangement() == Arrangement::child &&
      child_ != nullptr && child_->isVisible()) {
    const QPoint inChild = mouse->position().toPoint() - child_->position();
    forwarding_ =
        QRect(QPoint(0, 0), child_->size()).contains(inChild) && (mask_.isEmpty() || mask_.contains(inChild));
  }
  if (!forwarding_) return false;
  if (type == QEvent::MouseButtonRelease && mouse->buttons() == Qt::NoButton) forwarding_ = false;
  if (child_ == nullptr) {
    forwarding_ = false;
    return false;
  }
  const QPointF inChild = mouse->position() - QPointF(child_->position());
  resendToChild(mouse, inChild);
  return true;
}

void NativeWindowPane::resendToChild(QMouseEvent* mouse, QPointF inChild) {
  QMouseEvent passed(mouse->type(), inChild, inChild, mouse->globalPosition(), mouse->button(),
                     mouse->buttons(), mouse->modifiers(), mouse->pointingDevice());
  passed.setTimestamp(mouse->timestamp());
  QCoreApplication::sendEvent(child_.data(), &passed);
  mouse->setAccepted(passed.isAccepted());
}

// The X server gives a mouse event's position in the child window as the window lay when the event was made;
// the content is laid out for where the window was last put, which the server may not have done yet (a move
// of the window queued behind the event). The screen's position that comes with the event is right either
// way: the event is read again against the window's place as it was put.
bool NativeWindowPane::readWhereChildIs(QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove &&
       type != QEvent::MouseButtonRelease) ||
      arrangement() != Arrangement::child || window() == nullptr)
    return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QPointF inChild =
      mouse->globalPosition() - QPointF(window()->mapToGlobal(QPoint(0, 0))) - windowOffset_;
  const QPointF off = inChild - mouse->position();
  if (std::abs(off.x()) < 0.5 && std::abs(off.y()) < 0.5) return false;
  resendToChild(mouse, inChild);
  return true;
}

void NativeWindowPane::watchWindow(QQuickWindow* window) {
  disconnectAll(windowConnections_);
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  watchedWindow_ = window;
  if (window == nullptr) {
    findWindowPopupLayer();
    return;
  }
  window->installEventFilter(this);
  // Queued: the layer joins the content item from its base class's constructor, before it is known as one.
  windowConnections_.push_back(connect(window->contentItem(), &QQuickItem::childrenChanged, this,
                                       &NativeWindowPane::findWindowPopupLayer, Qt::QueuedConnection));
  findWindowPopupLayer();
  for (auto signal : {&QWindow::widthChanged, &QWindow::heightChanged})
    windowConnections_.push_back(connect(window, signal, this, &NativeWindowPane::schedulePlace));
  windowConnections_.push_back(
      connect(window, &QWindow::visibilityChanged, this, &NativeWindowPane::schedulePlace));
  windowConnections_.push_back(
      connect(window, &QWindow::windowStateChanged, this, &NativeWindowPane::schedulePlace));
}

// The pane's place in the window changes with any ancestor's place, size or scale, its look with their
// opacity; Qt Quick says so only through each ancestor's own signals.
void NativeWindowPane::followAncestors() {
  disconnectAll(ancestorConnections_);
  for (QQuickItem* item = this; item != nullptr; item = item->parentItem()) {
    for (auto signal :
         {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged, &QQuickItem::heightChanged,
          &QQuickItem::scaleChanged, &QQuickItem::rotationChanged, &QQuickItem::opacityChanged})
      ancestorConnections_.push_back(connect(item, signal, this, &NativeWindowPane::schedulePlace));
    if (item != this) {
      ancestorConnections_.push_back(connect(item, &QQuickItem::parentChanged, this, [this] {
        followAncestors();
        schedulePlace();
      }));
    }
  }
}

// An obstacle or popup that shows, hides, moves or resizes may start or stop overlapping the pane.
void NativeWindowPane::followObstacles() {
  disconnectAll(obstacleConnections_);
  QList<QQuickItem*> watched = obstacles_;
  if (QQuickItem* layer = popups()) {
    watched += layer->childItems();
    obstacleConnections_.push_back(connect(layer, &QQuickItem::childrenChanged, this, [this] {
      followObstacles();
      schedulePlace();
    }));
  }
  for (QQuickItem* item : watched) {
    if (item == nullptr) continue;
    for (auto signal : {&QQuickItem::visibleChanged, &QQuickItem::opacityChanged, &QQuickItem::xChanged,
                        &QQuickItem::yChanged, &QQuickItem::widthChanged, &QQuickItem::heightChanged})
      obstacleConnections_.push_back(connect(item, signal, this, &NativeWindowPane::schedulePlace));
  }
}

void NativeWindowPane::schedulePlace() {
  if (placeQueued_) return;
  placeQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        placeQueued_ = false;
        place();
      },
      Qt::QueuedConnection);
}

bool NativeWindowPane::wantsNative() const {
  const QQuickWindow* shown = window();
  if (!active_ || !isVisible() || width() < 1 || height() < 1 || shown == nullptr || !shown->isVisible() ||
      !shown->isExposed() || (shown->windowStates() & Qt::WindowMinimized) != 0)
    return false;
  // The child window draws the content opaque: a pane fading in or out stays in the scene.
  for (const QQuickItem* item = this; item != nullptr; item = item->parentItem()) {
    if (item->opacity() < 1) return false;
  }
  return true;
}

bool NativeWindowPane::obstructed(const QRectF& inScene) const {
  QList<QQuickItem*> above = obstacles_;
  if (const QQuickItem* layer = popups()) above += layer->childItems();
  for (const QQuickItem* item : above) {
    if (item == nullptr || !item->isVisible() || item->opacity() <= 0 || item->window() != window()) continue;
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).normalized();
    if (rect.intersects(inScene)) return true;
  }
  return false;
}

void NativeWindowPane::place() {
  const QRectF inScene = mapRectToScene(QRectF(0, 0, width(), height())).normalized();
  const QRect inWindow =
      window() != nullptr
          ? inScene.toAlignedRect().intersected(QRect(0, 0, window()->width(), window()->height()))
          : QRect();
  const QQuickWindow* hostWindow = host_ != nullptr ? host_->child_.data() : nullptr;
  const bool hostShows = hostWindow != nullptr && host_->native_ && !host_->hosted_;
  const bool childCan = host_ == nullptr && !inWindow.isEmpty() && window() != nullptr;
  Arrangement target = Arrangement::scene;
  if (wantsNative() && !inWindow.isEmpty() && !obstructed(QRectF(inWindow))) {
    if (host_ == nullptr)
      target = Arrangement::child;
    else if (hostShows && hostWindow->geometry().contains(inWindow))
      target = Arrangement::host;
  }
  // A held press keeps the content where it is while that window can still show it.
  if (held_ && target != arrangement()) {
    const Arrangement now = arrangement();
    if (now == Arrangement::scene || (now == Arrangement::child && childCan) ||
        (now == Arrangement::host && hostShows))
      target = now;
  }
  switch (target) {
    case Arrangement::host:
      moveContentToHost(inScene);
      setPlace(inScene, host_->windowOffset());
      return;
    case Arrangement::child:
      moveContentToChild(inWindow, inScene);
      setPlace(inScene, QPointF(inWindow.topLeft()));
      return;
    case Arrangement::scene:
      break;
  }
  moveContentInScene();
  if (!active_) releaseChild();
  setPlace(inScene, QPointF());
}

void NativeWindowPane::setPlace(const QRectF& inScene, const QPointF& offset) {
  if (inScene != sceneRect_) {
    sceneRect_ = inScene;
    emit sceneRectChanged();
  }
  if (offset != windowOffset_) {
    windowOffset_ = offset;
    emit windowOffsetChanged();
  }
}

void NativeWindowPane::setNative(bool value) {
  if (value == native_) return;
  native_ = value;
  emit nativeChanged();
}

void NativeWindowPane::showContentIn(QQuickItem* parent, const QRectF& inScene, const QPointF& windowOrigin) {
  content_->setParentItem(parent);
  content_->setSize(size());
  content_->setScale(width() > 0 ? inScene.width() / width() : 1.0);
  content_->setPosition(inScene.topLeft() - windowOrigin);
}

void NativeWindowPane::moveContentInScene() {
  if (child_ != nullptr) child_->hide();
  content_->setParentItem(this);
  content_->setPosition(QPointF(0, 0));
  content_->setScale(1);
  content_->setSize(size());
  content_->setZ(0);
  hosted_ = false;
  setNative(false);
}

void NativeWindowPane::releaseChild() {
  if (child_ == nullptr) return;
  forwarding_ = false;
  child_->hide();
#if defined(__GLIBC__)
  // Much of what the window's graphics took is on the heap, which keeps the freed pages unless asked.
  connect(child_, &QObject::destroyed, [] { malloc_trim(0); });
#endif
  // Later: the window may be delivering the event that led here.
  child_->deleteLater();
  child_ = nullptr;
  mask_ = QRegion();
}

void NativeWindowPane::moveContentToHost(const QRectF& inScene) {
  releaseChild();
  // The presses on the content come to the host's window.
  host_->child_->installEventFilter(this);
  showContentIn(host_->child_->contentItem(), inScene, host_->windowOffset());
  // Over the host's own content, which its window shows too.
  content_->setZ(1);
  hosted_ = true;
  setNative(true);
}

void NativeWindowPane::moveContentToChild(const QRect& inWindow, const QRectF& inScene) {
  if (child_ != nullptr && child_->parent() != window()) releaseChild();
  if (child_ == nullptr) {
    // A child of the pane's window: the X server clips it to its parent and moves it with it.
    child_ = new QQuickWindow;
    child_->setObjectName(QStringLiteral("nativeWindowPaneWindow"));
    // Named after the pane, for those who look at the window tree.
    child_->setTitle(objectName());
    child_->setColor(Qt::black);
    child_->setParent(window());
    child_->installEventFilter(this);
    // Drawn in the painter's order, with no depth or stencil buffer beside the window's pixels (a software
    // renderer keeps them in the program's own memory): a pane's content has no rotated clip, the one thing
    // Qt Quick needs a stencil buffer for.
    QSurfaceFormat format = child_->requestedFormat();
    format.setDepthBufferSize(0);
    format.setStencilBufferSize(0);
    child_->setFormat(format);
    // A new configuration rather than a changed copy of the window's: Qt 6.4 leaks a detached copy.
    QQuickGraphicsConfiguration graphics;
    graphics.setDepthBufferFor2D(false);
    child_->setGraphicsConfiguration(graphics);
    mask_ = QRegion();
#if defined(__GLIBC__)
    // The content's frames in the pane's window before and the new window's first ones free much on the
    // heap, which keeps the freed pages unless asked: asked once those frames are done.
    QTimer::singleShot(kSettledTrimDelayMs, child_, [] { malloc_trim(0); });
#endif
  }
  showContentIn(child_->contentItem(), inScene, QPointF(inWindow.topLeft()));
  content_->setZ(0);
  if (child_->geometry() != inWindow) child_->setGeometry(inWindow);
  applyShape(inWindow, inScene);
  if (!child_->isVisible()) {
    child_->show();
    above_ ? child_->raise() : child_->lower();
  }
  hosted_ = false;
  setNative(true);
}

void NativeWindowPane::applyShape(const QRect& inWindow, const QRectF& inScene) {
  QRegion mask;
  if (!shape_.isEmpty()) {
    const double scale = width() > 0 ? inScene.width() / width() : 1.0;
    QPolygonF outline;
    for (const QVariant& point : shape_)
      outline << inScene.topLeft() + point.toPointF() * scale - QPointF(inWindow.topLeft());
    mask = QRegion(outline.toPolygon());
  }
  if (mask == mask_) return;
  mask_ = mask;
  child_->setMask(mask);
}
