// What the render service and its clients (the character items) exchange: the request a client hands the
// service on every tick, the frame the service hands back, and the interface through which it does both.
// The service knows its clients only through this interface; nothing here needs OpenGL or the bridge
// library, so a client's header stays free of them.
//
// Threading: GUI thread only. The service calls a client during its tick; a client may be destroyed by the
// handlers of the signals it emits from these calls, which the service allows for.
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <memory>

namespace nuvel::desktop::character {

// Keeps a framebuffer alive: only the number of its holders matters.
struct Live2DFrameLease {};

// What one client asks for on a tick, read from its properties and its window as they stand.
struct ItemRenderRequest {
  // Active, visible, at least 2 × 2, in a visible and exposed window.
  bool eligible = false;
  QString characterId;
  QString modelFilePath;
  QString renderGroup;
  QString emotion;
  double mouthOpen = 0;
  double mouthForm = 0;
  QVariantList parameterOverrides;
  QString physicsQuality;  // "battery_saver", "balanced" or "high"
  QSize targetSize;        // device pixels; set when eligible
  // The part of the target that lies inside the window, in its pixels with OpenGL's bottom-left origin;
  // null for all of it. Only that part is drawn: what lies outside the window nobody sees.
  QRect visibleRect;
  bool overlayMode = false;  // the window's "overlayMode" property; set when eligible
};

// The last frame of a render instance as its clients take it: the texture to show and what goes with it.
// The lease keeps the texture's framebuffer alive while the client holds it.
struct RenderedFrame {
  QString key;  // the render instance's key
  quint32 textureId = 0;
  QSize textureSize;
  // The whole picture the texture is part of (the target's size), and where in it the texture lies (texels,
  // bottom-left origin): the texture holds only the part of the target inside the window.
  QSize targetSize;
  QPoint textureOrigin;
  // The part of the texture the frame drew into, in texels with OpenGL's bottom-left origin; the rest is
  // clear. Null when unknown, which means the whole texture.
  QRect drawnRect;
  QSizeF canvasSize;
  QImage alphaMask;
  std::shared_ptr<Live2DFrameLease> lease;
  quint64 generation = 0;
  quint32 textureCount = 0;
};

class RenderClient {
 public:
  virtual ItemRenderRequest render_request() const = 0;
  // Nothing to show yet: no model file, or its asset or model is still loading.
  virtual void clearRenderState() = 0;
  virtual void showRenderError(const QString& text) = 0;
  // The latest frame of the client's instance (the frame hand-off after each rendered frame).
  virtual void acceptFrame(const RenderedFrame& frame) = 0;

 protected:
  ~RenderClient() = default;
};

}  // namespace nuvel::desktop::character
