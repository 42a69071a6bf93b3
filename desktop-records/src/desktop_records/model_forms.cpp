/*
 * Converts character entries and the speech model's status to JSON values through their record
 * tables.
 */
#include "desktop_records/model_forms.hpp"

namespace nuvel::records {

Result<json::Value> CharacterEntry::to_json_value() const { return json::to_value(*this); }

Result<json::Value> SpeechModelStatus::to_json_value() const { return json::to_value(*this); }

}  // namespace nuvel::records
