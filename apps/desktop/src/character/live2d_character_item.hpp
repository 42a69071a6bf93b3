// The Qt Quick item that shows a Live2D character (module Nuvel.Native). It renders nothing itself: it
// registers as a client of the process's Live2DRenderService, which asks it for its render request on every
// tick, renders the model into a framebuffer and hands the frame back; the item then shows that
// framebuffer's texture in the scene graph, holding the frame's lease so that the texture lives while it may
// still be drawn. The class is in the global namespace, since its meta-object's class name is the name of its
// QML type; its helpers are in nuvel::desktop::character.
//
// Setters normalise their value and do nothing when it equals the stored one; a new character, model file or
// render group drops the shown frame at once. Errors never throw or log here: they arrive from the service
// as `errorMessage`.
//
// Threading: GUI thread only. The scene graph must run on the GUI thread too (the basic render loop): the
// paint node stops the program when it is updated on another thread.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <memory>

#include "character/render_client.hpp"

class Live2DCharacterItem : public QQuickItem, public nuvel::desktop::character::RenderClient {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString characterId READ characterId WRITE setCharacterId NOTIFY characterIdChanged)
  Q_PROPERTY(QString modelFilePath READ modelFilePath WRITE setModelFilePath NOTIFY modelFilePathChanged)
  Q_PROPERTY(QString renderGroup READ renderGroup WRITE setRenderGroup NOTIFY renderGroupChanged)
  Q_PROPERTY(double mouthOpen READ mouthOpen WRITE setMouthOpen NOTIFY mouthOpenChanged)
  Q_PROPERTY(double mouthForm READ mouthForm WRITE setMouthForm NOTIFY mouthFormChanged)
  Q_PROPERTY(QString emotion READ emotion WRITE setEmotion NOTIFY emotionChanged)
  Q_PROPERTY(QVariantList parameterOverrides READ parameterOverrides WRITE setParameterOverrides NOTIFY
                 parameterOverridesChanged)
  Q_PROPERTY(QString physicsQuality READ physicsQuality WRITE setPhysicsQuality NOTIFY physicsQualityChanged)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY renderStatusChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY renderStatusChanged)
  Q_PROPERTY(int textureCount READ textureCount NOTIFY renderStatusChanged)
  Q_PROPERTY(qulonglong frameGeneration READ frameGeneration NOTIFY frameAdvanced)
  Q_PROPERTY(QRectF contentRect READ contentRect NOTIFY contentRectChanged)
  Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY paintedRectChanged)

 public:
  explicit Live2DCharacterItem(QQuickItem* parent = nullptr);
  ~Live2DCharacterItem() override;

  QString characterId() const { return characterId_; }
  QString modelFilePath() const { return modelFilePath_; }
  QString renderGroup() const { return renderGroup_; }
  double mouthOpen() const { return mouthOpen_; }
  double mouthForm() const { return mouthForm_; }
  QString emotion() const { return emotion_; }
  QVariantList parameterOverrides() const { return parameterOverrides_; }
  QString physicsQuality() const { return physicsQuality_; }
  bool active() const { return active_; }
  bool loaded() const { return loaded_; }
  QString errorMessage() const { return errorMessage_; }
  int textureCount() const { return static_cast<int>(textureCount_); }
  qulonglong frameGeneration() const { return frameGeneration_; }
  QRectF contentRect() const;
  // Where the frames have drawn in the item lately: the union of their drawn parts while it stays within a
  // little of the last one, so that what follows it (a native window of its own) seldom moves; null while
  // nothing is shown.
  QRectF paintedRect() const { return paintedRect_; }

  void setCharacterId(const QString& value);
  void setModelFilePath(const QString& value);
  void setRenderGroup(const QString& value);
  void setMouthOpen(double value);
  void setMouthForm(double value);
  void setEmotion(const QString& value);
  void setParameterOverrides(const QVariantList& value);
  void setPhysicsQuality(const QString& value);
  void setActive(bool value);

  // The alpha hit test of the overlay input filter: whether the point (item coordinates) lies on a pixel
  // of the last frame whose alpha is above 8.
  bool hasAlphaMask() const { return !alphaMask_.isNull(); }
  bool containsOpaquePoint(const QPointF& point) const;
  // The same mask for the overlay window's shape: the image (Alpha8, top row first) and where it lies in
  // the item; a null rectangle while the item shows nothing the hit test would count (no frame or mask yet,
  // hidden, or faded out).
  const QImage& alphaMask() const { return alphaMask_; }
  QRectF alphaMaskRect() const;

  // The frame shown, for tests and diagnostics.
  quint32 textureId() const { return textureId_; }
  QSize textureSize() const { return textureSize_; }
  // The whole picture the texture is part of: the texture holds only its part inside the window.
  QSize targetSize() const { return targetSize_; }
  QPoint textureOrigin() const { return textureOrigin_; }
  QSizeF contentSize() const { return contentSize_; }
  const QString& frameKey() const { return frameKey_; }

  // The render service's calls.
  nuvel::desktop::character::ItemRenderRequest render_request() const override;
  void clearRenderState() override;
  void showRenderError(const QString& text) override;
  void acceptFrame(const nuvel::desktop::character::RenderedFrame& frame) override;

 signals:
  void characterIdChanged();
  void modelFilePathChanged();
  void renderGroupChanged();
  void mouthOpenChanged();
  void mouthFormChanged();
  void emotionChanged();
  void parameterOverridesChanged();
  void physicsQualityChanged();
  void activeChanged();
  void renderStatusChanged();
  void frameAdvanced();
  void contentRectChanged();
  void paintedRectChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* previous, UpdatePaintNodeData* data) override;
  // Wakes the service when the item's window is exposed or hidden.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void requestRender();
  void setPaintedRect(const QRectF& value);
  void wakeService();
  void resetRenderState();
  // The shared effect of the three resets; returns whether anything of the render status was set before.
  bool dropShownFrame(const QString& error);

  QString characterId_;
  QString modelFilePath_;
  QString renderGroup_;
  double mouthOpen_ = 0;
  double mouthForm_ = 0;
  QString emotion_;
  QVariantList parameterOverrides_;
  QString physicsQuality_;
  bool active_ = true;
  bool loaded_ = false;
  QString errorMessage_;
  quint32 textureCount_ = 0;
  quint32 textureId_ = 0;
  QSize textureSize_;
  QSize targetSize_;
  QPoint textureOrigin_;
  QRect drawnRect_;
  QSizeF contentSize_;
  QRectF paintedRect_;
  QImage alphaMask_;
  quint64 frameGeneration_ = 0;
  QString frameKey_;
  std::shared_ptr<nuvel::desktop::character::Live2DFrameLease> frameLease_;
  QPointer<QObject> watchedWindow_;  // the window whose expose events wake the service
};

