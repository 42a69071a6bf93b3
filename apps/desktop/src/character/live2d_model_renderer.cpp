// The render service's side of the bridge library: a verified bundle becomes a bridge model with its
// framebuffers, each tick draws one frame of it, the overlay's alpha mask is read back from it, and a
// failed load is undone. Always on the GUI thread with the service context current, which makes the GUI
// thread the owner of the bridge runtime and of every model, and that context the one of every renderer.
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QtDebug>
#include <algorithm>
#include <cmath>
#include <vector>

#include "character/live2d_render_service.hpp"

using namespace nuvel::desktop::character;

namespace {

constexpr int kBridgeAbiVersion = 6;
constexpr std::uint64_t kMaxLastErrorBytes = 65536;
constexpr qint64 kFirstFrameFallbackMs = 33;
constexpr float kMaxFrameStepSeconds = 1.0f / 15.0f;

const QString kRuntimeCreation = QStringLiteral("Cubism runtime creation");
const QString kModelCreation = QStringLiteral("Cubism model creation");
const QString kAnimationConfiguration = QStringLiteral("Cubism animation configuration");
const QString kModelIdentity = QStringLiteral("Cubism model identity");
const QString kFramebufferCreation = QStringLiteral("Native character framebuffer creation");
const QString kRendererCreation = QStringLiteral("Cubism renderer creation");
const QString kFrameRendering = QStringLiteral("Cubism frame rendering");
const QString kModelRollback = QStringLiteral("Cubism model rollback");
const QString kRuntimeDisposal = QStringLiteral("Cubism runtime disposal");

// The text of a refusal that is not the bridge's own: the bridge's last error then belongs to an earlier
// failure and must not be shown as this one's reason.
QString statusText(const QString& label, quint32 status) {
  return QStringLiteral("%1 failed with Cubism status %2.").arg(label).arg(status);
}

QOpenGLFramebufferObjectFormat framebufferFormat(QOpenGLFramebufferObject::Attachment attachment,
                                                 int samples) {
  QOpenGLFramebufferObjectFormat format;
  format.setAttachment(attachment);
  format.setInternalTextureFormat(GL_RGBA8);
  format.setSamples(samples);
  return format;
}

}  // namespace

QString Live2DRenderService::bridgeErrorText(const QString& label, quint32 status) {
  std::uint64_t required = 0;
  QString detail;
  if (nuvel_cubism_copy_last_error(bridgeRuntime_, nullptr, 0, &required) == BridgeStatusBufferTooSmall &&
      required > 1 && required < kMaxLastErrorBytes) {
    QByteArray buffer(static_cast<qsizetype>(required), '\0');
    if (nuvel_cubism_copy_last_error(bridgeRuntime_, buffer.data(), required, nullptr) == BridgeStatusOk)
      detail = QString::fromUtf8(buffer.constData());
  }
  if (detail.isEmpty()) return statusText(label, status);
  return QStringLiteral("%1 failed: %2").arg(label, detail);
}

void Live2DRenderService::rollbackModel(RenderInstance& instance, const QString& errorMessage) {
  instance.errorMessage = errorMessage;
  if (instance.model != nullptr) {
    const auto status = static_cast<quint32>(nuvel_cubism_model_destroy(&instance.model));
    if (status != BridgeStatusOk) qWarning().noquote() << bridgeErrorText(kModelRollback, status);
  }
  // The texture was never shown, so nothing else can hold the lease.
  instance.resolveFramebuffer.reset();
  instance.frameLease.reset();
  instance.renderFramebuffer.reset();
  instance.state = 2;
}

void Live2DRenderService::disposeRuntime() {
  if (bridgeRuntime_ == nullptr || !instances_.empty()) return;
  const auto status = static_cast<quint32>(nuvel_cubism_runtime_destroy(&bridgeRuntime_));
  if (status != BridgeStatusOk) qWarning().noquote() << bridgeErrorText(kRuntimeDisposal, status);
}

bool Live2DRenderService::ensureFramebuffers(RenderInstance& instance, const QSize& size) {
  if (!instance.resolveFramebuffer || instance.resolveFramebuffer->size() != size) {
    auto resolve = std::make_unique<QOpenGLFramebufferObject>(
        size, framebufferFormat(QOpenGLFramebufferObject::CombinedDepthStencil, 0));
    if (!resolve->isValid()) return false;
    std::unique_ptr<QOpenGLFramebufferObject> multisample;
    // Multisampling is left out where the extra framebuffer would cost the most.
    if (size.width() < kMultisampleBelowEdge && size.height() < kMultisampleBelowEdge &&
        QOpenGLFramebufferObject::hasOpenGLFramebufferBlit()) {
      multisample = std::make_unique<QOpenGLFramebufferObject>(
          size, framebufferFormat(QOpenGLFramebufferObject::CombinedDepthStencil, 4));
      if (!multisample->isValid()) multisample.reset();
    }
    retireFramebuffer(std::move(instance.resolveFramebuffer), std::move(instance.frameLease));
    instance.resolveFramebuffer = std::move(resolve);
    instance.frameLease = std::make_shared<Live2DFrameLease>();
    instance.renderFramebuffer = std::move(multisample);
  }
  QOpenGLFramebufferObject* draw =
      instance.renderFramebuffer ? instance.renderFramebuffer.get() : instance.resolveFramebuffer.get();
  return draw->isValid() && draw->bind();
}

