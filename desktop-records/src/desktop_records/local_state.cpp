/*
 * Converts the sign-in session, the overlay placement and the runtime configuration snapshot
 * between JSON text and plain structs. Reading goes through json::read and the record tables in
 * the header; only the session has a hand-made writer, because its output differs from its table.
 */
#include "desktop_records/local_state.hpp"

#include "desktop_records/file_text.hpp"

namespace nuvel::json {

void Codec<records::StoredAuth>::write(Writer& out, const records::StoredAuth& auth) {
  // An empty string counts as absent, so its key is dropped as well. The reader's defaults turn
  // the missing key back into an empty string, so a write followed by a read gives an equal
  // record, apart from `token`.
  auto member_if_set = [&out](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out.key(key);
    out.string(value);
  };
  out.begin_object();
  out.key("backend_base_url");
  out.string(auth.backend_base_url);
  out.key("email_status");
  out.string(auth.email_status);
  member_if_set("email", auth.email);
  member_if_set("account_label", auth.account_label);
  // `token` is left out on purpose: a session token is never stored in the clear.
  member_if_set("token_dpapi", auth.token_dpapi);
  member_if_set("token_keychain_account", auth.token_keychain_account);
  out.end_object();
}

}  // namespace nuvel::json

namespace nuvel::records {

void OverlayPlacement::serialize(json::Writer& out) const {
  json::Codec<OverlayPlacement>::write(out, *this);
}

json::Value OverlayPlacement::to_json_value() const {
  // Integers of at most 32 bits and floats only: the conversion cannot fail.
  return json::to_value(*this).value();
}

// Only `backend_base_url` has to be present in the text; the other six members fall back to empty
// strings.
Result<StoredAuth> read_stored_auth(std::string_view text) { return json::read<StoredAuth>(text); }

std::string write_stored_auth(const StoredAuth& auth) { return json::write_compact(auth); }

Result<OverlayPlacement> read_overlay_placement(std::string_view text) {
  return json::read<OverlayPlacement>(text);
}

Result<std::string> write_overlay_placement(const OverlayPlacement& placement) {
  return pretty_file_text(placement);
}

Result<RuntimeConfigSnapshot> read_runtime_config_snapshot(std::string_view text) {
  return json::read<RuntimeConfigSnapshot>(text);
}

}  // namespace nuvel::records
