#include "character/live2d_render_service.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QQuickWindow>
#include <QThreadPool>
#include <QtDebug>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "character/live2d_character_item.hpp"

namespace nuvel::desktop::character {

struct AssetJobSink {
  std::mutex mutex;
  Live2DRenderService* service = nullptr;
};

RenderInstance::RenderInstance() = default;
RenderInstance::~RenderInstance() = default;

RetiredFramebuffer::RetiredFramebuffer(std::unique_ptr<QOpenGLFramebufferObject> fb,
                                       std::shared_ptr<Live2DFrameLease> l)
    : framebuffer(std::move(fb)), lease(std::move(l)) {}
RetiredFramebuffer::RetiredFramebuffer(RetiredFramebuffer&&) noexcept = default;
RetiredFramebuffer& RetiredFramebuffer::operator=(RetiredFramebuffer&&) noexcept = default;
RetiredFramebuffer::~RetiredFramebuffer() = default;

namespace {

constexpr int kSizeStep = 64;
constexpr double kBatterySaverEdge = 512;
constexpr double kBalancedFloorEdge = 768;
constexpr double kHighFloorEdge = 2048;
constexpr double kCapEdge = 2048;
constexpr double kExpressiveMouthOpen = 0.01;

// Up to a multiple of the step; a side already on one (within rounding noise) stays.
double roundUpToStep(double side) {
  const double whole = std::max(1.0, std::ceil(side - 1e-9));
  return std::ceil(whole / kSizeStep) * kSizeStep;
}

bool isExpressive(const Live2DCharacterItem& item) {
  return item.mouthOpen() > kExpressiveMouthOpen ||
         (item.emotion() != u"neutral" && !item.emotion().isEmpty());
}

}  // namespace

QSize renderTargetSizeFor(double width, double height, const QString& physicsQuality) {
  const bool saver = physicsQuality == u"battery_saver";
  const double floorEdge = saver                       ? kBatterySaverEdge
                           : physicsQuality == u"high" ? kHighFloorEdge
                                                       : kBalancedFloorEdge;
  const double capEdge = saver ? kBatterySaverEdge : kCapEdge;
  double w = std::max(width, 1.0), h = std::max(height, 1.0);
  double scale = std::max({1.0, floorEdge / w, floorEdge / h});
  w *= scale;
  h *= scale;
  scale = std::max(roundUpToStep(h) / h, roundUpToStep(w) / w);
  w *= scale;
  h *= scale;
  scale = std::min({1.0, capEdge / w, capEdge / h});
  w *= scale;
  h *= scale;
  return {std::max(1, static_cast<int>(std::round(w))), std::max(1, static_cast<int>(std::round(h)))};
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

bool isRenderEligible(const Live2DCharacterItem& item) {
  const QQuickWindow* window = item.window();
  return item.active() && item.isVisible() && item.width() >= 2 && item.height() >= 2 && window != nullptr &&
         window->isVisible() && window->isExposed();
}

QSize renderTargetSize(const Live2DCharacterItem& item) {
  const QRectF scene = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
  const double ratio = item.window() != nullptr ? item.window()->devicePixelRatio() : 1.0;
  return renderTargetSizeFor(std::abs(scene.width()) * ratio, std::abs(scene.height()) * ratio,
                             item.physicsQuality());
}

QString assetKeyFor(const Live2DCharacterItem& item) {
  return item.characterId().toLower() + u'\n' +
         QDir::cleanPath(QFileInfo(item.modelFilePath()).absoluteFilePath());
}

QString instanceKeyFor(const Live2DCharacterItem& item) {
  return assetKeyFor(item) + u'\n' + item.renderGroup();
}

}  // namespace nuvel::desktop::character

using namespace nuvel::desktop::character;

Live2DRenderService* Live2DRenderService::instance() {
  static QPointer<Live2DRenderService> service;
  if (service.isNull() && QCoreApplication::instance() != nullptr)
    service = new Live2DRenderService(QCoreApplication::instance());
  return service.data();
}

Live2DRenderService::Live2DRenderService(QObject* parent)
    : QObject(parent),
      loaderPool_(std::make_unique<QThreadPool>()),
      jobSink_(std::make_shared<AssetJobSink>()) {
  jobSink_->service = this;
  tickTimer_.setTimerType(Qt::PreciseTimer);
  tickTimer_.setInterval(kFastTickMs);
  connect(&tickTimer_, &QTimer::timeout, this, &Live2DRenderService::tick);
  loaderPool_->setMaxThreadCount(kLoaderThreads);
  loaderPool_->setExpiryTimeout(kLoaderExpiryMs);
  clock_.start();
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &Live2DRenderService::shutdown);
  tickTimer_.start();
}

