// UTF-8 text of the records and the runtime as the QString the models and QML take. Any thread.
#pragma once

#include <QString>
#include <string_view>

namespace nuvel::desktop::app_controller {

// Invalid UTF-8 sequences become U+FFFD.
inline QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace nuvel::desktop::app_controller
