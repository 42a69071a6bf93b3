/*
 * Drives the drawing of the character models from one timer on the GUI thread. A tick collects
 * what the registered clients ask for, merges equal wishes under one instance key, starts asset
 * loads on a worker pool and makes instances of finished assets. It then switches once to a
 * private OpenGL context, where models are loaded, drawn, handed to the clients and evicted.
 * Workers reach the service only through a queued call that names an asset key and a generation.
 * The timer stops when nothing is requested, so whatever brings new work must call `ensureTimer`,
 * and `shutdown` ends all of it for good.
 */
#include "character/live2d_render_service.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QThreadPool>
#include <QTimer>
#include <QtDebug>
#include <algorithm>
#include <cmath>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nuvel::desktop::character {

// The link from worker jobs back to the service, kept alive by shared ownership. A job reads
// `service` and posts its result under one hold of `mutex`, and `shutdown` clears the pointer
// under the same mutex, so a job either posts to a live service or finds null and drops its
// result.
struct AssetJobSink {
  std::mutex mutex;
  Live2DRenderService* service = nullptr;
};

// The special members are defined in this file because the unique pointer needs the complete
// framebuffer type to delete it, and a forward declaration does not give that.
RetiredFramebuffer::RetiredFramebuffer(std::unique_ptr<QOpenGLFramebufferObject> fb,
                                       std::shared_ptr<Live2DFrameLease> l)
    : framebuffer(std::move(fb)), lease(std::move(l)) {}
RetiredFramebuffer::RetiredFramebuffer(RetiredFramebuffer&&) noexcept = default;
RetiredFramebuffer& RetiredFramebuffer::operator=(RetiredFramebuffer&&) noexcept = default;
RetiredFramebuffer::~RetiredFramebuffer() = default;

namespace {

// How long after a model's load the freed heap is given back: the load's frees are done by then.
[[maybe_unused]] constexpr int kHeapTrimDelayMs = 3000;

// Longest edge in pixels of a "battery_saver" target; the other qualities are held to `kCapEdge`.
constexpr double kBatterySaverEdge = 512;
constexpr double kHighSupersampling = 2;
constexpr double kCapEdge = 2048;
// The mouth must be open by more than this to count as speaking: 0.01 itself does not, 0.02 does.
constexpr double kExpressiveMouthOpen = 0.01;
// Compared for equality with the linked bridge before a model is loaded; it has to change together
// with the bridge's interface.
constexpr int kBridgeAbiVersion = 6;

const QString kRuntimeCreation = QStringLiteral("Cubism runtime creation");
const QString kRuntimeDisposal = QStringLiteral("Cubism runtime disposal");

// Decides between the fast and the slow tick. An empty emotion counts as neutral.
bool isExpressive(const ItemRenderRequest& request) {
  return request.mouthOpen > kExpressiveMouthOpen ||
         (request.emotion != u"neutral" && !request.emotion.isEmpty());
}

}  // namespace

// Every pixel drawn costs a software rasteriser its time, and a framebuffer larger than what it covers on
// screen is filtered down to the same picture; only "high" asks for more, for its finer edges.
QSize renderTargetSizeFor(double width, double height, const QString& physicsQuality) {
  // Supersampling comes before the cap, so "high" doubles only as far as the cap allows: 600x800
  // becomes 1200x1600, while 1200x1600 would be 2400x3200 and is scaled by 0.64 to 1536x2048.
  const double factor = physicsQuality == u"high" ? kHighSupersampling : 1.0;
  const double capEdge = physicsQuality == u"battery_saver" ? kBatterySaverEdge : kCapEdge;
  double w = std::max(width, 1.0) * factor, h = std::max(height, 1.0) * factor;
  // One factor for both edges keeps the proportions, and the 1.0 keeps it from enlarging.
  // "battery_saver" at 600x800 takes min(1, 0.853, 0.64) and gives 384x512.
  const double scale = std::min({1.0, capEdge / w, capEdge / h});
  w *= scale;
  h *= scale;
  // A very narrow target can round to nothing: 1x5000 is scaled by 0.4096, its width rounds to 0
  // and is raised to 1, giving 1x2048.
  return {std::max(1, static_cast<int>(std::round(w))), std::max(1, static_cast<int>(std::round(h)))};
}

