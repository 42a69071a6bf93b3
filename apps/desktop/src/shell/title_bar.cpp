/*
 * Turns a colour scheme into three attribute writes on a window and sends them through the
 * TitleBarStyler the caller passes in. followColorScheme writes once at the start and then repeats
 * the same path from the hints' change signal.
 */
#include "shell/title_bar.hpp"

namespace nuvel::desktop::shell {
namespace {

class X11TitleBarStyler final : public TitleBarStyler {
 public:
  void setWindowAttribute(WId, std::uint32_t, std::uint32_t) override {}
};

}  // namespace

std::array<TitleBarAttribute, 3> titleBarAttributes(ColorSchemeHints::ColorScheme scheme) {
  // A switch away from Dark writes 0 and twice 0xFFFFFFFF, so the earlier dark values are
  // replaced, not left behind.
  const bool dark = scheme == ColorSchemeHints::ColorScheme::Dark;
  return {{{kTitleBarImmersiveDarkMode, dark ? 1U : 0U},
           {kTitleBarCaptionColor, dark ? kTitleBarDarkCaption : kTitleBarColorDefault},
           {kTitleBarTextColor, dark ? kTitleBarDarkText : kTitleBarColorDefault}}};
}

TitleBarStyler& title_bar_styler() {
  static X11TitleBarStyler styler;
  return styler;
}

void applyWindowTitleBarColors(QWindow* window, ColorSchemeHints::ColorScheme scheme,
                               TitleBarStyler& styler) {
  if (window == nullptr) return;
  const WId handle = window->winId();
  for (const TitleBarAttribute& attribute : titleBarAttributes(scheme)) {
    styler.setWindowAttribute(handle, attribute.attribute, attribute.value);
  }
}

void followColorScheme(QWindow& window, ColorSchemeHints& hints, TitleBarStyler& styler) {
  applyWindowTitleBarColors(&window, hints.colorScheme(), styler);
  // The window is the connection's context, so Qt drops the connection with it; the styler is held
  // by reference and must outlive that connection.
  QObject::connect(&hints, &ColorSchemeHints::colorSchemeChanged, &window,
                   [window = &window, &styler](ColorSchemeHints::ColorScheme scheme) {
                     applyWindowTitleBarColors(window, scheme, styler);
                   });
}

}  // namespace nuvel::desktop::shell