void Live2DRenderService::loadCharacterModel(RenderInstance& instance) {
  const std::shared_ptr<const AssetBundle> bundle = std::move(instance.bundle);
  instance.bundle.reset();
  if (!bundle) {
    instance.state = 2;
    instance.errorMessage = QStringLiteral("The native character asset load completed without data.");
    return;
  }
  if (nuvel_cubism_bridge_abi_version() != kBridgeAbiVersion) {
    instance.state = 2;
    instance.errorMessage = QStringLiteral("The Cubism bridge ABI does not match this desktop build.");
    return;
  }
  if (bridgeRuntime_ == nullptr) {
    const auto status = static_cast<quint32>(nuvel_cubism_runtime_create(&bridgeRuntime_));
    if (status != BridgeStatusOk || bridgeRuntime_ == nullptr) {
      instance.state = 2;
      instance.errorMessage = status != BridgeStatusOk ? bridgeErrorText(kRuntimeCreation, status)
                                                       : statusText(kRuntimeCreation, status);
      return;
    }
  }

  auto status = static_cast<quint32>(nuvel_cubism_model_create(
      bridgeRuntime_, bundle->model.constData(), static_cast<std::uint64_t>(bundle->model.size()),
      bundle->moc.constData(), static_cast<std::uint64_t>(bundle->moc.size()), &instance.model));
  if (status != BridgeStatusOk || instance.model == nullptr) {
    rollbackModel(instance, status != BridgeStatusOk ? bridgeErrorText(kModelCreation, status)
                                                     : statusText(kModelCreation, status));
    return;
  }

  BridgeExpressionDescriptor expressions[kExpressionCount] = {};
  for (int i = 0; i < kExpressionCount; ++i) {
    const QByteArray& bytes = bundle->expressions[static_cast<std::size_t>(i)];
    expressions[i].size = sizeof(BridgeExpressionDescriptor);
    expressions[i].slot = static_cast<std::uint32_t>(i + 1);
    expressions[i].bytes = bytes.constData();
    expressions[i].length = static_cast<std::uint64_t>(bytes.size());
  }
  status = static_cast<quint32>(nuvel_cubism_model_configure_animation(
      instance.model, bundle->physics.constData(), static_cast<std::uint64_t>(bundle->physics.size()),
      bundle->idle.constData(), static_cast<std::uint64_t>(bundle->idle.size()), expressions,
      kExpressionCount));
  if (status != BridgeStatusOk) {
    rollbackModel(instance, bridgeErrorText(kAnimationConfiguration, status));
    return;
  }

  BridgeModelIdentity identity{};
  status =
      static_cast<quint32>(nuvel_cubism_model_query_identity(instance.model, &identity, sizeof identity));
  if (status != BridgeStatusOk) {
    rollbackModel(instance, bridgeErrorText(kModelIdentity, status));
    return;
  }
  if (identity.texture_count != static_cast<std::uint32_t>(bundle->textures.size()) ||
      !std::isfinite(identity.canvas_width) || !std::isfinite(identity.canvas_height) ||
      !(identity.canvas_width > 0) || !(identity.canvas_height > 0)) {
    rollbackModel(instance, statusText(kModelIdentity, BridgeStatusOk));
    return;
  }
  instance.canvasSize = QSizeF(identity.canvas_width, identity.canvas_height);

  if (!ensureFramebuffers(instance, instance.targetSize)) {
    rollbackModel(instance, statusText(kFramebufferCreation, BridgeStatusOpenGlError));
    return;
  }
  std::vector<BridgeTextureDescriptor> textures;
  textures.reserve(static_cast<std::size_t>(bundle->textures.size()));
  for (const QImage& image : bundle->textures) {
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
  status = static_cast<quint32>(nuvel_cubism_model_create_renderer(
      instance.model, static_cast<std::uint32_t>(instance.targetSize.width()),
      static_cast<std::uint32_t>(instance.targetSize.height()), textures.data(),
      static_cast<std::uint32_t>(textures.size())));
  (instance.renderFramebuffer ? instance.renderFramebuffer : instance.resolveFramebuffer)->release();
  if (status != BridgeStatusOk) {
    rollbackModel(instance, bridgeErrorText(kRendererCreation, status));
    return;
  }
  instance.textureCount = static_cast<quint32>(textures.size());
  instance.state = 1;
  instance.frameClock.start();
  qInfo().noquote() << QStringLiteral(
                           "native_live2d_model_ready character=%1 textures=%2 textureDimensions=2048x2048 "
                           "renderSize=%3x%4 sharedSurface=1 alphaHitMask=on_demand")
                           .arg(instance.characterId)
                           .arg(instance.textureCount)
                           .arg(instance.targetSize.width())
                           .arg(instance.targetSize.height());
}

void Live2DRenderService::renderCharacterFrame(RenderInstance& instance, const RenderRequest& request) {
  if (instance.model == nullptr || !ensureFramebuffers(instance, request.targetSize)) {
    instance.state = 2;
    instance.errorMessage = QStringLiteral("The native character render target is unavailable.");
    return;
  }
  instance.targetSize = request.targetSize;
  QOpenGLFunctions* gl = context_->functions();
  gl->glViewport(0, 0, instance.targetSize.width(), instance.targetSize.height());
  gl->glDisable(GL_SCISSOR_TEST);
  gl->glClearColor(0, 0, 0, 0);
  gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);

  const qint64 elapsedMs =
      instance.frameClock.isValid() ? instance.frameClock.restart() : kFirstFrameFallbackMs;
  const float dt = std::max(0.0f, std::min(static_cast<float>(elapsedMs) / 1000.0f, kMaxFrameStepSeconds));

  // The names stay in this list while the bridge reads the records that point into them.
  std::vector<QByteArray> names;
  names.reserve(static_cast<std::size_t>(request.parameterOverrides.size()));
  std::vector<BridgeParameterOverride> overrides;
  for (const QVariant& element : request.parameterOverrides) {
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

  BridgeFrameInput input{};
  input.size = sizeof input;
  input.delta_seconds = dt;
  input.expression_slot = emotionExpressionSlot(request.emotion);
  input.mouth_open = static_cast<float>(std::clamp(request.mouthOpen, 0.0, 1.0));
  input.mouth_form = static_cast<float>(std::clamp(request.mouthForm, -1.0, 1.0));
  input.overrides = overrides.empty() ? nullptr : overrides.data();
  input.override_count = static_cast<std::uint32_t>(overrides.size());

  const auto status = static_cast<quint32>(nuvel_cubism_model_update_and_draw(
      instance.model, static_cast<std::uint32_t>(instance.targetSize.width()),
      static_cast<std::uint32_t>(instance.targetSize.height()), &input, sizeof input));
  if (instance.renderFramebuffer) {
    if (status == BridgeStatusOk) {
      QOpenGLFramebufferObject::blitFramebuffer(instance.resolveFramebuffer.get(),
                                                instance.renderFramebuffer.get(), GL_COLOR_BUFFER_BIT,
                                                GL_NEAREST);
    }
    instance.renderFramebuffer->release();
  } else {
    instance.resolveFramebuffer->release();
  }
  if (status != BridgeStatusOk) {
    instance.state = 2;
    instance.errorMessage = bridgeErrorText(kFrameRendering, status);
    return;
  }
  if (request.overlayMode) refreshAlphaMask(instance);
  gl->glFlush();
  ++instance.frameGeneration;
}

void Live2DRenderService::refreshAlphaMask(RenderInstance& instance) {
  const qint64 now = clock_.elapsed();
  if (!instance.alphaMask.isNull() && now - instance.lastMaskMs < kAlphaMaskIntervalMs) return;
  const QSize maskSize = instance.resolveFramebuffer->size()
                             .scaled(kAlphaMaskMaxEdge, kAlphaMaskMaxEdge, Qt::KeepAspectRatio)
                             .expandedTo(QSize(1, 1));
  if (!instance.maskFramebuffer || instance.maskFramebuffer->size() != maskSize) {
    instance.maskFramebuffer = std::make_unique<QOpenGLFramebufferObject>(
        maskSize, framebufferFormat(QOpenGLFramebufferObject::NoAttachment, 0));
  }
  if (!instance.maskFramebuffer->isValid()) return;
  QOpenGLFramebufferObject::blitFramebuffer(
      instance.maskFramebuffer.get(), QRect(QPoint(), maskSize), instance.resolveFramebuffer.get(),
      QRect(QPoint(), instance.resolveFramebuffer->size()), GL_COLOR_BUFFER_BIT, GL_LINEAR);
  instance.alphaMask = instance.maskFramebuffer->toImage(true).convertToFormat(QImage::Format_Alpha8);
  instance.lastMaskMs = now;
}
