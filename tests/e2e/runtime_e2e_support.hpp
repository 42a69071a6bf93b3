// What the end-to-end tests of nuvel-runtime share: command lines in the control protocol's form, the
// handoff file, the stored sign-in under a per-run protection key, and reading event lines and files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "capabilities/token_protection.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::e2e {

// The request id of the n-th command: 32 hexadecimal digits.
inline std::string request_id(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  return id;
}

inline std::string command_line(int n, const std::string& command) {
  return R"({"schemaVersion":3,"requestId":")" + request_id(n) + R"(","command":)" + command + "}\n";
}

// A handoff configuration for the backend at `backend`, push-to-talk, screen as the vision source.
inline std::string handoff(const std::string& backend, bool vision_on = false) {
  return R"({"schemaVersion":1,"backendBaseUrl":")" + backend +
         R"(","character":"zo_ruda","language":"en","visionSource":"screen","micDevice":null,)"
         R"("speakerDevice":null,"micMode":"push_to_talk","openMicConsentAccepted":false,"speechModelDir":null,)"
         R"("visionDefaultOn":)" +
         (vision_on ? "true" : "false") + R"(,"overlayRenderQuality":"low","skipAllPermissions":false})";
}

// The stored sign-in for `backend`: auth.json under the roaming folder, holding `token` protected with the
// key of XDG_CONFIG_HOME, which the test points at its own folder for itself and the runtime alike.
inline Result<void> store_signed_in_session(const std::filesystem::path& roaming, const std::string& backend,
                                            std::string_view token) {
  auto sealed = protection::protect(token);
  if (!sealed) return sealed.error();
  std::filesystem::create_directories(roaming / "Nuvel");
  std::ofstream(roaming / "Nuvel" / "auth.json") << R"({"backend_base_url":")" + backend +
                                                        R"(","email_status":"valid","token_dpapi":")" +
                                                        util::base64_encode(*sealed) + R"("})";
  return {};
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A string member of an event, or "<none>".
inline std::string text_member(const json::Value& event, std::string_view key) {
  const auto* v = event.find(key);
  return v && v->is_string() ? v->as_string() : "<none>";
}

inline std::string type_of(const json::Value& event) { return text_member(event, "type"); }

}  // namespace nuvel::e2e
