// A title-bar styler for tests: every attribute written is recorded with its window, in order.
#pragma once

#include <QWindow>
#include <cstdint>
#include <vector>

#include "shell/title_bar.hpp"

namespace nuvel::desktop::shell {

class RecordingStyler final : public TitleBarStyler {
 public:
  void setWindowAttribute(WId window, std::uint32_t attribute, std::uint32_t value) override {
    windows.push_back(window);
    written.push_back({attribute, value});
  }
  std::vector<WId> windows;
  std::vector<TitleBarAttribute> written;
};

}  // namespace nuvel::desktop::shell