namespace nuvel::desktop::character {

// Whether a part of a texture of `shownTexels` texels covers as many device pixels (`shownDevicePixels`),
// within a pixel: then each texel is a pixel and needs no filtering.
bool isOneToOne(const QSizeF& shownDevicePixels, const QSizeF& shownTexels);

// `content` scaled to fit `bounds` keeping its aspect ratio, centred; a null rectangle when either is
// invalid or empty.
QRectF aspectFitRect(const QSizeF& content, const QSizeF& bounds);
// Where the model's canvas is drawn in an item of `itemSize` showing a texture of `textureSize` of a model
// whose canvas is `contentSize`.
QRectF contentRectFor(const QSizeF& itemSize, const QSize& textureSize, const QSizeF& contentSize);

// What the paint node shows of a texture of `textureSize` fitted into an item of `itemSize` when only
// `drawnRect` of it (texels, bottom-left origin) holds anything: the part of the item's picture where that
// lies, and the texels it shows there. Everything else of the texture is clear, so leaving it out changes no
// pixel while the software rasterisers shade only what is left. A null or empty `drawnRect` gives the whole
// texture. The texture may be the part at `textureOrigin` of a larger picture of `targetSize`, which is
// what fills the item (an invalid `targetSize` is the texture's own).
struct ShownPart {
  QRectF rect;
  QRectF sourceRect;
};
ShownPart shownPartOf(const QSize& textureSize, const QRect& drawnRect, const QSizeF& itemSize,
                      const QSize& targetSize = QSize(), const QPoint& textureOrigin = QPoint());

// The rectangle a follower of the drawn part `drawn` keeps after holding `held`: their union while that lies
// within `drawn` widened by `slack` on each side, else `drawn`; null when `drawn` is empty.
QRectF heldPaintedRect(const QRectF& held, const QRectF& drawn, double slack);

// An item's rectangle in the coordinates of its top-level window and that window's size: an item in a native
// child window is seen through it, and what it draws is shown wherever the top-level window shows it.
struct TopLevelPlace {
  QRectF rect;
  QSizeF windowSize;
};
TopLevelPlace topLevelPlaceOf(const QQuickItem& item);

// The part of a target of `targetSize` that an item whose scene rectangle is `itemScene` shows inside a
// window of `windowSize` (both in the window's logical pixels), in target pixels with OpenGL's bottom-left
// origin, widened by a pixel for the filter; null when that is the whole target (or nothing of it).
QRect visibleTargetRect(const QSize& targetSize, const QRectF& itemScene, const QSizeF& windowSize);

}  // namespace nuvel::desktop::character