// Identifies one verified bundle in the cache. The id is lower-cased and the path made absolute
// and cleaned, so different spellings of the same character and file share one load; the line
// break keeps the two parts apart.
QString assetKeyFor(const ItemRenderRequest& request) {
  return request.characterId.toLower() + u'\n' +
         QDir::cleanPath(QFileInfo(request.modelFilePath).absoluteFilePath());
}

// Clients with the same key share one model and its frames. A different render group gets a model
// of its own from the same cached asset.
QString instanceKeyFor(const ItemRenderRequest& request) {
  return assetKeyFor(request) + u'\n' + request.renderGroup;
}

// The application object owns the service and deletes it as its child, upon which the weak pointer
// reads null. The result is therefore null before the application exists and after it has gone,
// and callers must check it.
Live2DRenderService* Live2DRenderService::instance() {
  static QPointer<Live2DRenderService> service;
  if (service.isNull() && QCoreApplication::instance() != nullptr)
    service = new Live2DRenderService(QCoreApplication::instance());
  return service.data();
}

// Needs a living application object. The timer starts at once, and if no client has a request by
// the first tick, `schedule_next_tick` stops it again.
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
  // Releases the OpenGL and bridge resources while the application still runs, before its
  // destructor deletes this child.
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &Live2DRenderService::shutdown);
  tickTimer_.start();
}

// `shutdown` returns at once if quitting already ran it. The containers are then emptied
// explicitly, not left to the order in which the members are declared.
Live2DRenderService::~Live2DRenderService() {
  shutdown();
  retiredFramebuffers_.clear();
  instances_.clear();
  assets_.clear();
  loaderPool_.reset();
  tickTimer_.stop();
  clients_.clear();
}

// A second registration of the same client is ignored and keeps its first place. The order
// matters: `gather_requests` takes the values that it does not merge from the first client of an
// instance.
void Live2DRenderService::register_client(QObject* owner, RenderClient* client) {
  for (const Client& existing : clients_) {
    if (existing.client == client) return;
  }
  clients_.push_back(Client{owner, client});
}

void Live2DRenderService::unregister_client(const RenderClient* client) {
  std::erase_if(clients_, [client](const Client& entry) { return entry.client == client; });
}

// Wakes a stopped timer, and speeds up a slow one so that new work is noticed soon; the next tick
// chooses the interval again. After shutdown it does nothing, so late callers cannot revive the
// service.
void Live2DRenderService::ensureTimer() {
  if (shuttingDown_) return;
  if (!tickTimer_.isActive()) {
    tickTimer_.start(kFastTickMs);
  } else if (tickTimer_.interval() != kFastTickMs) {
    tickTimer_.setInterval(kFastTickMs);
  }
}

// The steps build on each other: requests are gathered once, refresh the age of what they use
// before anything is trimmed, and then steer the OpenGL work. Status comes after that work, so a
// load or draw that fails in this tick is shown in the same tick.
void Live2DRenderService::tick() {
  if (shuttingDown_) return;
  ++ticks_;
  // Clients may be destroyed by the handlers of the signals they emit during the tick, so the tick walks a
  // copy of the list, whose weak pointers read as null once a client is gone.
  std::erase_if(clients_, [](const Client& entry) { return entry.owner.isNull(); });
  const std::vector<Client> clients = clients_;

  const Requests requests = gather_requests(clients);
  // `admit_requests` runs first, as the argument, and the keys it returns shield their assets from
  // the trim.
  trimAssetCache(admit_requests(requests, clock_.elapsed()));
  trimIdleInstances(requests);
  // A tick without OpenGL work leaves the current context alone.
  if (needs_gl_work(requests)) run_gl_work(requests);
  show_status_without_frame(clients);
  schedule_next_tick(requests);
}