Live2DRenderService::~Live2DRenderService() {
  shutdown();
  retiredFramebuffers_.clear();
  instances_.clear();
  assets_.clear();
  loaderPool_.reset();
  tickTimer_.stop();
  items_.clear();
}

void Live2DRenderService::registerItem(Live2DCharacterItem* item) {
  for (const auto& existing : items_) {
    if (existing.data() == item) return;
  }
  items_.emplace_back(item);
}

void Live2DRenderService::unregisterItem(Live2DCharacterItem* item) {
  std::erase_if(items_, [item](const QPointer<Live2DCharacterItem>& entry) { return entry.data() == item; });
}

void Live2DRenderService::ensureTimer() {
  if (shuttingDown_) return;
  if (!tickTimer_.isActive()) {
    tickTimer_.start(kFastTickMs);
  } else if (tickTimer_.interval() != kFastTickMs) {
    tickTimer_.setInterval(kFastTickMs);
  }
}

void Live2DRenderService::tick() {
  if (shuttingDown_) return;
  // Items may be destroyed by the handlers of the signals they emit during the tick, so the tick walks a
  // copy of the list, whose weak pointers read as null once an item is gone.
  std::erase_if(items_, [](const QPointer<Live2DCharacterItem>& entry) { return entry.isNull(); });
  const std::vector<QPointer<Live2DCharacterItem>> items = items_;

  // One request per instance key, from the eligible items in registration order.
  std::map<QString, RenderRequest> requests;
  bool awaitingExposure = false;
  for (const auto& pointer : items) {
    Live2DCharacterItem* item = pointer.data();
    if (item == nullptr) continue;
    if (!isRenderEligible(*item)) {
      // A shown window is exposed only some time after it became visible, and nothing signals that; the
      // timer keeps running until it is, so that the item is not left waiting for a wake that never comes.
      const QQuickWindow* window = item->window();
      if (item->active() && item->isVisible() && window != nullptr && window->isVisible() &&
          !window->isExposed() && !item->modelFilePath().isEmpty())
        awaitingExposure = true;
      continue;
    }
    if (item->modelFilePath().isEmpty()) {
      item->clearRenderState();
      continue;
    }
    const QString key = instanceKeyFor(*item);
    const QSize target = renderTargetSize(*item);
    const bool overlay = item->window()->property("overlayMode").toBool();
    auto found = requests.find(key);
    if (found == requests.end()) {
      RenderRequest request;
      request.instanceKey = key;
      request.assetKey = assetKeyFor(*item);
      request.characterId = item->characterId();
      request.modelFilePath = item->modelFilePath();
      request.emotion = item->emotion();
      request.mouthOpen = item->mouthOpen();
      request.mouthForm = item->mouthForm();
      request.parameterOverrides = item->parameterOverrides();
      request.targetSize = target;
      request.expressive = isExpressive(*item);
      request.overlayMode = overlay;
      requests.emplace(key, std::move(request));
      continue;
    }
    RenderRequest& request = found->second;
    request.mouthOpen = std::max(request.mouthOpen, item->mouthOpen());
    request.targetSize = request.targetSize.expandedTo(target);
    if (request.emotion == u"neutral" && item->emotion() != u"neutral") request.emotion = item->emotion();
    request.expressive = request.expressive || isExpressive(*item);
    request.overlayMode = request.overlayMode || overlay;
  }

  // Asset loads for what is wanted, and instances for assets that are ready.
  const qint64 now = clock_.elapsed();
  std::set<QByteArray> wantedAssetKeys;
  for (const auto& [key, request] : requests) {
    wantedAssetKeys.insert(request.assetKey.toUtf8());
    if (AssetEntry* entry = findAssetEntry(request.assetKey)) {
      entry->lastUsedMs = now;
    } else if (loadsInFlight_ < kMaxLoadsInFlight) {
      startAssetLoad(request, now);
    }
    const QByteArray instanceKey = key.toUtf8();
    if (auto existing = instances_.find(instanceKey); existing != instances_.end()) {
      existing->second->targetSize = request.targetSize;
      existing->second->lastUsedMs = now;
      continue;
    }
    const AssetEntry* entry = findAssetEntry(request.assetKey);
    if (entry == nullptr || entry->state != 1 || !entry->bundle) continue;
    auto instance = std::make_unique<RenderInstance>();
    instance->key = key;
    instance->characterId = request.characterId;
    instance->bundle = entry->bundle;
    instance->targetSize = request.targetSize;
    instance->lastUsedMs = now;
    instances_.emplace(instanceKey, std::move(instance));
  }

  trimAssetCache(wantedAssetKeys);
  trimIdleInstances(requests);

  // A tick without OpenGL work leaves the current context alone.
  bool needsGl = retiredFramebufferReleasable();
  bool unrequested = false;
  for (const auto& [key, instance] : instances_) {
    const bool requested = requests.count(instance->key) != 0;
    if (instance->state == 0 || (instance->state == 1 && requested)) needsGl = true;
    if (!requested) unrequested = true;
  }
  if (instances_.size() > static_cast<std::size_t>(kMaxCachedInstances) && unrequested) needsGl = true;

  // All OpenGL work of the tick in one switch to the service's own context and one back.
  QOpenGLContext* savedContext = QOpenGLContext::currentContext();
  QSurface* savedSurface = savedContext != nullptr ? savedContext->surface() : nullptr;
  if (needsGl) {
    QString error;
    bool current = false;
    if (ensureContext(error)) {
      current = context_->makeCurrent(offscreenSurface_.get());
      if (!current) error = QStringLiteral("The native character render context could not be activated.");
    }
    if (!error.isEmpty()) {
      for (auto& [key, instance] : instances_) {
        if (instance->state != 0) continue;
        instance->state = 2;
        instance->errorMessage = error;
        instance->bundle.reset();
      }
    }
    if (current) {
      pruneRetiredFramebuffers();
      for (auto& [key, instance] : instances_) {
        if (instance->state == 0) loadCharacterModel(*instance);
      }
      for (const auto& [key, request] : requests) {
        auto found = instances_.find(key.toUtf8());
        if (found == instances_.end() || found->second->state != 1) continue;
        RenderInstance& instance = *found->second;
        const quint64 generation = instance.frameGeneration;
        renderCharacterFrame(instance, request);
        if (instance.state == 1 && instance.frameGeneration != generation) handOffFrame(instance);
      }
      while (instances_.size() > static_cast<std::size_t>(kMaxCachedInstances)) {
        auto victim = instances_.end();
        for (auto it = instances_.begin(); it != instances_.end(); ++it) {
          if (requests.count(it->second->key) != 0) continue;
          if (victim == instances_.end() || it->second->lastUsedMs < victim->second->lastUsedMs) victim = it;
        }
        if (victim == instances_.end()) break;
        evictInstance(*victim->second);
        instances_.erase(victim);
      }
      disposeRuntime();
      pruneRetiredFramebuffers();
      context_->doneCurrent();
      if (savedContext != nullptr && savedContext != context_.get() && savedSurface != nullptr)
        savedContext->makeCurrent(savedSurface);
    }
  }

  // What the items without a fresh frame show.
  for (const auto& pointer : items) {
    Live2DCharacterItem* item = pointer.data();
    if (item == nullptr || !isRenderEligible(*item) || item->modelFilePath().isEmpty()) continue;
    auto found = instances_.find(instanceKeyFor(*item).toUtf8());
    if (found != instances_.end()) {
      if (found->second->state == 2) {
        item->showRenderError(found->second->errorMessage);
      } else if (found->second->state == 0) {
        item->clearRenderState();
      }
      continue;
    }
    const AssetEntry* entry = findAssetEntry(assetKeyFor(*item));
    if (entry != nullptr && entry->state == 2) {
      item->showRenderError(entry->errorMessage);
    } else {
      item->clearRenderState();
    }
  }

  // About 60 frames a second while something speaks or shows an emotion, 30 otherwise, none when idle.
  if (!requests.empty()) {
    const bool expressive = std::any_of(requests.begin(), requests.end(),
                                        [](const auto& entry) { return entry.second.expressive; });
    const int interval = expressive ? kFastTickMs : kSlowTickMs;
    if (tickTimer_.interval() != interval) tickTimer_.setInterval(interval);
  } else if (awaitingExposure) {
    if (tickTimer_.interval() != kSlowTickMs) tickTimer_.setInterval(kSlowTickMs);
  } else {
    tickTimer_.stop();
  }
}

