/*
 * Holds a loaded flag and two reward records, each with its own signal. The flag is not derived
 * from the records, so the caller sets it, and the order of calls decides which records a
 * loadedChanged handler finds.
 */
#include "bridge/models/rewards_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct RewardsModelState {
  bool loaded{false};
  // An empty map here reads the same before loading as after loading an empty record; the loaded
  // flag is what can tell them apart.
  QVariant wish{QVariant(QVariantMap())};
  QVariant daily{QVariant(QVariantMap())};
};

RewardsModel::RewardsModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<RewardsModelState>()) {}
RewardsModel::~RewardsModel() = default;

bool RewardsModel::loaded() const { return state_->loaded; }
QVariant RewardsModel::wish() const { return state_->wish; }
QVariant RewardsModel::daily() const { return state_->daily; }

void RewardsModel::setLoaded(bool value) {
  if (store_if_changed(state_->loaded, value)) emit loadedChanged();
}
void RewardsModel::setWish(const QVariant& value) {
  if (store_if_changed(state_->wish, value)) emit wishChanged();
}
void RewardsModel::setDaily(const QVariant& value) {
  if (store_if_changed(state_->daily, value)) emit dailyChanged();
}

}  // namespace nuvel::desktop::models
