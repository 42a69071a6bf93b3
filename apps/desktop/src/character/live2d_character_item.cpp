#include "character/live2d_character_item.hpp"

#include <QtQuick/qsgtexture_platform.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "character/live2d_render_service.hpp"

using nuvel::desktop::character::Live2DFrameLease;
using nuvel::desktop::character::Live2DRenderService;

namespace {

// Shows one framebuffer texture of the render service; holds that frame's lease while it does. The
// wrapper it owns is deleted with it, never the OpenGL texture, which belongs to the framebuffer.
class Live2DTextureNode : public QSGSimpleTextureNode {
 public:
  quint32 textureId = 0;
  std::shared_ptr<Live2DFrameLease> frameLease;
};

const QString kDefaultCharacter = QStringLiteral("tamsel");
const QString kDefaultGroup = QStringLiteral("primary");
const QString kNeutral = QStringLiteral("neutral");
const QString kBalanced = QStringLiteral("balanced");

// The opacity at or under which the item counts as invisible to the hit test.
constexpr double kHitOpacityFloor = 0.01;
// Mask alpha at or under which a pixel counts as transparent.
constexpr int kHitAlphaFloor = 8;
// How far, in device pixels, the shown part may be from its texels' size and still be drawn texel for pixel.
constexpr double kOneToOneSlack = 1.0;
// How far the painted rectangle may reach beyond the part a frame drew before it starts again from that
// part, as a share of the item's shorter side and at least this many item units: the idle character sways
// by a few pixels, a drag or zoom moves it further.
constexpr double kPaintedSlackShare = 0.02;
constexpr double kMinPaintedSlack = 8.0;

QString normalisedQuality(const QString& value) {
  const QString quality = value.trimmed().toLower();
  if (quality == u"high" || quality == u"battery_saver") return quality;
  return kBalanced;
}

// Whether the item may take part in a tick.
bool isRenderEligible(const Live2DCharacterItem& item) {
  const QQuickWindow* window = item.window();
  return item.active() && item.isVisible() && item.width() >= 2 && item.height() >= 2 && window != nullptr &&
         window->isVisible() && window->isExposed();
}

#if defined(NUVEL_TEST_SWITCHES)
// A development build's stand-in for a playing voice reply, for the benchmarks: while the file that
// NUVEL_TEST_SPEAKING_FILE names exists, the mouth opens and closes as a voice moves it (syllables about
// four times a second under a slower swell of the phrase, never quite shut), through the same request a
// reply's mouth values make. A negative value while it does not.
double test_speaking_mouth() {
  static const QString file = qEnvironmentVariable("NUVEL_TEST_SPEAKING_FILE");
  if (file.isEmpty() || !QFileInfo::exists(file)) return -1;
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  const double t = static_cast<double>(clock.elapsed()) / 1000.0;
  const double syllable = std::abs(std::sin(std::numbers::pi * 4.3 * t));
  const double phrase = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 0.6 * t);
  return 0.05 + 0.9 * syllable * phrase;
}
#endif

// The device-pixel framebuffer size the item asks for.
QSize renderTargetSize(const Live2DCharacterItem& item) {
  const QRectF scene = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
  const double ratio = item.window() != nullptr ? item.window()->devicePixelRatio() : 1.0;
  return nuvel::desktop::character::renderTargetSizeFor(
      std::abs(scene.width()) * ratio, std::abs(scene.height()) * ratio, item.physicsQuality());
}

}  // namespace

