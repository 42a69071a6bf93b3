// One character model in the bridge library and the framebuffers it is drawn into: a verified bundle
// becomes a bridge model with its renderer, each draw makes one frame of it, the overlay's alpha mask is
// read back from that frame, and a failed load is undone. The renderer owns the bridge model handle and the
// framebuffers; the bridge runtime it is made in belongs to the render service, which passes it to every
// call.
//
// A framebuffer that is replaced or given up goes to the service's retirement (the `RetireFramebuffer`
// callback), which deletes it once no item shows its texture any more.
//
// Threading: GUI thread only, with the service context current for every call that touches the bridge or
// OpenGL (`load`, `bind_target`, `draw`, `dispose`), which makes the GUI thread the owner of every model and
// that context the one of every renderer. The destructor releases nothing of the bridge: the model is
// destroyed by `dispose` (or by a failed `load`), with the context current.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "character/character_manifest.hpp"
#include "character/render_client.hpp"
#include "nuvel_cubism_renderer.h"

class QOpenGLFramebufferObject;

namespace nuvel::desktop::character {

inline constexpr qint64 kAlphaMaskIntervalMs = 100;
inline constexpr int kAlphaMaskMaxEdge = 192;
inline constexpr int kMultisampleBelowEdge = 2048;
// A frame whose every vertex lies within this many pixels of where the last drawn frame put it is left
// undrawn: the idle sway, breathing and settling physics move the figure by a fraction of a pixel a frame
// (about 0.6 at 30 frames a second for the vertex that moves most), which nobody sees, while each drawn
// frame costs a software rasteriser 20 to 30 ms; the figure then moves in steps of a pixel at most.
inline constexpr float kVisibleMovementPixels = 1.0f;

// The pose of one frame: the mouth, the emotion's expression and the parameter overrides.
struct FramePose {
  QString emotion;
  double mouthOpen = 0;
  double mouthForm = 0;
  QVariantList parameterOverrides;  // {name, value} maps
  QString physicsQuality;           // "battery_saver", "balanced" or "high"
};

// Where a renderer hands a framebuffer that it no longer draws into, with that framebuffer's lease.
using RetireFramebuffer =
    std::function<void(std::unique_ptr<QOpenGLFramebufferObject>, std::shared_ptr<Live2DFrameLease>)>;

// The bridge's physics quality (BridgePhysicsQuality) of a quality name; "balanced" for any other.
quint32 physicsQualityOf(const QString& quality);
// Expression slot 0 to 6 of an emotion name (trimmed, lower-cased): anger 1 … surprise 6, else 0.
quint32 emotionExpressionSlot(const QString& emotion);
// Whether an OpenGL renderer name (GL_RENDERER) is one of the rasterisers that draw on the processor:
// Mesa's llvmpipe, softpipe and swrast, and Windows' own GDI renderer.
bool isSoftwareRenderer(const QByteArray& rendererName);

// The error text of a failed bridge call: the bridge's last error in `runtime` when it has one, else the
// label with the status.
QString bridgeErrorText(BridgeRuntime* runtime, const QString& label, quint32 status);
// The text of a refusal that is not the bridge's own: the bridge's last error then belongs to an earlier
// failure and must not be shown as this one's reason.
QString statusText(const QString& label, quint32 status);

class Live2DModelRenderer {
 public:
  Live2DModelRenderer();
  ~Live2DModelRenderer();
  Live2DModelRenderer(const Live2DModelRenderer&) = delete;
  Live2DModelRenderer& operator=(const Live2DModelRenderer&) = delete;

  // Makes the bridge model of `bundle` in `runtime` with framebuffers of `size` and its renderer. On
  // failure sets `error`, undoes what was made and returns false.
  bool load(BridgeRuntime* runtime, const AssetBundle& bundle, const QSize& size,
            const RetireFramebuffer& retire, QString& error);
  // Makes the framebuffers for the part `visible` of a target of `size` (all of it when null; retiring the
  // old ones when their size changed) and binds the one drawn into; false without a model or when a
  // framebuffer cannot be made. The model is drawn as into the whole target, offset so that only the
  // visible part lands in the framebuffer.
  bool bind_target(const QSize& size, const RetireFramebuffer& retire, const QRect& visible = QRect());
  // Animates one frame of `size` and, when it moved visibly (kVisibleMovementPixels) since the last one
  // drawn, draws it into the bound target and, for the overlay, refreshes the alpha mask at most every
  // kAlphaMaskIntervalMs of `clock`; a frame drawn advances frame_generation(). On failure sets `error` and
  // returns false.
  bool draw(BridgeRuntime* runtime, const QSize& size, const FramePose& pose, bool overlayMode,
            const QElapsedTimer& clock, QString& error);
  // Gives the framebuffers up and destroys the model.
  void dispose(BridgeRuntime* runtime, const RetireFramebuffer& retire);

  // Whether it holds a model or a framebuffer, which only `dispose` may release.
  bool holds_resources() const;
  quint32 texture_count() const { return textureCount_; }
  quint64 frame_generation() const { return frameGeneration_; }
  RenderedFrame frame(const QString& key) const;

 private:
  bool create_model(BridgeRuntime* runtime, const AssetBundle& bundle, QString& error);
  bool configure_animation(BridgeRuntime* runtime, const AssetBundle& bundle, QString& error);
  bool read_identity(BridgeRuntime* runtime, const AssetBundle& bundle, QString& error);
  bool create_bridge_renderer(BridgeRuntime* runtime, const AssetBundle& bundle, const QSize& size,
                              QString& error);
  void rollback(BridgeRuntime* runtime);
  void release_target();
  void refresh_alpha_mask(const QElapsedTimer& clock);

  BridgeModel* model_ = nullptr;
  std::unique_ptr<QOpenGLFramebufferObject> resolveFramebuffer_;
  std::shared_ptr<Live2DFrameLease> frameLease_;
  std::unique_ptr<QOpenGLFramebufferObject> renderFramebuffer_;
  std::unique_ptr<QOpenGLFramebufferObject> maskFramebuffer_;
  QImage alphaMask_;
  quint32 textureCount_ = 0;
  QSizeF canvasSize_;
  QRect drawnRect_;
  QSize targetSize_;
  // Where the framebuffers lie in the target; a new place is drawn at once, whether the model moved or not.
  QPoint targetOrigin_;
  bool originMoved_ = false;
  // The part of the resolve framebuffer that may hold anything: what the last frame drew; none while the
  // framebuffer is new, when all of it is cleared.
  std::optional<QRect> dirtyRect_;
  quint32 physicsQuality_ = BridgePhysicsQualityFromTarget;
  quint64 frameGeneration_ = 0;
  qint64 lastMaskMs_ = 0;
  QElapsedTimer frameClock_;
};

}  // namespace nuvel::desktop::character
