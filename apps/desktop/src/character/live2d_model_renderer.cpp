#include "character/live2d_model_renderer.hpp"

#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QtDebug>
#include <algorithm>
#include <cmath>
#include <vector>

namespace nuvel::desktop::character {
namespace {

#if defined(NUVEL_TEST_SWITCHES)
// A development build's reference for the benchmarks: with NUVEL_TEST_STILL_CHARACTER=1 the character is
// drawn once at each size and then left as that still picture, neither animated nor drawn again, so that
// what the rest of the program costs can be measured beside it.
bool still_character() {
  static const bool still = qEnvironmentVariable("NUVEL_TEST_STILL_CHARACTER") == u"1";
  return still;
}
#endif

constexpr std::uint64_t kMaxLastErrorBytes = 65536;
constexpr qint64 kFirstFrameFallbackMs = 33;
constexpr float kMaxFrameStepSeconds = 1.0f / 15.0f;

const QString kModelCreation = QStringLiteral("Cubism model creation");
const QString kAnimationConfiguration = QStringLiteral("Cubism animation configuration");
const QString kModelIdentity = QStringLiteral("Cubism model identity");
const QString kFramebufferCreation = QStringLiteral("Native character framebuffer creation");
const QString kRendererCreation = QStringLiteral("Cubism renderer creation");
const QString kFrameRendering = QStringLiteral("Cubism frame rendering");
const QString kModelRollback = QStringLiteral("Cubism model rollback");
const QString kModelDisposal = QStringLiteral("Cubism model disposal");

QOpenGLFramebufferObjectFormat framebufferFormat(QOpenGLFramebufferObject::Attachment attachment,
                                                 int samples) {
  QOpenGLFramebufferObjectFormat format;
  format.setAttachment(attachment);
  format.setInternalTextureFormat(GL_RGBA8);
  format.setSamples(samples);
  return format;
}

// The renderer tests depth only, never stencil: its opaque meshes go first and hide what they cover, each
// mesh at a depth of its own (a few hundred levels), so 16 bits hold them, at half the memory of a packed
// depth and stencil buffer (on a software renderer, in the program's own memory). The renderbuffer is the
// framebuffer's from here on and goes with it. Whether the framebuffer is complete with it.
bool attachDepthBuffer(QOpenGLFramebufferObject& framebuffer) {
  QOpenGLFunctions* gl = QOpenGLContext::currentContext()->functions();
  if (!framebuffer.bind()) return false;
  GLuint depth = 0;
  gl->glGenRenderbuffers(1, &depth);
  gl->glBindRenderbuffer(GL_RENDERBUFFER, depth);
  gl->glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, framebuffer.width(), framebuffer.height());
  gl->glBindRenderbuffer(GL_RENDERBUFFER, 0);
  gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
  const bool complete = gl->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  framebuffer.release();
  // Deleted while attached to a framebuffer that is not bound, it lives as long as that attachment.
  gl->glDeleteRenderbuffers(1, &depth);
  return complete;
}

// The renderer of the current context draws on the processor.
bool current_renderer_is_software() {
  QOpenGLFunctions* gl = QOpenGLContext::currentContext()->functions();
  const auto* name = reinterpret_cast<const char*>(gl->glGetString(GL_RENDERER));
  return name != nullptr && isSoftwareRenderer(QByteArray(name));
}

// GL_BGRA of desktop OpenGL, which OpenGL ES headers leave out.
constexpr GLenum kBgraPixels = 0x80E1;

// Mesa's software rasteriser draws a window's textured rectangles on a much cheaper path (whole rows
// copied or blended, not shaded four pixels at a time) only for textures it stores in its own B8G8R8A8
// order, and it stores a texture so only when it is allocated unsized from BGRA-ordered pixels. A
// framebuffer object's texture is allocated sized (GL_RGBA8), which it stores R8G8B8A8 whatever is drawn
// into it, so the window drawing the character's frame took the general path for it: a window-sized
// character texture cost 6.1 to 7.1 ms of processor time a frame against 4.2 ms in the other order. The
// texture's first level is allocated again in that order, with the same size and channels, before anything
// draws into it; where that is refused, the texture stays as it was.
void store_colour_in_software_order(const QOpenGLFramebufferObject& framebuffer) {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (context->isOpenGLES()) return;
  QOpenGLFunctions* gl = context->functions();
  GLint bound = 0;
  gl->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  gl->glBindTexture(GL_TEXTURE_2D, framebuffer.texture());
  gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, framebuffer.width(), framebuffer.height(), 0, kBgraPixels,
                   GL_UNSIGNED_BYTE, nullptr);
  gl->glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  if (const GLenum error = gl->glGetError(); error != GL_NO_ERROR)
    qWarning().noquote() << "The character's framebuffer keeps its texture layout: OpenGL error" << error;
}

