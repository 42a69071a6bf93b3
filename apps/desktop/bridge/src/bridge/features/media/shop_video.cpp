/*
 * Fetches a shop video into a file for a QML object and keeps that file while the object shows it.
 * setAddress() releases what the old address held, then start() spawns the fetch, whose outcome
 * travels through deliver() to the GUI thread and ends in finish(). The Link ties a fetch to its
 * object: once its owner is cleared, a file that still arrives is deleted instead of shown.
 */
#include "bridge/features/media/shop_video.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <string>
#include <utility>

#include "bridge/features/media/shop_media_fetch.hpp"
#include "bridge/features/media/shop_media_url.hpp"
#include "features/shop/shop_assets.hpp"

namespace nuvel::desktop::media {

namespace asio = boost::asio;

// What a fetch and its object share: the object, while this fetch is still its own. Read and cleared on
// the GUI thread only.
struct ShopVideo::Link {
  ShopVideo* owner = nullptr;
};

namespace {

asio::awaitable<Result<std::filesystem::path>> load_shop_video(std::string address) {
  // Held until the fetch has returned, which bounds how many bodies are in memory.
  NUVEL_CO_TRY(turn, co_await media::wait_for_media_turn());
  Result<std::filesystem::path> fetched = co_await nuvel::shop::fetch_shop_video(std::move(address));
  co_return fetched;
}

}  // namespace

ShopVideo::ShopVideo(QObject* parent) : QObject(parent) {}

void ShopVideo::deliver(const std::shared_ptr<Link>& link, Result<std::filesystem::path> outcome) {
  QCoreApplication* application = QCoreApplication::instance();
  // With no application object there is no event queue to carry the outcome, so a fetched file is
  // deleted at once.
  if (application == nullptr) {
    if (outcome) (void)nuvel::shop::release_shop_video(*outcome);
    return;
  }
  std::filesystem::path path = outcome ? std::move(*outcome) : std::filesystem::path();
  QString error = outcome ? QString() : QString::fromStdString(outcome.error().message);
  QMetaObject::invokeMethod(
      application,
      [link, path = std::move(path), error = std::move(error)] {
        // Queued on the application, not on the ShopVideo, which may be gone by now. The owner is
        // looked at only here on the GUI thread, so the link needs no lock.
        ShopVideo* owner = link->owner;
        if (owner == nullptr) {
          if (!path.empty()) (void)nuvel::shop::release_shop_video(path);
          return;
        }
        link->owner = nullptr;
        owner->finish(path, error);
      },
      Qt::QueuedConnection);
}

ShopVideo::~ShopVideo() { release(); }

void ShopVideo::setAddress(const QString& address) {
  // Setting the same address again does nothing, so it does not retry a failed fetch.
  if (address == address_) return;
  release();
  address_ = address;
  emit addressChanged();
  start();
}

void ShopVideo::start() {
  const QString checked = trusted_shop_media_url(address_);
  // A refused address starts no fetch and sets no error; the object stays as release() left it.
  if (checked.isEmpty()) return;
  link_ = std::make_shared<Link>();
  link_->owner = this;
  auto work = [link = link_, text = checked.toStdString()]() -> asio::awaitable<void> {
    Result<std::filesystem::path> fetched = fail("The shop video could not be loaded.");
    try {
      fetched = co_await load_shop_video(text);
    } catch (...) {
      fetched = fail("The shop video could not be loaded.");
    }
    deliver(link, std::move(fetched));
  };
  Result<std::shared_ptr<media::MediaWork>> started = media::spawn_media_work(std::move(work));
  if (!started) {
    // work_ was never set, so loading stays false and only the error is announced.
    link_->owner = nullptr;
    link_.reset();
    error_ = QString::fromStdString(started.error().message);
    emit errorStringChanged();
    return;
  }
  work_ = std::move(*started);
  emit loadingChanged();
}

void ShopVideo::release() {
  // Disowned before the cancellation, because cancelled work still delivers, and an outcome may
  // already be queued.
  if (link_) link_->owner = nullptr;
  link_.reset();
  if (work_) {
    work_->cancel();
    work_.reset();
    emit loadingChanged();
  }
  if (!error_.isEmpty()) {
    error_.clear();
    emit errorStringChanged();
  }
  if (!path_.empty()) {
    // The player lets go of the file first.
    file_.clear();
    emit fileChanged();
    (void)nuvel::shop::release_shop_video(path_);
    path_.clear();
  }
}

void ShopVideo::finish(const std::filesystem::path& path, const QString& error) {
  // Both are dropped before the signal, so that its listeners read loading as false.
  link_.reset();
  work_.reset();
  emit loadingChanged();
  if (path.empty()) {
    error_ = error;
    emit errorStringChanged();
    return;
  }
  path_ = path;
  file_ = QUrl::fromLocalFile(QString::fromStdString(path.string()));
  emit fileChanged();
}

}  // namespace nuvel::desktop::media
