#include "bridge/features/media/shop_media_url.hpp"

#include <string>

#include "features/shop/hosted_catalog.hpp"

namespace nuvel::desktop {

QString trusted_shop_media_url(const QString& address) {
  if (address.isEmpty()) return {};
  const std::string text = address.toStdString();
  if (!shop::check_asset_url(text, nullptr, "shop media URL")) return {};
  return address;
}

ShopMediaUrls::ShopMediaUrls(QObject* parent) : QObject(parent) {}

QString ShopMediaUrls::trusted(const QString& address) const { return trusted_shop_media_url(address); }

}  // namespace nuvel::desktop
