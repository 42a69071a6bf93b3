#include "shell/overlay_input_filter.hpp"

#include <xcb/xcb.h>

#include <QMetaMethod>
#include <QQuickItem>
#include <QTimer>
#include <concepts>

#include "character/live2d_character_item.hpp"
#include "shell/overlay_hit_test.hpp"
#include "shell/root_window.hpp"

namespace nuvel::desktop::shell {
namespace {

// The character item answers pixel-exactly once its renderer gives it an alpha mask; an item type without
// the two queries is always tested by its rectangle.
template <typename Item>
concept ItemWithAlphaMask = requires(Item& item, QPointF point) {
  { item.hasAlphaMask() } -> std::convertible_to<bool>;
  { item.containsOpaquePoint(point) } -> std::convertible_to<bool>;
};

template <typename Item>
class ItemMask final : public CharacterMask {
 public:
  explicit ItemMask(Item* item) : item_(item) {}
  bool hasAlphaMask() const override {
    if constexpr (ItemWithAlphaMask<Item>) {
      return item_->hasAlphaMask();
    } else {
      return false;
    }
  }
  bool containsOpaqueScenePoint(QPointF scene_point) const override {
    if constexpr (ItemWithAlphaMask<Item>) {
      return item_->containsOpaquePoint(item_->mapFromScene(scene_point));
    } else {
      return false;
    }
  }

 private:
  Item* item_;
};

}  // namespace

OverlayInputFilter::OverlayInputFilter(QWindow* window, WindowInputPort& port)
    : window_(window), port_(port), timer_(new QTimer(this)) {
  timer_->setInterval(kOverlayPollIntervalMs);
  timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer_, &QTimer::timeout, this, [this] { updateClickThrough(); });
  const QMetaObject* root = window != nullptr ? window->metaObject() : nullptr;
  const int mode = root != nullptr ? root->indexOfProperty("overlayMode") : -1;
  const QMetaMethod changed = mode >= 0 ? root->property(mode).notifySignal() : QMetaMethod();
  follows_mode_ = changed.isValid() &&
                  QObject::connect(window, changed, this,
                                   staticMetaObject.method(staticMetaObject.indexOfSlot("followMode()")));
  if (!follows_mode_) timer_->start();
  QTimer::singleShot(0, this, [this] { updateClickThrough(); });
}

void OverlayInputFilter::followMode() {
  // Queued: the mode changes in the middle of the document's own bindings, which the window's flags and
  // shape are better not changed under.
  QMetaObject::invokeMethod(
      this, [this] { updateClickThrough(); }, Qt::QueuedConnection);
}

OverlayInputFilter::~OverlayInputFilter() {
  if (window_ == nullptr || window_->handle() == nullptr) return;
  if (handle_ != 0) setClickThrough(handle_, false);
  keepFocusAway(false);
}

bool OverlayInputFilter::nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) {
  if (window_ == nullptr) return false;
  if (!rootFlag(*window_, "overlayMode") || result == nullptr) return false;
  if (event_type != "xcb_generic_event_t" || message == nullptr) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  xcb_window_t target = XCB_WINDOW_NONE;
  switch (event->response_type & ~0x80) {
    case XCB_MOTION_NOTIFY:
      target = reinterpret_cast<const xcb_motion_notify_event_t*>(event)->event;
      break;
    case XCB_ENTER_NOTIFY:
      target = reinterpret_cast<const xcb_enter_notify_event_t*>(event)->event;
      break;
    default:
      return false;
  }
  if (window_->handle() == nullptr) return false;
  handle_ = window_->winId();
  if (target != handle_) return false;
  decide(handle_);
  return false;
}

void OverlayInputFilter::updateClickThrough() {
  if (window_ == nullptr) return;
  // handle() first: winId() would create a native window that does not exist (yet, or any longer).
  if (window_->handle() == nullptr) return;
  const WId handle = window_->winId();
  if (handle == 0) return;
  handle_ = handle;
  const bool overlay_mode = rootFlag(*window_, "overlayMode");
  keepFocusAway(overlay_mode);
  decide(handle);
  if (!follows_mode_) return;
  if (overlay_mode && !timer_->isActive()) {
    timer_->start();
  } else if (!overlay_mode) {
    timer_->stop();
  }
}

void OverlayInputFilter::decide(WId handle) {
  // In this order: the mode, the capture, then the hit test, which is the costly one.
  const bool click_through =
      rootFlag(*window_, "overlayMode") && !port_.holdsMouseCapture(*window_) && !cursorInHitRegion(handle);
  setClickThrough(handle, click_through);
}

bool OverlayInputFilter::cursorInHitRegion(WId handle) {
  if (window_ == nullptr || handle == 0 || !window_->isVisible()) return false;
  const std::optional<QPointF> cursor = port_.cursorInClientPixels(*window_);
  if (!cursor) return false;

  HitRegion region;
  region.character_rect = rootRect(*window_, "characterHitRect").value_or(QRectF());
  auto* item = qobject_cast<Live2DCharacterItem*>(rootObjectProperty(*window_, "characterHitItem"));
  const ItemMask<Live2DCharacterItem> mask(item);
  if (item != nullptr) region.character = &mask;
  region.control_rects = rootRects(*window_, "controlHitRects");
  return hitRegionContains(region, *cursor, window_->devicePixelRatio());
}

void OverlayInputFilter::setClickThrough(WId handle, bool click_through) {
  if (handle == 0) return;
  // Asking the window system is a round trip to the X server: it is asked once per window, and afterwards
  // the filter's own last change is the state.
  if (handle != shaped_handle_ || !shaped_click_through_) {
    shaped_handle_ = handle;
    shaped_click_through_ = port_.isClickThrough(handle);
  }
  if (*shaped_click_through_ == click_through) return;
  port_.setClickThrough(handle, click_through);
  shaped_click_through_ = click_through;
}

void OverlayInputFilter::keepFocusAway(bool overlay_mode) {
  if (overlay_mode && port_.takesFocus(*window_)) {
    port_.setTakesFocus(*window_, false);
    focus_refused_ = true;
  } else if (!overlay_mode && focus_refused_) {
    port_.setTakesFocus(*window_, true);
    focus_refused_ = false;
  }
}

}  // namespace nuvel::desktop::shell
