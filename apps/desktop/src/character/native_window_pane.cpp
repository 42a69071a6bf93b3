#include "character/native_window_pane.hpp"

#include <QEvent>
#include <QWindow>
#include <cmath>

namespace {

NativeWindowPane* paneOf(QQmlListProperty<QObject>* list) { return static_cast<NativeWindowPane*>(list->object); }

void appendContent(QQmlListProperty<QObject>* list, QObject* object) {
  QQuickItem* content = paneOf(list)->contentItem();
  if (auto* item = qobject_cast<QQuickItem*>(object))
    item->setParentItem(content);
  else
    object->setParent(content);
}

qsizetype contentCount(QQmlListProperty<QObject>* list) { return paneOf(list)->contentItem()->children().size(); }

QObject* contentAt(QQmlListProperty<QObject>* list, qsizetype index) {
  return paneOf(list)->contentItem()->children().value(index);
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
  for (const auto& connection : ancestorConnections_) disconnect(connection);
  for (const auto& connection : windowConnections_) disconnect(connection);
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  // The content is ours, whichever window shows it; the child window goes with the pane.
  content_->setParentItem(this);
  delete child_.data();
}

QQmlListProperty<QObject> NativeWindowPane::contentData() {
  return {this, nullptr, &appendContent, &contentCount, &contentAt, nullptr};
}

void NativeWindowPane::setActive(bool value) {
  if (value == active_) return;
  active_ = value;
  emit activeChanged();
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
  return QQuickItem::eventFilter(watched, event);
}

void NativeWindowPane::watchWindow(QQuickWindow* window) {
  for (const auto& connection : windowConnections_) disconnect(connection);
  windowConnections_.clear();
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  watchedWindow_ = window;
  if (window == nullptr) return;
  window->installEventFilter(this);
  for (auto signal : {&QWindow::widthChanged, &QWindow::heightChanged})
    windowConnections_.push_back(connect(window, signal, this, &NativeWindowPane::schedulePlace));
  windowConnections_.push_back(
      connect(window, &QWindow::visibilityChanged, this, &NativeWindowPane::schedulePlace));
  windowConnections_.push_back(
      connect(window, &QWindow::windowStateChanged, this, &NativeWindowPane::schedulePlace));
}

// The pane's place in the window changes with any ancestor's place, size or scale; Qt Quick says so only
// through each ancestor's own signals.
void NativeWindowPane::followAncestors() {
  for (const auto& connection : ancestorConnections_) disconnect(connection);
  ancestorConnections_.clear();
  for (QQuickItem* item = this; item != nullptr; item = item->parentItem()) {
    for (auto signal : {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged,
                        &QQuickItem::heightChanged, &QQuickItem::scaleChanged, &QQuickItem::rotationChanged})
      ancestorConnections_.push_back(connect(item, signal, this, &NativeWindowPane::schedulePlace));
    if (item != this) {
      ancestorConnections_.push_back(connect(item, &QQuickItem::parentChanged, this, [this] {
        followAncestors();
        schedulePlace();
      }));
    }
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
  return active_ && isVisible() && width() >= 1 && height() >= 1 && shown != nullptr && shown->isVisible() &&
         shown->isExposed() && (shown->windowStates() & Qt::WindowMinimized) == 0;
}

void NativeWindowPane::place() {
  if (!wantsNative()) {
    moveContentInScene();
    return;
  }
  const QRectF inScene = mapRectToScene(QRectF(0, 0, width(), height())).normalized();
  const QRect inWindow = inScene.toAlignedRect().intersected(QRect(0, 0, window()->width(), window()->height()));
  if (inWindow.isEmpty()) {
    moveContentInScene();
    return;
  }
  moveContentToChild(inWindow, inScene);
}

void NativeWindowPane::moveContentInScene() {
  if (child_ != nullptr) child_->hide();
  content_->setParentItem(this);
  content_->setPosition(QPointF(0, 0));
  content_->setScale(1);
  content_->setSize(size());
  if (!native_) return;
  native_ = false;
  emit nativeChanged();
}

void NativeWindowPane::moveContentToChild(const QRect& inWindow, const QRectF& inScene) {
  if (child_ != nullptr && child_->parent() != window()) delete child_.data();
  if (child_ == nullptr) {
    // A child of the pane's window: the X server clips it to its parent and moves it with it.
    child_ = new QQuickWindow;
    child_->setObjectName(QStringLiteral("nativeWindowPaneWindow"));
    child_->setColor(Qt::black);
    child_->setParent(window());
  }
  content_->setParentItem(child_->contentItem());
  const double scale = width() > 0 ? inScene.width() / width() : 1.0;
  content_->setSize(size());
  content_->setScale(scale);
  content_->setPosition(inScene.topLeft() - QPointF(inWindow.topLeft()));
  if (child_->geometry() != inWindow) child_->setGeometry(inWindow);
  if (!child_->isVisible()) child_->show();
  if (native_) return;
  native_ = true;
  emit nativeChanged();
}
