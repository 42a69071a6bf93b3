/*
 * Lets a shop address through to the pages only after the catalog's asset check, and equips the
 * engine with the provider that the picture urls name. A refusal is an empty text, not an error.
 */
#include "bridge/features/media/shop_media_url.hpp"

#include <QQmlEngine>
#include <string>

#include "bridge/features/media/shop_image_provider.hpp"
#include "features/shop/hosted_catalog.hpp"

namespace nuvel::desktop::media {

QString trusted_shop_media_url(const QString& address) {
  if (address.isEmpty()) return {};
  const std::string text = address.toStdString();
  if (!nuvel::shop::check_asset_url(text, nullptr, "shop media URL")) return {};
  return address;
}

ShopMediaUrls::ShopMediaUrls(QObject* parent) : QObject(parent) {}

ShopMediaUrls* ShopMediaUrls::create(QQmlEngine* engine, QJSEngine* /*script_engine*/) {
  const QString provider = QString::fromLatin1(kShopImageProviderId);
  // The engine takes ownership of the added provider; one already registered under this id is
  // kept.
  if (engine != nullptr && engine->imageProvider(provider) == nullptr)
    engine->addImageProvider(provider, new ShopImageProvider);
  return new ShopMediaUrls(nullptr);
}

QString ShopMediaUrls::trusted(const QString& address) const { return trusted_shop_media_url(address); }

QString ShopMediaUrls::image(const QString& address) const {
  const QString checked = trusted_shop_media_url(address);
  // The check has to come first, since shop_image_url() encodes whatever it is given.
  return checked.isEmpty() ? QString() : shop_image_url(checked);
}

}  // namespace nuvel::desktop::media