// One request per instance key, from the eligible clients in registration order.
Live2DRenderService::Requests Live2DRenderService::gather_requests(const std::vector<Client>& clients) {
  Requests requests;
  for (const Client& entry : clients) {
    if (entry.owner.isNull()) continue;
    const ItemRenderRequest item = entry.client->render_request();
    // A window that is shown but not exposed (not yet, or minimised, which leaves it visible) wakes the
    // service through its item once it is exposed again.
    if (!item.eligible) continue;
    // An item without a model is told to drop what it shows and makes no request, so it does not
    // keep the timer running.
    if (item.modelFilePath.isEmpty()) {
      entry.client->clearRenderState();
      continue;
    }
    const QString key = instanceKeyFor(item);
    auto found = requests.find(key);
    if (found == requests.end()) {
      // The first client of a key fills in every field. Mouth form, parameter overrides and
      // physics quality stay as it gave them; the fields merged below may change with later
      // clients.
      RenderRequest request;
      request.instanceKey = key;
      request.assetKey = assetKeyFor(item);
      request.characterId = item.characterId;
      request.modelFilePath = item.modelFilePath;
      request.emotion = item.emotion;
      request.mouthOpen = item.mouthOpen;
      request.mouthForm = item.mouthForm;
      request.parameterOverrides = item.parameterOverrides;
      request.physicsQuality = item.physicsQuality;
      request.targetSize = item.targetSize;
      request.visibleRect = item.visibleRect;
      request.expressive = isExpressive(item);
      request.overlayMode = item.overlayMode;
      requests.emplace(key, std::move(request));
      continue;
    }
    RenderRequest& request = found->second;
    // The widest mouth wins, so a silent client cannot close the mouth of a speaking one.
    request.mouthOpen = std::max(request.mouthOpen, item.mouthOpen);
    // Clients of one instance at different sizes or with different parts in view share the whole target.
    request.visibleRect =
        request.targetSize == item.targetSize && !request.visibleRect.isNull() && !item.visibleRect.isNull()
            ? request.visibleRect.united(item.visibleRect)
            : QRect();
    // Must follow the comparison above, which needs the size from before the merge. Each dimension
    // grows by itself: 300x500 and 400x400 give 400x500, drawn whole, because a visible part once
    // null stays null for further clients.
    request.targetSize = request.targetSize.expandedTo(item.targetSize);
    // The first emotion that replaces "neutral" stays: neutral, surprise, anger gives surprise.
    if (request.emotion == u"neutral" && item.emotion != u"neutral") request.emotion = item.emotion;
    request.expressive = request.expressive || isExpressive(item);
    request.overlayMode = request.overlayMode || item.overlayMode;
  }
  return requests;
}

// Asset loads for what is wanted, and instances for assets that are ready; gives the wanted asset keys.
std::set<QByteArray> Live2DRenderService::admit_requests(const Requests& requests, qint64 now) {
  // Holds each requested asset, even one whose load has to wait for a free slot, so that the trim
  // spares it.
  std::set<QByteArray> wantedAssetKeys;
  std::set<AssetEntry*> gavePixels;
  for (const auto& [key, request] : requests) {
    wantedAssetKeys.insert(request.assetKey.toUtf8());
    if (AssetEntry* entry = findAssetEntry(request.assetKey)) {
      entry->lastUsedMs = now;
    } else if (loadsInFlight_ < kMaxLoadsInFlight) {
      // With all load slots taken nothing is queued here; the request comes again in a later tick
      // and tries anew.
      startAssetLoad(request, now);
    }
    const QByteArray instanceKey = key.toUtf8();
    // An existing instance is only refreshed, whatever its state. A failed one is therefore not
    // made again while it stays in the map.
    if (auto existing = instances_.find(instanceKey); existing != instances_.end()) {
      existing->second->targetSize = request.targetSize;
      existing->second->lastUsedMs = now;
      continue;
    }
    // Looked up again because `startAssetLoad` may have added the entry just now; that one has no
    // bundle yet and is passed over.
    AssetEntry* entry = findAssetEntry(request.assetKey);
    if (entry == nullptr || entry->state != AssetState::ready || !entry->bundle) continue;
    if (entry->bundle->textures.isEmpty() && !entry->bundle->textureFiles.isEmpty()) {
      // Its pixels went to an earlier model: the instance is made once they are decoded again.
      if (!entry->decoding && loadsInFlight_ < kMaxLoadsInFlight) startPixelDecode(*entry);
      continue;
    }
    // The instance shares the bundle with its pixels, which stay alive for it even if the cache
    // entry is replaced or trimmed before `load_pending_models` uses them.
    auto instance = std::make_unique<RenderInstance>();
    instance->key = key;
    instance->characterId = request.characterId;
    instance->bundle = entry->bundle;
    instance->targetSize = request.targetSize;
    instance->lastUsedMs = now;
    instances_.emplace(instanceKey, std::move(instance));
    // Only noted here and stripped after the loop, so that two render groups of one asset admitted
    // in the same tick both get the pixels from a single decode.
    if (!entry->bundle->textures.isEmpty()) gavePixels.insert(entry);
  }
  // The driver keeps its own copy of the pixels once a model is loaded, so the cache keeps only the verified
  // files (a few kilobytes), which the loader pool decodes again for a later instance of the asset: two
  // copies of every texture for as long as the asset is cached were most of the character's resident memory.
  for (AssetEntry* entry : gavePixels)
    entry->bundle = std::make_shared<const AssetBundle>(withoutPixels(*entry->bundle));
  return wantedAssetKeys;
}

