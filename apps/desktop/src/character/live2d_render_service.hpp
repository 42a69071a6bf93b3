// The one render service of the process: it turns the render requests of its clients (the character items)
// into rendered textures. On each tick it asks every registered client for its request, gathers one request
// per render instance (a character's model file in one render group) from the eligible ones, starts asset
// checks on its loader pool (at most two at once), makes render instances of ready assets, trims its caches,
// and, only when there is OpenGL work, makes its own offscreen context (in Qt's global share group) current
// once, loads pending models through the bridge library, draws one frame per requested instance, hands it to
// the instance's clients and switches back.
//
// Clients sharing an instance key share one instance and one texture. A framebuffer whose texture may still
// be on screen is kept, with its lease, until nobody holds the lease but the service. The service knows a
// client only through `RenderClient` and holds it weakly, through the QObject whose lifetime bounds it.
//
// Threading: everything here belongs to the GUI thread, except the asset jobs on the loader pool, which
// touch only their own copies, the shared cancel flag and the files they read, and post their result back.
// The bridge runtime and every model are used only with the service context current on the GUI thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "character/character_manifest.hpp"
#include "character/live2d_model_renderer.hpp"
#include "character/render_client.hpp"
#include "nuvel_cubism_renderer.h"

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFramebufferObject;
class QThreadPool;

namespace nuvel::desktop::character {

inline constexpr int kFastTickMs = 16;
inline constexpr int kSlowTickMs = 33;
inline constexpr int kMaxLoadsInFlight = 2;
inline constexpr int kLoaderThreads = 2;
inline constexpr int kLoaderExpiryMs = 5000;
inline constexpr int kMaxCachedInstances = 3;
inline constexpr int kMaxUnwantedAssetEntries = 3;
// How long shutdown waits for running asset jobs before it gives them up.
inline constexpr int kShutdownJobWaitMs = 3000;

enum class AssetState { loading, ready, failed };
enum class InstanceState { model_pending, ready, failed };

struct AssetEntry {
  QString key;
  AssetState state = AssetState::loading;
  std::shared_ptr<const AssetBundle> bundle;
  CancelFlag cancelFlag;
  QString errorMessage;
  quint64 generation = 0;
  qint64 lastUsedMs = 0;
  // The pixels a model took are being decoded again from the bundle's verified files on the loader pool.
  bool decoding = false;
};

struct RenderInstance {
  QString key;
  QString characterId;
  InstanceState state = InstanceState::model_pending;
  std::shared_ptr<const AssetBundle> bundle;
  QString errorMessage;
  Live2DModelRenderer renderer;
  QSize targetSize;
  qint64 lastUsedMs = 0;
};

// One request per render instance, gathered from the eligible clients that share its key.
struct RenderRequest {
  QString instanceKey;
  QString assetKey;
  QString characterId;
  QString modelFilePath;
  QString emotion;
  double mouthOpen = 0;
  double mouthForm = 0;
  QVariantList parameterOverrides;
  QString physicsQuality;
  QSize targetSize;
  QRect visibleRect;  // null for the whole target
  bool expressive = false;
  bool overlayMode = false;
};

struct RetiredFramebuffer {
  RetiredFramebuffer(std::unique_ptr<QOpenGLFramebufferObject> fb, std::shared_ptr<Live2DFrameLease> l);
  RetiredFramebuffer(RetiredFramebuffer&&) noexcept;
  RetiredFramebuffer& operator=(RetiredFramebuffer&&) noexcept;
  ~RetiredFramebuffer();
  std::unique_ptr<QOpenGLFramebufferObject> framebuffer;
  std::shared_ptr<Live2DFrameLease> lease;
};

// Where a finished asset job posts its result: the service while it takes results, nothing after its
// shutdown (a job that outlives the service then posts nowhere).
struct AssetJobSink;

// The device-pixel framebuffer size for an item covering `width` × `height` device pixels at the quality:
// those pixels, twice as many on each side for "high" (drawn larger and filtered down), under the quality's
// cap (512 on the longer side for "battery_saver", else 2048).
QSize renderTargetSizeFor(double width, double height, const QString& physicsQuality);

QString assetKeyFor(const ItemRenderRequest& request);
QString instanceKeyFor(const ItemRenderRequest& request);

class Live2DRenderService : public QObject {
 public:
  // The one service, made on first use while an application object exists; null without one.
  static Live2DRenderService* instance();
  ~Live2DRenderService() override;

