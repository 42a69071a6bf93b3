/*
 * Keeps the requested scheme apart from the effective one. Setter calls and application palette
 * changes both end in update(), which works out the effective scheme again and signals only when
 * it differs.
 */
#include "shell/color_scheme_hints.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace nuvel::desktop::shell {

ColorSchemeHints::ColorSchemeHints(QObject* parent) : QObject(parent), current_(systemColorScheme()) {
  if (qGuiApp != nullptr) qGuiApp->installEventFilter(this);
}

ColorSchemeHints::ColorScheme ColorSchemeHints::colorScheme() const { return current_; }

void ColorSchemeHints::setColorScheme(ColorScheme scheme) {
  requested_ = scheme;
  update();
}

void ColorSchemeHints::unsetColorScheme() { setColorScheme(ColorScheme::Unknown); }

ColorSchemeHints::ColorScheme ColorSchemeHints::systemColorScheme() {
  if (qGuiApp == nullptr) return ColorScheme::Unknown;
  const QPalette palette = QGuiApplication::palette();
  // The comparison is strict, so equal lightness counts as Light.
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness()
             ? ColorScheme::Dark
             : ColorScheme::Light;
}

bool ColorSchemeHints::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange) update();
  // The event is passed on, not consumed, so the application still handles its palette change.
  return QObject::eventFilter(watched, event);
}

void ColorSchemeHints::update() {
  const ColorScheme next = requested_ == ColorScheme::Unknown ? systemColorScheme() : requested_;
  // While Light or Dark is requested, a palette change stops here.
  if (next == current_) return;
  current_ = next;
  emit colorSchemeChanged(current_);
}

}  // namespace nuvel::desktop::shell
