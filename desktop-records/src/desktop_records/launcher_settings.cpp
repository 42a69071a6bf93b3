#include "desktop_records/launcher_settings.hpp"

#include "desktop_records/file_text.hpp"

namespace nuvel::records {

Result<LauncherSettings> LauncherSettings::from_value(json::Value value) {
  return json::from_value<LauncherSettings>(value);
}

void LauncherSettings::serialize(json::Writer& out) const {
  json::Codec<LauncherSettings>::write(out, *this);
}

json::Value LauncherSettingsSnapshot::to_json_value() const {
  // Nothing in this record is wider than 64 bits, so the conversion cannot fail.
  return json::to_value(*this).value();
}

Result<StoredLauncherSettings> read_stored_launcher_settings(std::string_view text) {
  return json::read<StoredLauncherSettings>(text);
}

Result<std::string> write_stored_launcher_settings(const StoredLauncherSettings& stored) {
  return pretty_file_text(stored);
}

}  // namespace nuvel::records