// Asks without a current context whether the switch is worth its cost. Pending models, requested
// models that are ready, framebuffers nobody shows and an overfull cache with something to evict
// need it; a ready model that nobody requests does not.
bool Live2DRenderService::needs_gl_work(const Requests& requests) const {
  bool needsGl = retiredFramebufferReleasable();
  bool unrequested = false;
  for (const auto& [key, instance] : instances_) {
    const bool requested = requests.count(instance->key) != 0;
    if (instance->state == InstanceState::model_pending ||
        (instance->state == InstanceState::ready && requested))
      needsGl = true;
    if (!requested) unrequested = true;
  }
  if (instances_.size() > static_cast<std::size_t>(kMaxCachedInstances) && unrequested) needsGl = true;
  return needsGl;
}

// All OpenGL work of the tick in one switch to the service's own context and one back.
void Live2DRenderService::run_gl_work(const Requests& requests) {
  // Remembered so that whoever had a context current finds it again after the tick's work.
  QOpenGLContext* savedContext = QOpenGLContext::currentContext();
  QSurface* savedSurface = savedContext != nullptr ? savedContext->surface() : nullptr;
  QString error;
  bool current = false;
  if (ensureContext(error)) {
    current = context_->makeCurrent(offscreenSurface_.get());
    if (!current) error = QStringLiteral("The native character render context could not be activated.");
  }
  // Without a context, only instances still waiting for their model fail. Ready ones keep their
  // state and are tried again in a later tick.
  if (!error.isEmpty()) fail_pending_instances(error);
  if (!current) return;
  // Deleting a framebuffer needs the context current, so pruning is done inside the switch. The
  // second pass below catches leases let go while new frames were handed out.
  pruneRetiredFramebuffers();
  load_pending_models();
  render_requested_frames(requests);
  evict_unrequested_instances(requests);
  // Comes after eviction, because the runtime is kept as long as one instance is left.
  disposeRuntime();
  pruneRetiredFramebuffers();
  context_->doneCurrent();
  if (savedContext != nullptr && savedContext != context_.get() && savedSurface != nullptr)
    savedContext->makeCurrent(savedSurface);
}

// A failed instance stays in the map with its text, which `show_status_without_frame` passes to
// the clients. Its bundle goes, since no further load will use it.
void Live2DRenderService::fail_pending_instances(const QString& error) {
  for (auto& [key, instance] : instances_) {
    if (instance->state != InstanceState::model_pending) continue;
    instance->state = InstanceState::failed;
    instance->errorMessage = error;
    instance->bundle.reset();
  }
}

void Live2DRenderService::load_pending_models() {
  [[maybe_unused]] bool loaded = false;
  for (auto& [key, instance] : instances_) {
    // `loadCharacterModel` leaves the instance either ready or failed, so each instance gets one
    // attempt.
    if (instance->state != InstanceState::model_pending) continue;
    loadCharacterModel(*instance);
    loaded = true;
  }
  // What a load frees (a model's decoded textures, 16 MiB each, decoded on the loader pool's threads, and
  // what the window's first frames with it free) the allocator keeps as pages of its heaps until asked to
  // give them back: about 11 MiB on the home page. Given back when the first frames are done, not at once,
  // which was too early to find anything.
#if defined(__GLIBC__)
  if (loaded) QTimer::singleShot(kHeapTrimDelayMs, this, [] { malloc_trim(0); });
#endif
}

void Live2DRenderService::render_requested_frames(const Requests& requests) {
  for (const auto& [key, request] : requests) {
    auto found = instances_.find(key.toUtf8());
    if (found == instances_.end() || found->second->state != InstanceState::ready) continue;
    RenderInstance& instance = *found->second;
    // A draw can succeed without making a frame when the figure hardly moved. Comparing the
    // generation before and after tells this apart, and clients then keep the frame they have.
    const quint64 generation = instance.renderer.frame_generation();
    renderCharacterFrame(instance, request);
    if (instance.state == InstanceState::ready && instance.renderer.frame_generation() != generation)
      handOffFrame(instance);
  }
}

