/*
 * Keeps two QVariant values behind a private state pointer and hands out copies, so a caller that
 * edits a returned list must pass it back through the setter to change the model.
 */
#include "bridge/models/characters_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct CharactersModelState {
  QVariant items{QVariant(QVariantList())};
  QVariant assets{QVariant(QVariantList())};
};

CharactersModel::CharactersModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<CharactersModelState>()) {}
// Defined here because unique_ptr can delete CharactersModelState only where the struct is
// complete.
CharactersModel::~CharactersModel() = default;

QVariant CharactersModel::items() const { return state_->items; }
QVariant CharactersModel::assets() const { return state_->assets; }

void CharactersModel::setItems(const QVariant& value) {
  if (store_if_changed(state_->items, value)) emit itemsChanged();
}
void CharactersModel::setAssets(const QVariant& value) {
  if (store_if_changed(state_->assets, value)) emit assetsChanged();
}

}  // namespace nuvel::desktop::models
