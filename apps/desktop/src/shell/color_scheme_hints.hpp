// The application's colour scheme, which Qt 6.4 does not have (its style hints learn it in 6.5): the scheme
// the appearance setting asks for (dark or light), or, while it asks for none, the system's, judged from
// the application palette (dark when the window colour is darker than the text drawn on it) and judged
// again whenever the palette changes. The QML theme writes it as the singleton ColorSchemeHints of module
// Nuvel.Shell; the shell's title-bar styling follows its change signal.
//
// One instance, created by the start-up after the Qt application and living as long as it. GUI thread only.
#pragma once

#include <QObject>

namespace nuvel::desktop::shell {

class ColorSchemeHints : public QObject {
  Q_OBJECT
  Q_PROPERTY(ColorScheme colorScheme READ colorScheme WRITE setColorScheme RESET unsetColorScheme NOTIFY
                 colorSchemeChanged)

 public:
  // The values of Qt's own enumeration from 6.5.
  enum class ColorScheme { Unknown, Light, Dark };
  Q_ENUM(ColorScheme)

  explicit ColorSchemeHints(QObject* parent = nullptr);

  ColorScheme colorScheme() const;
  // Light or dark fixes the scheme; Unknown leaves it to the system, as unsetColorScheme does.
  void setColorScheme(ColorScheme scheme);
  void unsetColorScheme();

  // The system's scheme as the application palette shows it.
  static ColorScheme systemColorScheme();

 signals:
  void colorSchemeChanged(nuvel::desktop::shell::ColorSchemeHints::ColorScheme scheme);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();

  ColorScheme requested_ = ColorScheme::Unknown;
  ColorScheme current_;
};

}  // namespace nuvel::desktop::shell
