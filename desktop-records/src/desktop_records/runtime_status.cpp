/*
 * Builds the snapshot's JSON value from its RecordDef field table.
 */
#include "desktop_records/runtime_status.hpp"

namespace nuvel::records {

Result<json::Value> RuntimeStatusSnapshot::to_json_value() const { return json::to_value(*this); }

}  // namespace nuvel::records