namespace nuvel::desktop::character {

ShownPart shownPartOf(const QSize& textureSize, const QRect& drawnRect, const QSizeF& itemSize,
                      const QSize& targetSize, const QPoint& textureOrigin) {
  const QSize picture = targetSize.isValid() ? targetSize : textureSize;
  const QPoint origin = targetSize.isValid() ? textureOrigin : QPoint();
  const QRectF fitted = aspectFitRect(QSizeF(picture), itemSize);
  const QRect whole(QPoint(0, 0), textureSize);
  const QRect clipped = drawnRect.intersected(whole);
  const QRect drawn = clipped.isEmpty() ? whole : clipped;
  if (fitted.isNull() || picture.isEmpty()) return {fitted, QRectF(whole)};
  const double scale = fitted.width() / picture.width();
  // Texel rows count from the bottom, the item's from the top.
  const QRect inPicture = drawn.translated(origin);
  const double top = picture.height() - (inPicture.y() + inPicture.height());
  return {QRectF(fitted.x() + inPicture.x() * scale, fitted.y() + top * scale, inPicture.width() * scale,
                 inPicture.height() * scale),
          QRectF(drawn)};
}

QRect visibleTargetRect(const QSize& targetSize, const QRectF& itemScene, const QSizeF& windowSize) {
  if (targetSize.isEmpty() || itemScene.isEmpty() || windowSize.isEmpty()) return {};
  const QRectF inside = itemScene.intersected(QRectF(QPointF(0, 0), windowSize));
  if (inside.isEmpty() || inside == itemScene) return {};
  const double sx = targetSize.width() / itemScene.width(), sy = targetSize.height() / itemScene.height();
  const int left = std::max(0, static_cast<int>(std::floor((inside.left() - itemScene.left()) * sx)) - 1);
  const int right =
      std::min(targetSize.width(), static_cast<int>(std::ceil((inside.right() - itemScene.left()) * sx)) + 1);
  const int top = std::max(0, static_cast<int>(std::floor((inside.top() - itemScene.top()) * sy)) - 1);
  const int bottom = std::min(targetSize.height(),
                              static_cast<int>(std::ceil((inside.bottom() - itemScene.top()) * sy)) + 1);
  const QRect part(left, targetSize.height() - bottom, right - left, bottom - top);
  return part == QRect(QPoint(0, 0), targetSize) ? QRect() : part;
}

QRectF heldPaintedRect(const QRectF& held, const QRectF& drawn, double slack) {
  if (drawn.isEmpty()) return {};
  if (held.isEmpty()) return drawn;
  // The union grows only where the frames went, so it stays off what lies beside the character.
  const QRectF both = held.united(drawn);
  return drawn.adjusted(-slack, -slack, slack, slack).contains(both) ? both : drawn;
}

TopLevelPlace topLevelPlaceOf(const QQuickItem& item) {
  QRectF rect = item.mapRectToScene(QRectF(0, 0, item.width(), item.height())).normalized();
  const QWindow* window = item.window();
  if (window == nullptr) return {rect, QSizeF()};
  // Child windows' positions are relative to their parents; adding them up asks the X server nothing.
  while (window->parent() != nullptr) {
    rect.translate(window->position());
    window = window->parent();
  }
  return {rect, QSizeF(window->width(), window->height())};
}

bool isOneToOne(const QSizeF& shownDevicePixels, const QSizeF& shownTexels) {
  if (shownTexels.isEmpty()) return false;
  return std::abs(shownDevicePixels.width() - shownTexels.width()) < kOneToOneSlack &&
         std::abs(shownDevicePixels.height() - shownTexels.height()) < kOneToOneSlack;
}

QRectF aspectFitRect(const QSizeF& content, const QSizeF& bounds) {
  if (!content.isValid() || content.isEmpty() || !bounds.isValid() || bounds.isEmpty()) return {};
  const double scale = std::min(bounds.height() / content.height(), bounds.width() / content.width());
  const double width = content.width() * scale, height = content.height() * scale;
  return {(bounds.width() - width) * 0.5, (bounds.height() - height) * 0.5, width, height};
}

QRectF contentRectFor(const QSizeF& itemSize, const QSize& textureSize, const QSizeF& contentSize) {
  if (!textureSize.isValid()) return {};
  const QRectF drawn = aspectFitRect(QSizeF(textureSize), itemSize);
  if (!contentSize.isValid() || contentSize.isEmpty()) return drawn;
  const QRectF canvas = aspectFitRect(contentSize, QSizeF(textureSize));
  const double k = drawn.width() / textureSize.width();
  return {drawn.x() + canvas.x() * k, drawn.y() + canvas.y() * k, canvas.width() * k, canvas.height() * k};
}

}  // namespace nuvel::desktop::character

