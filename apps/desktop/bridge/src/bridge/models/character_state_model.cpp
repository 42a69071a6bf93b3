/*
 * Keeps how the character looks, in emotion, physics quality, scale and visibility, and signals
 * QML once a changed value is stored. The fields are plain values that this code neither
 * interprets nor links.
 */
#include "bridge/models/character_state_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

// Starting values are set without signals, so calling setVisible(true) on a new model emits
// nothing.
struct CharacterStateModelState {
  QString emotion{QStringLiteral("neutral")};
  QString physicsQuality{QStringLiteral("balanced")};
  double scale{1.0};
  bool visible{true};
};

CharacterStateModel::CharacterStateModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<CharacterStateModelState>()) {}
// Placed after the state struct's definition, which unique_ptr needs in order to delete it.
CharacterStateModel::~CharacterStateModel() = default;

QString CharacterStateModel::emotion() const { return state_->emotion; }
QString CharacterStateModel::physicsQuality() const { return state_->physicsQuality; }
double CharacterStateModel::scale() const { return state_->scale; }
bool CharacterStateModel::visible() const { return state_->visible; }

void CharacterStateModel::setEmotion(const QString& value) {
  if (store_if_changed(state_->emotion, value)) emit emotionChanged();
}
void CharacterStateModel::setPhysicsQuality(const QString& value) {
  if (store_if_changed(state_->physicsQuality, value)) emit physicsQualityChanged();
}
// Zero and negative scales are stored as given, so limits belong to the caller.
void CharacterStateModel::setScale(double value) {
  if (store_if_changed(state_->scale, value)) emit scaleChanged();
}
void CharacterStateModel::setVisible(bool value) {
  if (store_if_changed(state_->visible, value)) emit visibleChanged();
}

}  // namespace nuvel::desktop::models