void Live2DRenderService::handOffFrame(const RenderInstance& instance) {
  const std::vector<QPointer<Live2DCharacterItem>> items = items_;
  for (const auto& pointer : items) {
    Live2DCharacterItem* item = pointer.data();
    if (item == nullptr || !isRenderEligible(*item) || instanceKeyFor(*item) != instance.key) continue;
    item->acceptFrame(instance);
  }
}

void Live2DRenderService::shutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  tickTimer_.stop();
  for (auto& [key, entry] : assets_) {
    if (entry->cancelFlag) entry->cancelFlag->store(true, std::memory_order_release);
  }
  loaderPool_->clear();
  if (loaderPool_ && !loaderPool_->waitForDone(kShutdownJobWaitMs)) {
    qWarning().noquote() << QStringLiteral(
                                "The native character render service gave up %1 asset job(s) still running "
                                "after %2 ms; their results are discarded.")
                                .arg(loaderPool_->activeThreadCount())
                                .arg(kShutdownJobWaitMs);
    {
      std::lock_guard lock(jobSink_->mutex);
      jobSink_->service = nullptr;
    }
    // The pool's destructor would wait for the abandoned jobs without a deadline; they touch nothing of the
    // service and end on their own, so the pool is left to them.
    (void)loaderPool_.release();
  }
  {
    std::lock_guard lock(jobSink_->mutex);
    jobSink_->service = nullptr;
  }
  assets_.clear();
  if (context_ && offscreenSurface_ && context_->makeCurrent(offscreenSurface_.get())) {
    for (auto& [key, instance] : instances_) evictInstance(*instance);
    instances_.clear();
    disposeRuntime();
    context_->doneCurrent();
  }
  instances_.clear();
  context_.reset();
  offscreenSurface_.reset();
}

