// The launcher window's title bar in the colours of the program's theme: dark mode with the caption
// #151C1F and white text in the dark scheme, the system's defaults in any other. The colours are the three
// 4-byte window attributes of the Windows desktop window manager, written in a fixed order through a
// TitleBarStyler; the X11 window manager decorates windows in its own colours, so the platform's styler
// here does nothing and the attributes matter only to a styler that can set them.
//
// GUI thread only.
#pragma once

#include <QWindow>
#include <array>
#include <cstdint>

#include "shell/color_scheme_hints.hpp"

namespace nuvel::desktop::shell {

inline constexpr std::uint32_t kTitleBarImmersiveDarkMode = 20;
inline constexpr std::uint32_t kTitleBarCaptionColor = 35;
inline constexpr std::uint32_t kTitleBarTextColor = 36;
// The value that gives an attribute back its system default.
inline constexpr std::uint32_t kTitleBarColorDefault = 0xFFFFFFFF;
// Colour values are 0x00BBGGRR: #151C1F and white.
inline constexpr std::uint32_t kTitleBarDarkCaption = 0x1F1C15;
inline constexpr std::uint32_t kTitleBarDarkText = 0xFFFFFF;

struct TitleBarAttribute {
  std::uint32_t attribute;
  std::uint32_t value;
  friend bool operator==(const TitleBarAttribute&, const TitleBarAttribute&) = default;
};

// The three attributes for `scheme`, in the order they are written; only Dark counts as dark.
std::array<TitleBarAttribute, 3> titleBarAttributes(ColorSchemeHints::ColorScheme scheme);

class TitleBarStyler {
 public:
  virtual ~TitleBarStyler() = default;
  // Writes one attribute of the native window; failures are ignored, so that a system without the
  // attribute keeps its default look.
  virtual void setWindowAttribute(WId window, std::uint32_t attribute, std::uint32_t value) = 0;
};

// The styler of this platform; it lives until the process ends.
TitleBarStyler& title_bar_styler();

// Writes the three attributes of `scheme` on the window's native handle (created if it does not exist
// yet); nothing for a null window.
void applyWindowTitleBarColors(QWindow* window, ColorSchemeHints::ColorScheme scheme, TitleBarStyler& styler);

// Applies the current scheme of `hints` now and again on every change, for as long as the window lives.
void followColorScheme(QWindow& window, ColorSchemeHints& hints, TitleBarStyler& styler);

}  // namespace nuvel::desktop::shell