Live2DCharacterItem::Live2DCharacterItem(QQuickItem* parent)
    : QQuickItem(parent),
      characterId_(kDefaultCharacter),
      renderGroup_(kDefaultGroup),
      emotion_(kNeutral),
      physicsQuality_(kBalanced) {
  setFlag(ItemHasContents, true);
  if (Live2DRenderService* service = Live2DRenderService::instance()) {
    service->register_client(this, this);
    service->ensureTimer();
  }
  connect(this, &QQuickItem::visibleChanged, this, &Live2DCharacterItem::requestRender);
  connect(this, &QQuickItem::widthChanged, this, &Live2DCharacterItem::requestRender);
  connect(this, &QQuickItem::heightChanged, this, &Live2DCharacterItem::requestRender);
  connect(this, &QQuickItem::widthChanged, this, &Live2DCharacterItem::contentRectChanged);
  connect(this, &QQuickItem::heightChanged, this, &Live2DCharacterItem::contentRectChanged);
  connect(this, &QQuickItem::windowChanged, this, [this](QQuickWindow* window) {
    if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = window;
    if (window != nullptr) {
      auto wake = [this] {
        update();
        wakeService();
      };
      connect(window, &QWindow::visibilityChanged, this, wake);
      connect(window, &QWindow::windowStateChanged, this, wake);
      // A window becomes exposed some time after it was shown or restored, and only its expose event says
      // so: the service's timer stops while no window shows a character and waits for that event.
      window->installEventFilter(this);
    }
    update();
    wakeService();
  });
}

bool Live2DCharacterItem::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ && event->type() == QEvent::Expose) wakeService();
  return QQuickItem::eventFilter(watched, event);
}

Live2DCharacterItem::~Live2DCharacterItem() {
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  if (Live2DRenderService* service = Live2DRenderService::instance()) {
    service->unregister_client(this);
    service->ensureTimer();
  }
}

QRectF Live2DCharacterItem::contentRect() const {
  if (!loaded_ || !textureSize_.isValid()) return {};
  return nuvel::desktop::character::contentRectFor(size(), targetSize_.isValid() ? targetSize_ : textureSize_,
                                                   contentSize_);
}

void Live2DCharacterItem::requestRender() {
  update();
  wakeService();
}

void Live2DCharacterItem::wakeService() {
  if (Live2DRenderService* service = Live2DRenderService::instance()) service->ensureTimer();
}

void Live2DCharacterItem::setCharacterId(const QString& value) {
  const QString normalised = value.trimmed().toLower();
  if (normalised == characterId_) return;
  characterId_ = normalised;
  resetRenderState();
  emit characterIdChanged();
  requestRender();
}

void Live2DCharacterItem::setModelFilePath(const QString& value) {
  if (value == modelFilePath_) return;
  modelFilePath_ = value;
  resetRenderState();
  emit modelFilePathChanged();
  requestRender();
}

void Live2DCharacterItem::setRenderGroup(const QString& value) {
  QString normalised = value.trimmed();
  if (normalised.isEmpty()) normalised = kDefaultGroup;
  if (normalised == renderGroup_) return;
  renderGroup_ = normalised;
  resetRenderState();
  emit renderGroupChanged();
  requestRender();
}

void Live2DCharacterItem::setMouthOpen(double value) {
  const double clamped = std::clamp(value, 0.0, 1.0);
  if (qFuzzyCompare(clamped, mouthOpen_)) return;
  mouthOpen_ = clamped;
  emit mouthOpenChanged();
  requestRender();
}

void Live2DCharacterItem::setMouthForm(double value) {
  const double clamped = std::clamp(value, -1.0, 1.0);
  if (qFuzzyCompare(clamped, mouthForm_)) return;
  mouthForm_ = clamped;
  emit mouthFormChanged();
  requestRender();
}

void Live2DCharacterItem::setEmotion(const QString& value) {
  const QString normalised = value.trimmed().toLower();
  if (normalised == emotion_) return;
  emotion_ = normalised;
  emit emotionChanged();
  requestRender();
}

