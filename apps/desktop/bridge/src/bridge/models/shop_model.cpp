/*
 * Backs the shop page's properties with one privately held state struct, which the accessors read
 * and the setters replace. Each setter passes its field and the new value to store_if_changed and
 * emits after the store, so a handler that reads the property back already gets the new value.
 */
#include "bridge/models/shop_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct ShopModelState {
  bool available{false};
  QVariant items{QVariant(QVariantList())};
  QVariant bundles{QVariant(QVariantList())};
  QVariant owned{QVariant(QVariantList())};
  bool signedIn{false};
  QString warning;
};

ShopModel::ShopModel(QObject* parent) : QObject(parent), state_(std::make_unique<ShopModelState>()) {}
// Defaulted here, not in the header, because unique_ptr must see the complete ShopModelState to
// delete it.
ShopModel::~ShopModel() = default;

bool ShopModel::available() const { return state_->available; }
QVariant ShopModel::items() const { return state_->items; }
QVariant ShopModel::bundles() const { return state_->bundles; }
QVariant ShopModel::owned() const { return state_->owned; }
bool ShopModel::signedIn() const { return state_->signedIn; }
QString ShopModel::warning() const { return state_->warning; }

void ShopModel::setAvailable(bool value) {
  if (store_if_changed(state_->available, value)) emit availableChanged();
}
void ShopModel::setItems(const QVariant& value) {
  if (store_if_changed(state_->items, value)) emit itemsChanged();
}
void ShopModel::setBundles(const QVariant& value) {
  if (store_if_changed(state_->bundles, value)) emit bundlesChanged();
}
void ShopModel::setOwned(const QVariant& value) {
  if (store_if_changed(state_->owned, value)) emit ownedChanged();
}
void ShopModel::setSignedIn(bool value) {
  if (store_if_changed(state_->signedIn, value)) emit signedInChanged();
}
// Starts as a null QString, so setting different text signals once and repeating the same text
// signals nothing.
void ShopModel::setWarning(const QString& value) {
  if (store_if_changed(state_->warning, value)) emit warningChanged();
}

}  // namespace nuvel::desktop::models