bool Live2DRenderService::ensureContext(QString& error) {
  if (context_ && offscreenSurface_ && context_->isValid() && offscreenSurface_->isValid()) return true;
  QOpenGLContext* share = QOpenGLContext::globalShareContext();
  if (share == nullptr || !share->isValid()) {
    error = QStringLiteral("Qt's shared OpenGL context is unavailable.");
    return false;
  }
  auto surface = std::make_unique<QOffscreenSurface>();
  surface->setFormat(share->format());
  surface->create();
  if (!surface->isValid()) {
    error = QStringLiteral("The native character offscreen surface could not be created.");
    return false;
  }
  auto context = std::make_unique<QOpenGLContext>();
  context->setFormat(share->format());
  context->setShareContext(share);
  if (!context->create() || !context->isValid() || context->shareGroup() != share->shareGroup()) {
    error = QStringLiteral("The native character OpenGL context could not join Qt's share group.");
    return false;
  }
  context_ = std::move(context);
  offscreenSurface_ = std::move(surface);
  return true;
}

void Live2DRenderService::startAssetLoad(const RenderRequest& request, qint64 now) {
  if (shuttingDown_ || findAssetEntry(request.assetKey) != nullptr || loadsInFlight_ >= kMaxLoadsInFlight)
    return;
  auto entry = std::make_unique<AssetEntry>();
  entry->key = request.assetKey;
  entry->cancelFlag = std::make_shared<std::atomic<bool>>(false);
  quint64 generation = lastLoadGeneration_ + 1;
  if (generation == 0) ++generation;
  lastLoadGeneration_ = generation;
  entry->generation = generation;
  entry->lastUsedMs = now;
  const CancelFlag cancel = entry->cancelFlag;
  assets_.emplace(request.assetKey.toUtf8(), std::move(entry));
  ++loadsInFlight_;

  loaderPool_->start([sink = jobSink_, assetKey = request.assetKey, characterId = request.characterId,
                      modelFilePath = request.modelFilePath, cancel, generation] {
    auto result = std::make_shared<LoadResult>(validateApprovedCharacter(characterId, modelFilePath, cancel));
    std::lock_guard lock(sink->mutex);
    Live2DRenderService* service = sink->service;
    if (service == nullptr) return;
    QMetaObject::invokeMethod(
        service,
        [service, assetKey, generation, result] { service->finishAssetLoad(assetKey, generation, result); },
        Qt::QueuedConnection);
  });
}