void Live2DCharacterItem::setParameterOverrides(const QVariantList& value) {
  if (value == parameterOverrides_) return;
  parameterOverrides_ = value;
  emit parameterOverridesChanged();
  requestRender();
}

void Live2DCharacterItem::setPhysicsQuality(const QString& value) {
  const QString normalised = normalisedQuality(value);
  if (normalised == physicsQuality_) return;
  physicsQuality_ = normalised;
  emit physicsQualityChanged();
  requestRender();
}

void Live2DCharacterItem::setActive(bool value) {
  if (value == active_) return;
  active_ = value;
  emit activeChanged();
  requestRender();
}

bool Live2DCharacterItem::dropShownFrame(const QString& error) {
  const bool hadStatus = loaded_ || !errorMessage_.isEmpty() || textureCount_ != 0;
  loaded_ = false;
  errorMessage_ = error;
  textureId_ = 0;
  textureSize_ = QSize();
  targetSize_ = QSize();
  textureOrigin_ = QPoint();
  drawnRect_ = QRect();
  contentSize_ = QSizeF();
  setPaintedRect(QRectF());
  alphaMask_ = QImage();
  textureCount_ = 0;
  frameKey_.clear();
  frameLease_.reset();
  ++frameGeneration_;
  return hadStatus;
}

void Live2DCharacterItem::resetRenderState() {
  if (dropShownFrame(QString())) emit renderStatusChanged();
  emit contentRectChanged();
  update();
}

void Live2DCharacterItem::clearRenderState() {
  if (!loaded_ && errorMessage_.isEmpty()) return;
  dropShownFrame(QString());
  emit renderStatusChanged();
  emit contentRectChanged();
  update();
}

void Live2DCharacterItem::showRenderError(const QString& text) {
  if (!loaded_ && errorMessage_ == text) return;
  dropShownFrame(text);
  emit renderStatusChanged();
  emit contentRectChanged();
  update();
}

nuvel::desktop::character::ItemRenderRequest Live2DCharacterItem::render_request() const {
  nuvel::desktop::character::ItemRenderRequest request;
  request.eligible = isRenderEligible(*this);
  const QQuickWindow* shown = window();
  request.characterId = characterId_;
  request.modelFilePath = modelFilePath_;
  request.renderGroup = renderGroup_;
  request.emotion = emotion_;
  request.mouthOpen = mouthOpen_;
  request.mouthForm = mouthForm_;
#if defined(NUVEL_TEST_SWITCHES)
  if (const double speaking = test_speaking_mouth(); speaking >= 0) request.mouthOpen = speaking;
#endif
  request.parameterOverrides = parameterOverrides_;
  request.physicsQuality = physicsQuality_;
  if (request.eligible) {
    request.targetSize = renderTargetSize(*this);
    const auto place = nuvel::desktop::character::topLevelPlaceOf(*this);
    request.visibleRect =
        nuvel::desktop::character::visibleTargetRect(request.targetSize, place.rect, place.windowSize);
    request.overlayMode = shown->property("overlayMode").toBool();
  }
  return request;
}

void Live2DCharacterItem::acceptFrame(const nuvel::desktop::character::RenderedFrame& frame) {
  const bool statusChanged = !loaded_ || !errorMessage_.isEmpty() || textureCount_ != frame.textureCount;
  const bool frameChanged = frameKey_ != frame.key || frameGeneration_ != frame.generation;
  const bool geometryChanged = textureSize_ != frame.textureSize || contentSize_ != frame.canvasSize ||
                               targetSize_ != frame.targetSize;
  textureId_ = frame.textureId;
  targetSize_ = frame.targetSize;
  textureOrigin_ = frame.textureOrigin;
  frameKey_ = frame.key;
  frameLease_ = frame.lease;
  textureSize_ = frame.textureSize;
  drawnRect_ = frame.drawnRect;
  contentSize_ = frame.canvasSize;
  alphaMask_ = frame.alphaMask;
  frameGeneration_ = frame.generation;
  textureCount_ = frame.textureCount;
  loaded_ = textureId_ != 0 && textureSize_.isValid();
  errorMessage_.clear();
  const double slack = std::max(kMinPaintedSlack, kPaintedSlackShare * std::min(width(), height()));
  setPaintedRect(nuvel::desktop::character::heldPaintedRect(
      paintedRect_,
      nuvel::desktop::character::shownPartOf(textureSize_, drawnRect_, size(), targetSize_, textureOrigin_)
          .rect,
      slack));
  if (statusChanged) emit renderStatusChanged();
  if (frameChanged) emit frameAdvanced();
  if (geometryChanged) emit contentRectChanged();
  update();
}