// Over the cache's bound, the least recently used instances that nothing requests go, with their OpenGL
// resources.
void Live2DRenderService::evict_unrequested_instances(const Requests& requests) {
  // Deals with the instances that `trimIdleInstances` has to leave because they hold resources.
  // The bound is not strict: when every instance is requested, no victim is found and the loop
  // ends above it.
  while (instances_.size() > static_cast<std::size_t>(kMaxCachedInstances)) {
    auto victim = instances_.end();
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
      if (requests.count(it->second->key) != 0) continue;
      if (victim == instances_.end() || it->second->lastUsedMs < victim->second->lastUsedMs) victim = it;
    }
    if (victim == instances_.end()) break;
    // Must come before the erase, as the renderer's destructor does not destroy its bridge model.
    evictInstance(*victim->second);
    instances_.erase(victim);
  }
}

// What the clients without a fresh frame show.
void Live2DRenderService::show_status_without_frame(const std::vector<Client>& clients) {
  for (const Client& entry : clients) {
    if (entry.owner.isNull()) continue;
    // Asked afresh because handlers run during the tick may have changed what the client wants.
    const ItemRenderRequest item = entry.client->render_request();
    if (!item.eligible || item.modelFilePath.isEmpty()) continue;
    auto found = instances_.find(instanceKeyFor(item).toUtf8());
    // For a ready instance nothing is done, so the client goes on showing its last frame even when
    // this tick drew none.
    if (found != instances_.end()) {
      if (found->second->state == InstanceState::failed) {
        entry.client->showRenderError(found->second->errorMessage);
      } else if (found->second->state == InstanceState::model_pending) {
        entry.client->clearRenderState();
      }
      continue;
    }
    // Without an instance the asset decides: a failed one shows its error, while one that is
    // loading, decoding or waiting for a slot leaves the client cleared.
    const AssetEntry* asset = findAssetEntry(assetKeyFor(item));
    if (asset != nullptr && asset->state == AssetState::failed) {
      entry.client->showRenderError(asset->errorMessage);
    } else {
      entry.client->clearRenderState();
    }
  }
}

// About 60 frames a second while something speaks or shows an emotion, 30 otherwise, none when nothing on
// screen asks for a frame.
void Live2DRenderService::schedule_next_tick(const Requests& requests) {
  // Only `ensureTimer` starts the timer again after this.
  if (requests.empty()) {
    tickTimer_.stop();
    return;
  }
  // One expressive request is enough to speed up the tick for all instances.
  const bool expressive = std::any_of(requests.begin(), requests.end(),
                                      [](const auto& entry) { return entry.second.expressive; });
  const int interval = expressive ? kFastTickMs : kSlowTickMs;
  // Setting the interval of a running timer restarts its countdown, so it is set only when it
  // differs.
  if (tickTimer_.interval() != interval) tickTimer_.setInterval(interval);
}

// Works on a copy of the list because accepting a frame may run handlers that change it. A client
// whose key changed since the requests were gathered is skipped and does not get the frame of its
// former model.
void Live2DRenderService::handOffFrame(const RenderInstance& instance) {
  const std::vector<Client> clients = clients_;
  for (const Client& entry : clients) {
    if (entry.owner.isNull()) continue;
    const ItemRenderRequest item = entry.client->render_request();
    if (!item.eligible || instanceKeyFor(item) != instance.key) continue;
    entry.client->acceptFrame(instance.renderer.frame(instance.key));
  }
}

// Runs once, from the application's quit signal or the destructor, whichever comes first. Workers
// are stopped and cut off before the OpenGL resources go.
void Live2DRenderService::shutdown() {
  if (shuttingDown_) return;
  // Set before all else: ticks, `ensureTimer` and results that are already queued look at it and
  // return.
  shuttingDown_ = true;
  tickTimer_.stop();
  // Running loads can be told to stop. A pixel decode has no such flag, as the entry's flag was
  // dropped when its load finished, and can only be waited for.
  for (auto& [key, entry] : assets_) {
    if (entry->cancelFlag) entry->cancelFlag->store(true, std::memory_order_release);
  }
  // Drops jobs that have not begun, so the wait below covers only those already running.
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
    // Also needed when all jobs ended in time: from here on, nothing that holds the sink can reach
    // the service.
    std::lock_guard lock(jobSink_->mutex);
    jobSink_->service = nullptr;
  }
  assets_.clear();
  // Models have to be destroyed with the context current. The map is emptied before
  // `disposeRuntime`, which does nothing while an instance is left.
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