std::vector<BridgeTextureDescriptor> texture_descriptors(const AssetBundle& bundle) {
  std::vector<BridgeTextureDescriptor> textures;
  textures.reserve(static_cast<std::size_t>(bundle.textures.size()));
  for (const QImage& image : bundle.textures) {
    BridgeTextureDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.width = static_cast<std::uint32_t>(image.width());
    descriptor.height = static_cast<std::uint32_t>(image.height());
    descriptor.stride = static_cast<std::uint32_t>(image.bytesPerLine());
    descriptor.pixels = image.constBits();
    descriptor.byte_length = static_cast<std::uint64_t>(image.sizeInBytes());
    descriptor.premultiplied = 1;
    textures.push_back(descriptor);
  }
  return textures;
}

// The overrides with a name and a finite value; the records point into `names`, which must outlive them.
std::vector<BridgeParameterOverride> parameter_overrides(const QVariantList& requested,
                                                         std::vector<QByteArray>& names) {
  names.reserve(static_cast<std::size_t>(requested.size()));
  std::vector<BridgeParameterOverride> overrides;
  for (const QVariant& element : requested) {
    const QVariantMap map = element.toMap();
    QByteArray name = map.value(QStringLiteral("name")).toString().toUtf8();
    bool converted = false;
    const float value = map.value(QStringLiteral("value")).toFloat(&converted);
    if (name.isEmpty() || !converted || !std::isfinite(value)) continue;
    names.push_back(std::move(name));
    BridgeParameterOverride entry{};
    entry.size = sizeof entry;
    entry.id = names.back().constData();
    entry.id_length = static_cast<std::uint64_t>(names.back().size());
    entry.value = value;
    overrides.push_back(entry);
  }
  return overrides;
}

}  // namespace

bool isSoftwareRenderer(const QByteArray& rendererName) {
  static const char* const kSoftwareRenderers[] = {"llvmpipe", "softpipe", "Software Rasterizer",
                                                   "GDI Generic"};
  for (const char* name : kSoftwareRenderers) {
    if (rendererName.contains(name)) return true;
  }
  return false;
}

quint32 physicsQualityOf(const QString& quality) {
  if (quality == u"high") return BridgePhysicsQualityHigh;
  if (quality == u"battery_saver") return BridgePhysicsQualityBatterySaver;
  return BridgePhysicsQualityBalanced;
}

quint32 emotionExpressionSlot(const QString& emotion) {
  static const QString kSlots[] = {QStringLiteral("anger"),   QStringLiteral("disgust"),
                                   QStringLiteral("sadness"), QStringLiteral("joy"),
                                   QStringLiteral("fear"),    QStringLiteral("surprise")};
  const QString name = emotion.trimmed().toLower();
  for (quint32 i = 0; i < 6; ++i) {
    if (name == kSlots[i]) return i + 1;
  }
  return 0;
}

QString statusText(const QString& label, quint32 status) {
  return QStringLiteral("%1 failed with Cubism status %2.").arg(label).arg(status);
}