  // `owner` is the QObject whose lifetime bounds `client`: the service forgets the client once it is gone.
  void register_client(QObject* owner, RenderClient* client);
  void unregister_client(const RenderClient* client);
  // Wakes the tick timer at 16 ms (nothing after shutdown).
  void ensureTimer();
  void tick();
  void shutdown();

  // Read-only views for tests and diagnostics.
  int loadsInFlight() const { return loadsInFlight_; }
  bool timerActive() const { return tickTimer_.isActive(); }
  int timerInterval() const { return tickTimer_.interval(); }
  std::size_t assetCount() const { return assets_.size(); }
  std::size_t instanceCount() const { return instances_.size(); }
  std::size_t retiredFramebufferCount() const { return retiredFramebuffers_.size(); }
  bool hasBridgeRuntime() const { return bridgeRuntime_ != nullptr; }
  quint64 tickCount() const { return ticks_; }

 private:
  struct Client {
    QPointer<QObject> owner;
    RenderClient* client = nullptr;
  };
  using Requests = std::map<QString, RenderRequest>;

  explicit Live2DRenderService(QObject* parent);

  // The steps of a tick.
  Requests gather_requests(const std::vector<Client>& clients);
  std::set<QByteArray> admit_requests(const Requests& requests, qint64 now);
  bool needs_gl_work(const Requests& requests) const;
  void run_gl_work(const Requests& requests);
  void fail_pending_instances(const QString& error);
  void load_pending_models();
  void render_requested_frames(const Requests& requests);
  void evict_unrequested_instances(const Requests& requests);
  void show_status_without_frame(const std::vector<Client>& clients);
  void schedule_next_tick(const Requests& requests);

  bool ensureContext(QString& error);
  void startAssetLoad(const RenderRequest& request, qint64 now);
  void finishAssetLoad(const QString& assetKey, quint64 generation,
                       const std::shared_ptr<LoadResult>& result);
  // Decodes the pixels of a ready entry whose bundle gave them to a model, away from the GUI thread.
  void startPixelDecode(AssetEntry& entry);
  void finishPixelDecode(const QString& assetKey, quint64 generation,
                         const std::shared_ptr<LoadResult>& result);
  AssetEntry* findAssetEntry(const QString& assetKey);
  void retireFramebuffer(std::unique_ptr<QOpenGLFramebufferObject> framebuffer,
                         std::shared_ptr<Live2DFrameLease> lease);
  RetireFramebuffer retirement();
  void pruneRetiredFramebuffers();
  bool retiredFramebufferReleasable() const;
  void trimAssetCache(const std::set<QByteArray>& wantedAssetKeys);
  void trimIdleInstances(const Requests& requests);
  void evictInstance(RenderInstance& instance);
  void handOffFrame(const RenderInstance& instance);

  // Model loading and frame rendering, with the service context current.
  void loadCharacterModel(RenderInstance& instance);
  bool ensure_bridge_runtime(QString& error);
  void renderCharacterFrame(RenderInstance& instance, const RenderRequest& request);
  void disposeRuntime();

  std::vector<Client> clients_;
  QTimer tickTimer_;
  QElapsedTimer clock_;
  bool shuttingDown_ = false;
  int loadsInFlight_ = 0;
  quint64 ticks_ = 0;
  quint64 lastLoadGeneration_ = 0;
  std::unique_ptr<QThreadPool> loaderPool_;
  std::shared_ptr<AssetJobSink> jobSink_;
  std::map<QByteArray, std::unique_ptr<AssetEntry>> assets_;
  std::map<QByteArray, std::unique_ptr<RenderInstance>> instances_;
  std::vector<RetiredFramebuffer> retiredFramebuffers_;
  std::unique_ptr<QOffscreenSurface> offscreenSurface_;
  std::unique_ptr<QOpenGLContext> context_;
  BridgeRuntime* bridgeRuntime_ = nullptr;
};

}  // namespace nuvel::desktop::character
