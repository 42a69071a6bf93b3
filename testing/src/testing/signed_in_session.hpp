// A stored sign-in for a test: `auth.json` under the roaming folder `roaming`/Nuvel, bound to `backend` and
// holding `token` protected with the key of XDG_CONFIG_HOME (which the test points at a folder of its own).
// Header-only; the test links nuvel_capabilities for the token protection.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "capabilities/token_protection.hpp"
#include "support/base64.hpp"
#include "support/result.hpp"

namespace nuvel::testing {

inline Result<void> store_signed_in_session(const std::filesystem::path& roaming, const std::string& backend,
                                            std::string_view token, std::string_view email_status = "valid") {
  auto sealed = protection::protect(token);
  if (!sealed) return sealed.error();
  std::filesystem::create_directories(roaming / "Nuvel");
  std::ofstream(roaming / "Nuvel" / "auth.json")
      << R"({"backend_base_url":")" + backend + R"(","email_status":")" + std::string(email_status) +
             R"(","token_dpapi":")" + util::base64_encode(*sealed) + R"("})";
  return {};
}

}  // namespace nuvel::testing