// Makes the context and its surface on first use, or anew if either has become invalid. Both are
// built in local variables and stored only when complete, so a failure leaves the members as they
// were.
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
  // Creation can succeed without sharing, and the windows could then not use the textures drawn
  // here, so the share group is compared as well.
  if (!context->create() || !context->isValid() || context->shareGroup() != share->shareGroup()) {
    error = QStringLiteral("The native character OpenGL context could not join Qt's share group.");
    return false;
  }
  context_ = std::move(context);
  offscreenSurface_ = std::move(surface);
  return true;
}

// The entry is added in its loading state before the job starts, so later requests for the key
// find it and start no second load.
void Live2DRenderService::startAssetLoad(const RenderRequest& request, qint64 now) {
  if (shuttingDown_ || findAssetEntry(request.assetKey) != nullptr || loadsInFlight_ >= kMaxLoadsInFlight)
    return;
  auto entry = std::make_unique<AssetEntry>();
  entry->key = request.assetKey;
  entry->cancelFlag = std::make_shared<std::atomic<bool>>(false);
  // Tells loads of the same key apart when an entry was trimmed and requested again: a result of
  // generation 4 is dropped if the entry now has 5. After the largest value the count wraps to 0,
  // which is skipped.
  quint64 generation = lastLoadGeneration_ + 1;
  if (generation == 0) ++generation;
  lastLoadGeneration_ = generation;
  entry->generation = generation;
  entry->lastUsedMs = now;
  // Copied out before the entry moves into the map; the worker and the entry share the flag.
  const CancelFlag cancel = entry->cancelFlag;
  assets_.emplace(request.assetKey.toUtf8(), std::move(entry));
  ++loadsInFlight_;

  // Captures no `this`: the job may outlive the service and reaches it only through the sink.
  loaderPool_->start([sink = jobSink_, assetKey = request.assetKey, characterId = request.characterId,
                      modelFilePath = request.modelFilePath, cancel, generation] {
    // The long work is done before the lock is taken, so `shutdown` does not wait for the mutex
    // while a file is verified.
    auto result = std::make_shared<LoadResult>(validateApprovedCharacter(characterId, modelFilePath, cancel));
    std::lock_guard lock(sink->mutex);
    Live2DRenderService* service = sink->service;
    if (service == nullptr) return;
    // Queued so that the result is handled on the service's thread, where the cache can be changed
    // without a lock. Qt discards the call if the service is destroyed before it runs.
    QMetaObject::invokeMethod(
        service,
        [service, assetKey, generation, result] { service->finishAssetLoad(assetKey, generation, result); },
        Qt::QueuedConnection);
  });
}

void Live2DRenderService::finishAssetLoad(const QString& assetKey, quint64 generation,
                                          const std::shared_ptr<LoadResult>& result) {
  // Counted down before the checks, because a cancelled or outdated job has used a slot too.
  loadsInFlight_ = std::max(0, loadsInFlight_ - 1);
  if (shuttingDown_) return;
  AssetEntry* entry = findAssetEntry(assetKey);
  // The result counts only for the very entry that started it; a trimmed, replaced or cancelled
  // one ignores it.
  if (entry != nullptr && entry->generation == generation &&
      (!entry->cancelFlag || !entry->cancelFlag->load(std::memory_order_acquire))) {
    entry->cancelFlag.reset();
    if (result->bundle) {
      entry->bundle = std::make_shared<const AssetBundle>(std::move(*result->bundle));
      entry->state = AssetState::ready;
    } else {
      entry->state = AssetState::failed;
      // A missing bundle without a text is taken as a cancelled load, so the client still gets a
      // message.
      entry->errorMessage = result->errorMessage.isEmpty()
                                ? QStringLiteral("The native character asset load was cancelled.")
                                : result->errorMessage;
    }
  }
  // Also called for a dropped result: the freed slot may let a waiting load begin.
  ensureTimer();
}

// Brings back the pixels that the cache gave away, from the files kept in the bundle. The entry
// stays ready meanwhile, and `decoding` keeps the following ticks from starting the job again. It
// takes a slot from the same limit as the loads.
void Live2DRenderService::startPixelDecode(AssetEntry& entry) {
  if (shuttingDown_) return;
  entry.decoding = true;
  ++loadsInFlight_;
  loaderPool_->start([sink = jobSink_, assetKey = entry.key, bundle = entry.bundle,
                      generation = entry.generation] {
    auto result = std::make_shared<LoadResult>();
    // Decoded into a copy, since the cached bundle is constant and may be shared with instances on
    // the GUI thread.
    AssetBundle decoded = *bundle;
    if (decodeBundleTextures(*bundle, decoded.textures, result->errorMessage))
      result->bundle = std::move(decoded);
    std::lock_guard lock(sink->mutex);
    Live2DRenderService* service = sink->service;
    if (service == nullptr) return;
    QMetaObject::invokeMethod(
        service,
        [service, assetKey, generation, result] { service->finishPixelDecode(assetKey, generation, result); },
        Qt::QueuedConnection);
  });
}