QString bridgeErrorText(BridgeRuntime* runtime, const QString& label, quint32 status) {
  std::uint64_t required = 0;
  QString detail;
  if (nuvel_cubism_copy_last_error(runtime, nullptr, 0, &required) == BridgeStatusBufferTooSmall &&
      required > 1 && required < kMaxLastErrorBytes) {
    QByteArray buffer(static_cast<qsizetype>(required), '\0');
    if (nuvel_cubism_copy_last_error(runtime, buffer.data(), required, nullptr) == BridgeStatusOk)
      detail = QString::fromUtf8(buffer.constData());
  }
  if (detail.isEmpty()) return statusText(label, status);
  return QStringLiteral("%1 failed: %2").arg(label, detail);
}

Live2DModelRenderer::Live2DModelRenderer() = default;
Live2DModelRenderer::~Live2DModelRenderer() = default;

bool Live2DModelRenderer::load(BridgeRuntime* runtime, const AssetBundle& bundle, const QSize& size,
                               const RetireFramebuffer& retire, QString& error) {
  if (!create_model(runtime, bundle, error) || !configure_animation(runtime, bundle, error) ||
      !read_identity(runtime, bundle, error)) {
    rollback(runtime);
    return false;
  }
  if (!bind_target(size, retire)) {
    error = statusText(kFramebufferCreation, BridgeStatusOpenGlError);
    rollback(runtime);
    return false;
  }
  const bool created = create_bridge_renderer(runtime, bundle, size, error);
  release_target();
  if (!created) {
    rollback(runtime);
    return false;
  }
  frameClock_.start();
  return true;
}

bool Live2DModelRenderer::create_model(BridgeRuntime* runtime, const AssetBundle& bundle, QString& error) {
  const auto status = static_cast<quint32>(nuvel_cubism_model_create(
      runtime, bundle.model.constData(), static_cast<std::uint64_t>(bundle.model.size()),
      bundle.moc.constData(), static_cast<std::uint64_t>(bundle.moc.size()), &model_));
  if (status == BridgeStatusOk && model_ != nullptr) return true;
  error = status != BridgeStatusOk ? bridgeErrorText(runtime, kModelCreation, status)
                                   : statusText(kModelCreation, status);
  return false;
}

bool Live2DModelRenderer::configure_animation(BridgeRuntime* runtime, const AssetBundle& bundle,
                                              QString& error) {
  BridgeExpressionDescriptor expressions[kExpressionCount] = {};
  for (int i = 0; i < kExpressionCount; ++i) {
    const QByteArray& bytes = bundle.expressions[static_cast<std::size_t>(i)];
    expressions[i].size = sizeof(BridgeExpressionDescriptor);
    expressions[i].slot = static_cast<std::uint32_t>(i + 1);
    expressions[i].bytes = bytes.constData();
    expressions[i].length = static_cast<std::uint64_t>(bytes.size());
  }
  const auto status = static_cast<quint32>(nuvel_cubism_model_configure_animation(
      model_, bundle.physics.constData(), static_cast<std::uint64_t>(bundle.physics.size()),
      bundle.idle.constData(), static_cast<std::uint64_t>(bundle.idle.size()), expressions,
      kExpressionCount));
  if (status == BridgeStatusOk) return true;
  error = bridgeErrorText(runtime, kAnimationConfiguration, status);
  return false;
}

// The model must report the manifest's texture count and a finite, positive canvas.
bool Live2DModelRenderer::read_identity(BridgeRuntime* runtime, const AssetBundle& bundle, QString& error) {
  BridgeModelIdentity identity{};
  const auto status =
      static_cast<quint32>(nuvel_cubism_model_query_identity(model_, &identity, sizeof identity));
  if (status != BridgeStatusOk) {
    error = bridgeErrorText(runtime, kModelIdentity, status);
    return false;
  }
  if (identity.texture_count != static_cast<std::uint32_t>(bundle.textures.size()) ||
      !std::isfinite(identity.canvas_width) || !std::isfinite(identity.canvas_height) ||
      !(identity.canvas_width > 0) || !(identity.canvas_height > 0)) {
    error = statusText(kModelIdentity, BridgeStatusOk);
    return false;
  }
  canvasSize_ = QSizeF(identity.canvas_width, identity.canvas_height);
  return true;
}