void Live2DCharacterItem::setPaintedRect(const QRectF& value) {
  if (value == paintedRect_) return;
  paintedRect_ = value;
  emit paintedRectChanged();
}

QRectF Live2DCharacterItem::alphaMaskRect() const {
  if (!loaded_ || alphaMask_.isNull() || !isVisible() || opacity() <= kHitOpacityFloor) return {};
  // The mask is of the texture, which is the part of the item's picture inside the window.
  return nuvel::desktop::character::shownPartOf(textureSize_, QRect(), size(), targetSize_, textureOrigin_)
      .rect;
}

bool Live2DCharacterItem::containsOpaquePoint(const QPointF& point) const {
  const QRectF drawn = alphaMaskRect();
  if (drawn.isNull() || !drawn.contains(point)) return false;
  const int maskWidth = alphaMask_.width(), maskHeight = alphaMask_.height();
  const int x =
      std::clamp(static_cast<int>((point.x() - drawn.x()) / drawn.width() * maskWidth), 0, maskWidth - 1);
  const int y =
      std::clamp(static_cast<int>((point.y() - drawn.y()) / drawn.height() * maskHeight), 0, maskHeight - 1);
  return alphaMask_.constScanLine(y)[x] > kHitAlphaFloor;
}

QSGNode* Live2DCharacterItem::updatePaintNode(QSGNode* previous, UpdatePaintNodeData*) {
  // The framebuffer textures belong to the GUI thread's contexts; a scene graph on a render thread could
  // draw one while the service deletes or redraws it.
  if (thread() != QThread::currentThread())
    qFatal("Nuvel's shared Live2D textures require the Qt Quick basic render loop.");
  auto* node = static_cast<Live2DTextureNode*>(previous);
  if (loaded_ && textureId_ != 0 && textureSize_.isValid() && window() != nullptr) {
    if (node == nullptr) {
      node = new Live2DTextureNode;
      node->setOwnsTexture(true);
      node->setFiltering(QSGTexture::Linear);
      // Framebuffer textures hold the bottom row first.
      node->setTextureCoordinatesTransform(QSGSimpleTextureNode::MirrorVertically);
    }
    if (node->textureId != textureId_ || node->frameLease != frameLease_) {
      QSGTexture* texture = QNativeInterface::QSGOpenGLTexture::fromNative(
          textureId_, window(), textureSize_, QQuickWindow::TextureHasAlphaChannel);
      if (texture == nullptr) {
        delete node;
        wakeService();
        return nullptr;
      }
      const bool heldLease = static_cast<bool>(node->frameLease);
      node->setTexture(texture);
      node->textureId = textureId_;
      node->frameLease = frameLease_;
      if (heldLease) wakeService();
    }
    const auto shown =
        nuvel::desktop::character::shownPartOf(textureSize_, drawnRect_, size(), targetSize_, textureOrigin_);
    node->setRect(shown.rect);
    node->setSourceRect(shown.sourceRect);
    // A texel a device pixel needs no filtering: the same picture, and cheaper for a software rasteriser,
    // which samples the item again in every frame of the window; a texture drawn larger ("high") or
    // smaller is filtered.
    const double ratio = window()->effectiveDevicePixelRatio();
    node->setFiltering(nuvel::desktop::character::isOneToOne(mapRectToScene(shown.rect).size() * ratio,
                                                             shown.sourceRect.size())
                           ? QSGTexture::Nearest
                           : QSGTexture::Linear);
    return node;
  }
  if (node != nullptr) {
    const bool heldLease = static_cast<bool>(node->frameLease);
    delete node;
    if (heldLease) wakeService();
  }
  return nullptr;
}