// On success the entry gets the full bundle and the next tick that requests it makes the instance.
// On failure the whole asset becomes failed, so its clients see the error and the decode is not
// repeated every tick.
void Live2DRenderService::finishPixelDecode(const QString& assetKey, quint64 generation,
                                            const std::shared_ptr<LoadResult>& result) {
  loadsInFlight_ = std::max(0, loadsInFlight_ - 1);
  if (shuttingDown_) return;
  AssetEntry* entry = findAssetEntry(assetKey);
  if (entry != nullptr && entry->generation == generation && entry->decoding) {
    entry->decoding = false;
    if (result->bundle) {
      entry->bundle = std::make_shared<const AssetBundle>(std::move(*result->bundle));
    } else {
      entry->state = AssetState::failed;
      entry->errorMessage = result->errorMessage;
      entry->bundle.reset();
    }
  }
  ensureTimer();
}

// Null for an unknown key. The pointer is valid until the entry is erased, so it must not be kept
// beyond the trimming of the cache.
AssetEntry* Live2DRenderService::findAssetEntry(const QString& assetKey) {
  auto found = assets_.find(assetKey.toUtf8());
  return found != assets_.end() ? found->second.get() : nullptr;
}

// Takes over both arguments. The caller has to move its lease in: a copy left behind raises the
// count to 2 and the framebuffer is parked even though no item shows it.
void Live2DRenderService::retireFramebuffer(std::unique_ptr<QOpenGLFramebufferObject> framebuffer,
                                            std::shared_ptr<Live2DFrameLease> lease) {
  if (!framebuffer) return;
  if (!lease || lease.use_count() == 1) return;  // deleted here, with the service context current
  retiredFramebuffers_.emplace_back(std::move(framebuffer), std::move(lease));
}

// A count of 1 means that only this record still holds the lease. Erasing deletes the framebuffer,
// so the service context must be current.
void Live2DRenderService::pruneRetiredFramebuffers() {
  std::erase_if(retiredFramebuffers_, [](const RetiredFramebuffer& record) {
    return !record.lease || record.lease.use_count() == 1;
  });
}

// The same test as in `pruneRetiredFramebuffers`, without deleting, so it may be asked with no
// context current.
bool Live2DRenderService::retiredFramebufferReleasable() const {
  return std::any_of(
      retiredFramebuffers_.begin(), retiredFramebuffers_.end(),
      [](const RetiredFramebuffer& record) { return !record.lease || record.lease.use_count() == 1; });
}

// First cancels loads that nobody wants any longer, then drops the least recently used of the
// finished entries beyond the bound. Instances share ownership of their bundle, so erasing an
// entry takes nothing from a model still to be loaded.
void Live2DRenderService::trimAssetCache(const std::set<QByteArray>& wantedAssetKeys) {
  for (auto it = assets_.begin(); it != assets_.end();) {
    if (it->second->state == AssetState::loading && wantedAssetKeys.count(it->first) == 0) {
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
      // Loading and wanted entries are neither counted nor removed, so the cache as a whole may be
      // larger than the bound.
      if (it->second->state == AssetState::loading || wantedAssetKeys.count(it->first) != 0) continue;
      ++unwanted;
      if (oldest == assets_.end() || it->second->lastUsedMs < oldest->second->lastUsedMs) oldest = it;
    }
    if (unwanted <= kMaxUnwantedAssetEntries) break;
    assets_.erase(oldest);
  }
}

// Evicts without a context, and so only instances that hold neither model nor framebuffer, such as
// failed or pending ones. The others wait for `evict_unrequested_instances`.
void Live2DRenderService::trimIdleInstances(const Requests& requests) {
  while (instances_.size() > static_cast<std::size_t>(kMaxCachedInstances)) {
    auto victim = instances_.end();
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
      const RenderInstance& instance = *it->second;
      if (requests.count(instance.key) != 0 || instance.renderer.holds_resources()) continue;
      if (victim == instances_.end() || instance.lastUsedMs < victim->second->lastUsedMs) victim = it;
    }
    if (victim == instances_.end()) return;
    instances_.erase(victim);
  }
}

