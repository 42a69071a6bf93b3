// The shop's pictures for the QML documents: the image provider "shop" of every engine that shows them, so
// that no picture of the catalog is ever loaded by an Image from its address. A picture's url is
// "image://shop/" followed by its catalog address in unpadded Base64url (shop_image_url); the provider
// fetches it through the shop's capped fetch (the catalog's asset rule on the address and on every redirect,
// 8 MiB at most, a larger announced length refused before the body is read) and decodes it only when its
// header declares at most kMaxShopImagePixels pixels, so that neither a long body nor a small file that
// unpacks into a huge picture can make the program grow.
//
// Threading: Qt calls requestImageResponse on its image loader thread; the fetch and the decoding run on the
// desktop's runtime and blocking pool, at most a few at once (shop_media_fetch.hpp). A response finishes
// exactly once, also when it is cancelled, and may be destroyed on any thread; an engine owns its provider.
#pragma once

#include <QtQuick/qquickimageprovider.h>

#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>
#include <string>

#include "support/result.hpp"

namespace nuvel::desktop::media {

inline constexpr char kShopImageProviderId[] = "shop";
// 4096 × 4096: 64 MiB once decoded, and larger than any stage or card shows.
inline constexpr std::int64_t kMaxShopImagePixels = 4096LL * 4096;

// "image://shop/" + the address in unpadded Base64url; the address is not checked here.
QString shop_image_url(const QString& address);

// The picture of a fetched body (PNG, JPEG, WebP or GIF, told by its content), scaled to fit inside
// `requested` when that names a smaller size (a zero side leaves that side free). Errors: "The shop image
// could not be read: " + why, "The shop image is larger than 16777216 pixels.".
Result<QImage> decode_shop_image(const std::string& bytes, const QSize& requested);

class ShopImageProvider : public QQuickAsyncImageProvider {
 public:
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;
};

}  // namespace nuvel::desktop::media
