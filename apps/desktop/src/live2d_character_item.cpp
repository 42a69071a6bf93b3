/*
 * Constructs and destroys an item that adds nothing to QQuickItem.
 */
#include "live2d_character_item.hpp"

Live2DCharacterItem::Live2DCharacterItem(QQuickItem* parent) : QQuickItem(parent) {}

Live2DCharacterItem::~Live2DCharacterItem() = default;
