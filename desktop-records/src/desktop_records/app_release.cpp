/*
 * Parses the update feed body through the field table of AppRelease.
 */
#include "desktop_records/app_release.hpp"

namespace nuvel::records {

Result<AppRelease> read_app_release(std::string_view body) { return json::read<AppRelease>(body); }

}  // namespace nuvel::records
