/*
 * Loads shop pictures for Qt Quick, from the encoded address in an image url to a decoded picture.
 * The provider makes one ShopImageResponse per request, whose constructor starts the fetch and the
 * decoding as media work. Response and work share a ResponseLink, so either may end first, and its
 * mutex guards the picture, the error and the pointer back to the response. deliver() fills the
 * link and emits finished(), after which the texture or the error text can be read.
 */
#include "bridge/features/media/shop_image_provider.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "bridge/features/media/shop_media_fetch.hpp"
#include "capabilities/blocking_work.hpp"
#include "features/shop/shop_assets.hpp"

namespace nuvel::desktop::media {
namespace {

namespace asio = boost::asio;

// Used for both encoding and decoding, so the two cannot drift apart. The url alphabet has no "/"
// or "+", which keeps the address a single piece of the image url.
constexpr QByteArray::Base64Options kIdEncoding =
    QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
// The formats of catalog artwork; anything else (a vector picture, whose drawing has no bound) is refused.
constexpr std::array<const char*, 4> kShopImageFormats = {"png", "jpeg", "webp", "gif"};

// Compares the text, not the pointers; the empty format of unrecognised content matches none of
// the entries.
bool known_format(const QByteArray& format) {
  return std::any_of(kShopImageFormats.begin(), kShopImageFormats.end(),
                     [&format](const char* known) { return format == known; });
}

// The size a picture of `size` is read at: `requested` bounds it when it is smaller, keeping its shape.
QSize read_size(const QSize& size, const QSize& requested) {
  // A side of zero or less is free and takes the picture's own length. For a 2000 × 1000 picture,
  // a request of 500 × 0 becomes a box of 500 × 1000, and the result is 500 × 250.
  const int width = requested.width() > 0 ? requested.width() : size.width();
  const int height = requested.height() > 0 ? requested.height() : size.height();
  if (width >= size.width() && height >= size.height()) return size;
  // Very flat pictures can round down to a zero side: 4000 × 1 at width 100 would be 100 × 0, so
  // each side is raised to at least 1.
  return size.scaled(QSize(width, height), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

asio::awaitable<Result<QImage>> load_shop_image(std::string address, QSize requested) {
  // The turn is a local of the coroutine, so its place stays taken through the decoding as well as
  // the fetch.
  NUVEL_CO_TRY(turn, co_await media::wait_for_media_turn());
  NUVEL_CO_TRY(asset, co_await nuvel::shop::fetch_shop_asset(address, nuvel::shop::ShopAssetKind::image));
  auto decode = [bytes = std::move(asset.bytes), requested] { return decode_shop_image(bytes, requested); };
  // Two results are nested: the outer one tells whether the blocking work could run, the inner one
  // is the decoder's own outcome.
  Result<Result<QImage>> decoded = co_await blocking::run(std::move(decode));
  if (!decoded) co_return fail("The shop image could not be read: " + decoded.error().message);
  co_return std::move(*decoded);
}

// What the response and its work share: the work hands its outcome over here, and finishes the response
// only while the response still lives.
struct ResponseLink {
  std::mutex mutex;
  QQuickImageResponse* owner = nullptr;
  QImage image;
  QString error;
};

class ShopImageResponse final : public QQuickImageResponse {
 public:
  ShopImageResponse(const QString& id, const QSize& requested) : link_(std::make_shared<ResponseLink>()) {
    link_->owner = this;
    // Without the abort option Qt skips invalid characters, and a damaged id would decode to some
    // other address instead of failing.
    const QByteArray::FromBase64Result address =
        QByteArray::fromBase64Encoding(id.toLatin1(), kIdEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!address) {
      deliver(link_, fail("The shop image address is not valid."));
      return;
    }
    // Captures the link and not the response, which may be destroyed while the work is still
    // waiting.
    auto work = [link = link_, text = address.decoded.toStdString(), requested]() -> asio::awaitable<void> {
      Result<QImage> image = fail("The shop image could not be loaded.");
      try {
        image = co_await load_shop_image(text, requested);
      } catch (...) {
        // An escaping exception would be dropped by the spawned work and the response would never
        // finish, so it becomes an ordinary error.
        image = fail("The shop image could not be loaded.");
      }
      deliver(link, std::move(image));
    };
    Result<std::shared_ptr<media::MediaWork>> started = media::spawn_media_work(std::move(work));
    if (!started) {
      deliver(link_, started.error());
      return;
    }
    work_ = std::move(*started);
  }

  ShopImageResponse(const ShopImageResponse&) = delete;
  ShopImageResponse& operator=(const ShopImageResponse&) = delete;

  ~ShopImageResponse() override {
    {
      // Waits for a delivery in progress; a later one finds no owner and drops its outcome. The
      // cancellation after it only ends the work sooner.
      std::lock_guard lock(link_->mutex);
      link_->owner = nullptr;
    }
    if (work_) work_->cancel();
  }

  QQuickTextureFactory* textureFactory() const override {
    std::lock_guard lock(link_->mutex);
    return link_->image.isNull() ? nullptr : QQuickTextureFactory::textureFactoryForImage(link_->image);
  }

  QString errorString() const override {
    std::lock_guard lock(link_->mutex);
    return link_->error;
  }

  // Does not finish the response itself: the cancelled work still passes through deliver(), which
  // emits finished().
  void cancel() override {
    if (work_) work_->cancel();
  }

 private:
  // Under the lock, so that the response cannot go while it is told; the signal only queues a call to the
  // loader's thread.
  static void deliver(const std::shared_ptr<ResponseLink>& link, Result<QImage> outcome) {
    std::lock_guard lock(link->mutex);
    if (link->owner == nullptr) return;
    if (outcome) {
      link->image = std::move(*outcome);
    } else {
      link->error = QString::fromStdString(outcome.error().message);
    }
    emit link->owner->finished();
  }

  std::shared_ptr<ResponseLink> link_;
  std::shared_ptr<media::MediaWork> work_;
};

}  // namespace

QString shop_image_url(const QString& address) {
  return QStringLiteral("image://") + QLatin1String(kShopImageProviderId) + QLatin1Char('/') +
         QString::fromLatin1(address.toUtf8().toBase64(kIdEncoding));
}

Result<QImage> decode_shop_image(const std::string& bytes, const QSize& requested) {
  // Wraps the bytes without copying them, so `bytes` must outlive the reader; both uses end within
  // this function.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  if (!known_format(reader.format()))
    return fail("The shop image could not be read: not a PNG, JPEG, WebP or GIF picture");
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty())
    return fail("The shop image could not be read: " + reader.errorString().toStdString());
  // Checked before read() unpacks the pixels. Widening one factor first keeps the product from
  // overflowing an int, as 65536 × 65536 would. 4096 × 4096 just passes.
  if (static_cast<std::int64_t>(size.width()) * size.height() > kMaxShopImagePixels)
    return fail("The shop image is larger than " + std::to_string(kMaxShopImagePixels) + " pixels.");
  const QSize target = read_size(size, requested);
  if (target != size) reader.setScaledSize(target);
  QImage image = reader.read();
  // A valid header does not prove a whole picture: a truncated body can still fail here.
  if (image.isNull()) return fail("The shop image could not be read: " + reader.errorString().toStdString());
  return image;
}

QQuickImageResponse* ShopImageProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  return new ShopImageResponse(id, requestedSize);
}

}  // namespace nuvel::desktop::media
