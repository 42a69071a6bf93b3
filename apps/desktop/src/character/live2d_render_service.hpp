// The one render service of the process: it turns the properties of every Live2DCharacterItem into
// rendered textures. On each tick it gathers one request per render instance (a character's model file in
// one render group) from the eligible items, starts asset checks on its loader pool (at most two at once),
// makes render instances of ready assets, trims its caches, and, only when there is OpenGL work, makes its
// own offscreen context (in Qt's global share group) current once, loads pending models through the bridge
// library, draws one frame per requested instance, hands it to the instance's items and switches back.
//
// Items sharing an instance key share one instance and one texture. A framebuffer whose texture may still be
// on screen is kept, with its lease, until nobody holds the lease but the service.
//
// Threading: everything here belongs to the GUI thread, except the asset jobs on the loader pool, which
// touch only their own copies, the shared cancel flag and the files they read, and post their result back.
// The bridge runtime and every model are used only with the service context current on the GUI thread.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "character/character_manifest.hpp"
#include "nuvel_cubism_renderer.h"

class Live2DCharacterItem;
class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFramebufferObject;
class QThreadPool;

// Keeps a framebuffer alive: only the number of its holders matters.
struct Live2DFrameLease {};

namespace nuvel::desktop::character {

inline constexpr int kFastTickMs = 16;
inline constexpr int kSlowTickMs = 33;
inline constexpr int kMaxLoadsInFlight = 2;
inline constexpr int kLoaderThreads = 2;
inline constexpr int kLoaderExpiryMs = 5000;
inline constexpr int kMaxCachedInstances = 3;
inline constexpr int kMaxUnwantedAssetEntries = 3;
inline constexpr qint64 kAlphaMaskIntervalMs = 100;
inline constexpr int kAlphaMaskMaxEdge = 192;
inline constexpr int kMultisampleBelowEdge = 2048;
// How long shutdown waits for running asset jobs before it gives them up.
inline constexpr int kShutdownJobWaitMs = 3000;

struct AssetEntry {
  QString key;
  int state = 0;  // 0 loading, 1 ready, 2 failed
  std::shared_ptr<const AssetBundle> bundle;
  CancelFlag cancelFlag;
  QString errorMessage;
  quint64 generation = 0;
  qint64 lastUsedMs = 0;
};

struct RenderInstance {
  RenderInstance();
  ~RenderInstance();
  QString key;
  QString characterId;
  int state = 0;  // 0 model not yet loaded, 1 ready, 2 failed
  std::shared_ptr<const AssetBundle> bundle;
  QString errorMessage;
  BridgeModel* model = nullptr;
  std::unique_ptr<QOpenGLFramebufferObject> resolveFramebuffer;
  std::shared_ptr<Live2DFrameLease> frameLease;
  std::unique_ptr<QOpenGLFramebufferObject> renderFramebuffer;
  std::unique_ptr<QOpenGLFramebufferObject> maskFramebuffer;
  QImage alphaMask;
  quint32 textureCount = 0;
  QSizeF canvasSize;
  QSize targetSize;
  quint64 frameGeneration = 0;
  qint64 lastUsedMs = 0;
  qint64 lastMaskMs = 0;
  QElapsedTimer frameClock;
};

struct RenderRequest {
  QString instanceKey;
  QString assetKey;
  QString characterId;
  QString modelFilePath;
  QString emotion;
  double mouthOpen = 0;
  double mouthForm = 0;
  QVariantList parameterOverrides;
  QSize targetSize;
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
// raised to the quality's floor, to multiples of 64, then lowered under its cap.
QSize renderTargetSizeFor(double width, double height, const QString& physicsQuality);
// Expression slot 0 to 6 of an emotion name (trimmed, lower-cased): anger 1 … surprise 6, else 0.
quint32 emotionExpressionSlot(const QString& emotion);

bool isRenderEligible(const Live2DCharacterItem& item);
QSize renderTargetSize(const Live2DCharacterItem& item);
QString assetKeyFor(const Live2DCharacterItem& item);
QString instanceKeyFor(const Live2DCharacterItem& item);

}  // namespace nuvel::desktop::character

class Live2DRenderService : public QObject {
 public:
  // The one service, made on first use while an application object exists; null without one.
  static Live2DRenderService* instance();
  ~Live2DRenderService() override;

  void registerItem(Live2DCharacterItem* item);
  void unregisterItem(Live2DCharacterItem* item);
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

 private:
  using RenderInstance = nuvel::desktop::character::RenderInstance;
  using RenderRequest = nuvel::desktop::character::RenderRequest;
  using AssetEntry = nuvel::desktop::character::AssetEntry;
  using LoadResult = nuvel::desktop::character::LoadResult;

  explicit Live2DRenderService(QObject* parent);

  bool ensureContext(QString& error);
  void startAssetLoad(const RenderRequest& request, qint64 now);
  void finishAssetLoad(const QString& assetKey, quint64 generation,
                       const std::shared_ptr<LoadResult>& result);
  AssetEntry* findAssetEntry(const QString& assetKey);
  void retireFramebuffer(std::unique_ptr<QOpenGLFramebufferObject> framebuffer,
                         std::shared_ptr<Live2DFrameLease> lease);
  void pruneRetiredFramebuffers();
  bool retiredFramebufferReleasable() const;
  void trimAssetCache(const std::set<QByteArray>& wantedAssetKeys);
  void trimIdleInstances(const std::map<QString, RenderRequest>& requests);
  void evictInstance(RenderInstance& instance);
  void handOffFrame(const RenderInstance& instance);

  // Model loading and frame rendering, with the service context current.
  void loadCharacterModel(RenderInstance& instance);
  void renderCharacterFrame(RenderInstance& instance, const RenderRequest& request);
  bool ensureFramebuffers(RenderInstance& instance, const QSize& size);
  void refreshAlphaMask(RenderInstance& instance);
  QString bridgeErrorText(const QString& label, quint32 status);
  void rollbackModel(RenderInstance& instance, const QString& errorMessage);
  void disposeRuntime();

  std::vector<QPointer<Live2DCharacterItem>> items_;
  QTimer tickTimer_;
  QElapsedTimer clock_;
  bool shuttingDown_ = false;
  int loadsInFlight_ = 0;
  quint64 lastLoadGeneration_ = 0;
  std::unique_ptr<QThreadPool> loaderPool_;
  std::shared_ptr<nuvel::desktop::character::AssetJobSink> jobSink_;
  std::map<QByteArray, std::unique_ptr<AssetEntry>> assets_;
  std::map<QByteArray, std::unique_ptr<RenderInstance>> instances_;
  std::vector<nuvel::desktop::character::RetiredFramebuffer> retiredFramebuffers_;
  std::unique_ptr<QOffscreenSurface> offscreenSurface_;
  std::unique_ptr<QOpenGLContext> context_;
  BridgeRuntime* bridgeRuntime_ = nullptr;
};