bool Live2DModelRenderer::create_bridge_renderer(BridgeRuntime* runtime, const AssetBundle& bundle,
                                                 const QSize& size, QString& error) {
  const std::vector<BridgeTextureDescriptor> textures = texture_descriptors(bundle);
  const auto status = static_cast<quint32>(nuvel_cubism_model_create_renderer(
      model_, static_cast<std::uint32_t>(size.width()), static_cast<std::uint32_t>(size.height()),
      textures.data(), static_cast<std::uint32_t>(textures.size())));
  if (status != BridgeStatusOk) {
    error = bridgeErrorText(runtime, kRendererCreation, status);
    return false;
  }
  textureCount_ = static_cast<quint32>(textures.size());
  return true;
}

void Live2DModelRenderer::rollback(BridgeRuntime* runtime) {
  if (model_ != nullptr) {
    const auto status = static_cast<quint32>(nuvel_cubism_model_destroy(&model_));
    if (status != BridgeStatusOk) qWarning().noquote() << bridgeErrorText(runtime, kModelRollback, status);
  }
  // The texture was never shown, so nothing else can hold the lease.
  resolveFramebuffer_.reset();
  frameLease_.reset();
  renderFramebuffer_.reset();
}

void Live2DModelRenderer::dispose(BridgeRuntime* runtime, const RetireFramebuffer& retire) {
  retire(std::move(resolveFramebuffer_), std::move(frameLease_));
  renderFramebuffer_.reset();
  maskFramebuffer_.reset();
  if (model_ != nullptr) {
    const auto status = static_cast<quint32>(nuvel_cubism_model_destroy(&model_));
    if (status != BridgeStatusOk) qWarning().noquote() << bridgeErrorText(runtime, kModelDisposal, status);
  }
}

bool Live2DModelRenderer::holds_resources() const {
  return model_ != nullptr || resolveFramebuffer_ || renderFramebuffer_ || maskFramebuffer_;
}

RenderedFrame Live2DModelRenderer::frame(const QString& key) const {
  RenderedFrame frame;
  frame.key = key;
  frame.textureId = resolveFramebuffer_ ? resolveFramebuffer_->texture() : 0;
  frame.textureSize = resolveFramebuffer_ ? resolveFramebuffer_->size() : QSize();
  frame.targetSize = targetSize_.isValid() ? targetSize_ : frame.textureSize;
  frame.textureOrigin = targetOrigin_;
  frame.drawnRect = drawnRect_;
  frame.canvasSize = canvasSize_;
  frame.alphaMask = alphaMask_;
  frame.lease = frameLease_;
  frame.generation = frameGeneration_;
  frame.textureCount = textureCount_;
  return frame;
}