// The callback captures the service by its bare pointer, so it is meant for the duration of one
// renderer call and must not be stored.
RetireFramebuffer Live2DRenderService::retirement() {
  return
      [this](std::unique_ptr<QOpenGLFramebufferObject> framebuffer, std::shared_ptr<Live2DFrameLease> lease) {
        retireFramebuffer(std::move(framebuffer), std::move(lease));
      };
}

// Needs the service context current. The entry stays in the map, and the callers erase it
// afterwards.
void Live2DRenderService::evictInstance(RenderInstance& instance) {
  instance.renderer.dispose(bridgeRuntime_, retirement());
  instance.bundle.reset();
}

// The bridge's runtime and the instance's model, with the service context current; a failure is the
// instance's error.
void Live2DRenderService::loadCharacterModel(RenderInstance& instance) {
  // Takes the bundle out of the instance, so that its reference, and with it the decoded pixels if
  // nothing else shares them, ends with this function on success and on failure alike.
  const std::shared_ptr<const AssetBundle> bundle = std::move(instance.bundle);
  instance.bundle.reset();
  QString error;
  if (!bundle) {
    error = QStringLiteral("The native character asset load completed without data.");
  } else if (nuvel_cubism_bridge_abi_version() != kBridgeAbiVersion) {
    error = QStringLiteral("The Cubism bridge ABI does not match this desktop build.");
  } else if (ensure_bridge_runtime(error) &&
             instance.renderer.load(bridgeRuntime_, *bundle, instance.targetSize, retirement(), error)) {
    instance.state = InstanceState::ready;
    qInfo().noquote() << QStringLiteral(
                             "native_live2d_model_ready character=%1 textures=%2 textureDimensions=2048x2048 "
                             "renderSize=%3x%4 sharedSurface=1 alphaHitMask=on_demand")
                             .arg(instance.characterId)
                             .arg(instance.renderer.texture_count())
                             .arg(instance.targetSize.width())
                             .arg(instance.targetSize.height());
    return;
  }
  instance.state = InstanceState::failed;
  instance.errorMessage = error;
}

// The runtime is made by the first model load and lives while any instance does.
bool Live2DRenderService::ensure_bridge_runtime(QString& error) {
  if (bridgeRuntime_ != nullptr) return true;
  const auto status = static_cast<quint32>(nuvel_cubism_runtime_create(&bridgeRuntime_));
  if (status == BridgeStatusOk && bridgeRuntime_ != nullptr) return true;
  // Success without a runtime is refused too, but then the bridge reported no failure, so the text
  // is made from the status and not from its last error.
  error = status != BridgeStatusOk ? bridgeErrorText(bridgeRuntime_, kRuntimeCreation, status)
                                   : statusText(kRuntimeCreation, status);
  return false;
}

void Live2DRenderService::renderCharacterFrame(RenderInstance& instance, const RenderRequest& request) {
  // Comes first, because `draw` draws into the target that is bound here. A failure in either ends
  // the drawing of this instance: later ticks skip it and its clients are shown the error.
  if (!instance.renderer.bind_target(request.targetSize, retirement(), request.visibleRect)) {
    instance.state = InstanceState::failed;
    instance.errorMessage = QStringLiteral("The native character render target is unavailable.");
    return;
  }
  instance.targetSize = request.targetSize;
  const FramePose pose{request.emotion, request.mouthOpen, request.mouthForm, request.parameterOverrides,
                       request.physicsQuality};
  QString error;
  if (!instance.renderer.draw(bridgeRuntime_, instance.targetSize, pose, request.overlayMode, clock_,
                              error)) {
    instance.state = InstanceState::failed;
    instance.errorMessage = error;
  }
}

// Models live inside the runtime, so it goes only when no instance is left, and the next model
// load makes a new one. A failed disposal is only logged.
void Live2DRenderService::disposeRuntime() {
  if (bridgeRuntime_ == nullptr || !instances_.empty()) return;
  const auto status = static_cast<quint32>(nuvel_cubism_runtime_destroy(&bridgeRuntime_));
  if (status != BridgeStatusOk)
    qWarning().noquote() << bridgeErrorText(bridgeRuntime_, kRuntimeDisposal, status);
}

}  // namespace nuvel::desktop::character