void Live2DRenderService::finishAssetLoad(const QString& assetKey, quint64 generation,
                                          const std::shared_ptr<LoadResult>& result) {
  loadsInFlight_ = std::max(0, loadsInFlight_ - 1);
  if (shuttingDown_) return;
  AssetEntry* entry = findAssetEntry(assetKey);
  if (entry != nullptr && entry->generation == generation &&
      (!entry->cancelFlag || !entry->cancelFlag->load(std::memory_order_acquire))) {
    entry->cancelFlag.reset();
    if (result->bundle) {
      entry->bundle = std::make_shared<const AssetBundle>(std::move(*result->bundle));
      entry->state = 1;
    } else {
      entry->state = 2;
      entry->errorMessage = result->errorMessage.isEmpty()
                                ? QStringLiteral("The native character asset load was cancelled.")
                                : result->errorMessage;
    }
  }
  ensureTimer();
}

AssetEntry* Live2DRenderService::findAssetEntry(const QString& assetKey) {
  auto found = assets_.find(assetKey.toUtf8());
  return found != assets_.end() ? found->second.get() : nullptr;
}

void Live2DRenderService::retireFramebuffer(std::unique_ptr<QOpenGLFramebufferObject> framebuffer,
                                            std::shared_ptr<Live2DFrameLease> lease) {
  if (!framebuffer) return;
  if (!lease || lease.use_count() == 1) return;  // deleted here, with the service context current
  retiredFramebuffers_.emplace_back(std::move(framebuffer), std::move(lease));
}

void Live2DRenderService::pruneRetiredFramebuffers() {
  std::erase_if(retiredFramebuffers_, [](const RetiredFramebuffer& record) {
    return !record.lease || record.lease.use_count() == 1;
  });
}

bool Live2DRenderService::retiredFramebufferReleasable() const {
  return std::any_of(
      retiredFramebuffers_.begin(), retiredFramebuffers_.end(),
      [](const RetiredFramebuffer& record) { return !record.lease || record.lease.use_count() == 1; });
}

void Live2DRenderService::trimAssetCache(const std::set<QByteArray>& wantedAssetKeys) {
  for (auto it = assets_.begin(); it != assets_.end();) {
    if (it->second->state == 0 && wantedAssetKeys.count(it->first) == 0) {
      if (it->second->cancelFlag) it->second->cancelFlag->store(true, std::memory_order_release);
      it = assets_.erase(it);
    } else {
      ++it;
    }
  }
  for (;;) {
    auto oldest = assets_.end();
    int unwanted = 0;
    for (auto it = assets_.begin(); it != assets_.end(); ++it) {
      if (it->second->state == 0 || wantedAssetKeys.count(it->first) != 0) continue;
      ++unwanted;
      if (oldest == assets_.end() || it->second->lastUsedMs < oldest->second->lastUsedMs) oldest = it;
    }
    if (unwanted <= kMaxUnwantedAssetEntries) break;
    assets_.erase(oldest);
  }
}

void Live2DRenderService::trimIdleInstances(const std::map<QString, RenderRequest>& requests) {
  while (instances_.size() > static_cast<std::size_t>(kMaxCachedInstances)) {
    auto victim = instances_.end();
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
      const RenderInstance& instance = *it->second;
      if (requests.count(instance.key) != 0 || instance.model != nullptr || instance.resolveFramebuffer ||
          instance.renderFramebuffer || instance.maskFramebuffer)
        continue;
      if (victim == instances_.end() || instance.lastUsedMs < victim->second->lastUsedMs) victim = it;
    }
    if (victim == instances_.end()) return;
    instances_.erase(victim);
  }
}

void Live2DRenderService::evictInstance(RenderInstance& instance) {
  retireFramebuffer(std::move(instance.resolveFramebuffer), std::move(instance.frameLease));
  instance.renderFramebuffer.reset();
  instance.maskFramebuffer.reset();
  if (instance.model != nullptr) {
    const auto status = static_cast<quint32>(nuvel_cubism_model_destroy(&instance.model));
    if (status != BridgeStatusOk)
      qWarning().noquote() << bridgeErrorText(QStringLiteral("Cubism model disposal"), status);
  }
  instance.bundle.reset();
}