bool Live2DModelRenderer::bind_target(const QSize& size, const RetireFramebuffer& retire,
                                      const QRect& visible) {
  if (model_ == nullptr) return false;
  const QRect whole(QPoint(0, 0), size);
  const QRect part = visible.isNull() ? whole : visible.intersected(whole);
  const QRect shown = part.isEmpty() ? whole : part;
  if (shown.topLeft() != targetOrigin_) {
    targetOrigin_ = shown.topLeft();
    originMoved_ = true;
    dirtyRect_.reset();
  }
  targetSize_ = size;
  if (!resolveFramebuffer_ || resolveFramebuffer_->size() != shown.size()) {
    std::unique_ptr<QOpenGLFramebufferObject> multisample;
    // Multisampling is left out where the extra framebuffer would cost the most: on large targets, and
    // wherever the processor draws, since a software rasteriser shades, blends and resolves every one of
    // the four samples itself, which took more than half the frame rate (13 of 30 frames a second).
    if (size.width() < kMultisampleBelowEdge && size.height() < kMultisampleBelowEdge &&
        QOpenGLFramebufferObject::hasOpenGLFramebufferBlit() && !current_renderer_is_software()) {
      multisample = std::make_unique<QOpenGLFramebufferObject>(
          shown.size(), framebufferFormat(QOpenGLFramebufferObject::CombinedDepthStencil, 4));
      if (!multisample->isValid()) multisample.reset();
    }
    // The framebuffer drawn into has the depth buffer; the one a multisampled frame resolves into needs none.
    auto resolve = std::make_unique<QOpenGLFramebufferObject>(
        shown.size(), framebufferFormat(QOpenGLFramebufferObject::NoAttachment, 0));
    if (!resolve->isValid()) return false;
    // The depth buffer's attachment checks the framebuffer with its texture allocated again.
    if (!multisample && current_renderer_is_software()) store_colour_in_software_order(*resolve);
    if (!multisample && !attachDepthBuffer(*resolve)) {
      resolve = std::make_unique<QOpenGLFramebufferObject>(
          shown.size(), framebufferFormat(QOpenGLFramebufferObject::CombinedDepthStencil, 0));
      if (!resolve->isValid()) return false;
    }
    retire(std::move(resolveFramebuffer_), std::move(frameLease_));
    resolveFramebuffer_ = std::move(resolve);
    dirtyRect_.reset();
    frameLease_ = std::make_shared<Live2DFrameLease>();
    renderFramebuffer_ = std::move(multisample);
  }
  QOpenGLFramebufferObject* target =
      renderFramebuffer_ ? renderFramebuffer_.get() : resolveFramebuffer_.get();
  return target->isValid() && target->bind();
}

void Live2DModelRenderer::release_target() {
  (renderFramebuffer_ ? renderFramebuffer_ : resolveFramebuffer_)->release();
}

bool Live2DModelRenderer::draw(BridgeRuntime* runtime, const QSize& size, const FramePose& pose,
                               bool overlayMode, const QElapsedTimer& clock, QString& error) {
  if (const quint32 quality = physicsQualityOf(pose.physicsQuality); quality != physicsQuality_) {
    const auto status = static_cast<quint32>(nuvel_cubism_model_set_physics_quality(model_, quality));
    if (status != BridgeStatusOk) {
      release_target();
      error = bridgeErrorText(runtime, kFrameRendering, status);
      return false;
    }
    physicsQuality_ = quality;
  }
#if defined(NUVEL_TEST_SWITCHES)
  if (still_character() && dirtyRect_.has_value()) {
    release_target();
    return true;
  }
#endif
  const qint64 elapsedMs = frameClock_.isValid() ? frameClock_.restart() : kFirstFrameFallbackMs;
  const float dt = std::max(0.0f, std::min(static_cast<float>(elapsedMs) / 1000.0f, kMaxFrameStepSeconds));

  // The names stay in this list while the bridge reads the records that point into them.
  std::vector<QByteArray> names;
  const std::vector<BridgeParameterOverride> overrides = parameter_overrides(pose.parameterOverrides, names);

  BridgeFrameInput input{};
  input.size = sizeof input;
  input.delta_seconds = dt;
  input.expression_slot = emotionExpressionSlot(pose.emotion);
  input.mouth_open = static_cast<float>(std::clamp(pose.mouthOpen, 0.0, 1.0));
  input.mouth_form = static_cast<float>(std::clamp(pose.mouthForm, -1.0, 1.0));
  input.overrides = overrides.empty() ? nullptr : overrides.data();
  input.override_count = static_cast<std::uint32_t>(overrides.size());

  float moved = 0;
  auto status = static_cast<quint32>(
      nuvel_cubism_model_update(model_, static_cast<std::uint32_t>(size.width()),
                                static_cast<std::uint32_t>(size.height()), &input, sizeof input, &moved));
  // Infinity before the first frame and after a resize, so those are always drawn.
  if (status == BridgeStatusOk && moved < kVisibleMovementPixels && !originMoved_) {
    release_target();
    return true;
  }
  const QSize textureSize = resolveFramebuffer_->size();
  if (status == BridgeStatusOk) {
    QOpenGLFunctions* gl = QOpenGLContext::currentContext()->functions();
    // The whole target's viewport, shifted so that the framebuffer holds its visible part.
    gl->glViewport(-targetOrigin_.x(), -targetOrigin_.y(), size.width(), size.height());
    // Everything outside what the last frame drew is clear already; the first frame clears it all.
    const QRect dirty = dirtyRect_.value_or(QRect(QPoint(0, 0), textureSize));
    gl->glEnable(GL_SCISSOR_TEST);
    gl->glScissor(dirty.x(), dirty.y(), dirty.width(), dirty.height());
    gl->glClearColor(0, 0, 0, 0);
    gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl->glDisable(GL_SCISSOR_TEST);
    status = static_cast<quint32>(nuvel_cubism_model_draw(model_));
  }
  if (renderFramebuffer_ && status == BridgeStatusOk) {
    QOpenGLFramebufferObject::blitFramebuffer(resolveFramebuffer_.get(), renderFramebuffer_.get(),
                                              GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  release_target();
  if (status != BridgeStatusOk) {
    error = bridgeErrorText(runtime, kFrameRendering, status);
    return false;
  }
  BridgeDrawnBounds bounds{};
  const bool bounded =
      nuvel_cubism_model_query_drawn_bounds(model_, &bounds, sizeof bounds) == BridgeStatusOk;
  // The bounds are the whole target's; the framebuffer holds the part at targetOrigin_.
  drawnRect_ = bounded ? QRect(static_cast<int>(bounds.x), static_cast<int>(bounds.y),
                               static_cast<int>(bounds.width), static_cast<int>(bounds.height))
                             .translated(-targetOrigin_)
                             .intersected(QRect(QPoint(0, 0), textureSize))
                       : QRect();
  originMoved_ = false;
  // A multisample framebuffer is resolved whole, so the resolve framebuffer has nothing outside either.
  if (bounded) {
    dirtyRect_ = drawnRect_;
  } else {
    dirtyRect_.reset();
  }
  if (overlayMode) {
    refresh_alpha_mask(clock);
  } else {
    // A mask from an earlier stay in the overlay belongs to another framing: back in the overlay, the
    // hit test and the window's shape wait for a mask of the frames shown there.
    alphaMask_ = QImage();
  }
  QOpenGLContext::currentContext()->functions()->glFlush();
  ++frameGeneration_;
  return true;
}

void Live2DModelRenderer::refresh_alpha_mask(const QElapsedTimer& clock) {
  const qint64 now = clock.elapsed();
  if (!alphaMask_.isNull() && now - lastMaskMs_ < kAlphaMaskIntervalMs) return;
  const QSize maskSize = resolveFramebuffer_->size()
                             .scaled(kAlphaMaskMaxEdge, kAlphaMaskMaxEdge, Qt::KeepAspectRatio)
                             .expandedTo(QSize(1, 1));
  if (!maskFramebuffer_ || maskFramebuffer_->size() != maskSize) {
    maskFramebuffer_ = std::make_unique<QOpenGLFramebufferObject>(
        maskSize, framebufferFormat(QOpenGLFramebufferObject::NoAttachment, 0));
  }
  if (!maskFramebuffer_->isValid()) return;
  QOpenGLFramebufferObject::blitFramebuffer(
      maskFramebuffer_.get(), QRect(QPoint(), maskSize), resolveFramebuffer_.get(),
      QRect(QPoint(), resolveFramebuffer_->size()), GL_COLOR_BUFFER_BIT, GL_LINEAR);
  alphaMask_ = maskFramebuffer_->toImage(true).convertToFormat(QImage::Format_Alpha8);
  lastMaskMs_ = now;
}

}  // namespace nuvel::desktop::character
