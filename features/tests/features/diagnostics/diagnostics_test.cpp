#include "features/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "features/settings/launcher_settings.hpp"
#include "testing/fixture_files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1767225600123;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A crashed runtime whose first event was no readiness, as the supervisor reports it.
records::RuntimeStatusSnapshot protocol_failure() {
  records::RuntimeStatusSnapshot status;
  status.state = records::RuntimeProcessState::crashed;
  status.observed_at_ms = 1767225600000;
  status.recommended_poll_interval_ms = 500;
  status.event_sequence = 7;
  status.phase = records::RuntimePhase::failed;
  status.last_error = "RUNTIME_PROTOCOL_ERROR: first runtime event was not readiness";
  status.crash_loop = {false, 2, 3, 120000, 300000, json::u128(1767225500000), std::nullopt, std::nullopt};
  return status;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-diagnostics");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    env_.set("APPDATA", (root() / "roaming").string());
    env_.set("LOCALAPPDATA", (root() / "local").string());
    env_.unset("NUVEL_BACKEND_BASE_URL");
  }
  const fs::path& root() const { return dir_->path(); }
  fs::path diagnostics_dir() const { return root() / "local" / "Nuvel" / "diagnostics"; }
  fs::path logs_dir() const { return root() / "local" / "Nuvel" / "logs"; }

  // The handoff the stored settings would give now.
  records::RuntimeConfigSnapshot fresh_handoff(std::string backend) const {
    auto settings = settings::load_settings();
    EXPECT_TRUE(settings);
    return settings::launch_config(settings->settings, std::move(backend), "mika", std::nullopt);
  }

  ExportEvidence evidence(RuntimeEvidence runtime) const {
    records::SpeechModelStatus model;
    model.state = records::SpeechModelState::ready;
    model.model_id = "nuvel-asr-small";
    model.model_name = "Small speech model";
    model.revision = "2026.11.0";
    model.installed_size_bytes = 1234;
    model.verified = true;
    model.message = "ready";
    return ExportEvidence{std::move(runtime), model, [] { return kNow; }};
  }

  testing::ScopedEnv env_;
  std::optional<testing::TempDir> dir_;
};

TEST_F(DiagnosticsTest, ExportMatchesItsGoldenFileAndIsNamedByItsTime) {
  ASSERT_TRUE(settings::save_settings(settings::default_settings()));
  RuntimeEvidence runtime{protocol_failure(),
                          fresh_handoff("https://user:pass@API.Nuvel.App:8443/v1/path?query=1#frag")};
  auto exported = export_bundle(evidence(runtime));
  ASSERT_TRUE(exported) << exported.error().message;
  const fs::path file = diagnostics_dir() / "nuvel-diagnostics-1767225600123.json";
  EXPECT_EQ(exported->path, file.string());
  EXPECT_EQ(exported->created_at_ms, kNow);
  EXPECT_TRUE(exported->exported);
  EXPECT_EQ(exported->included, included_categories());
  EXPECT_EQ(exported->excluded, excluded_items());
  EXPECT_EQ(testing::read_file(file),
            testing::fixture("features/tests/features/diagnostics/fixtures/diagnostics-export.json"));
  EXPECT_EQ(exported->size_bytes, fs::file_size(file));
  EXPECT_EQ(testing::file_mode(file), 0600);

  // A second export in the same millisecond replaces the first.
  auto again = export_bundle(evidence(runtime));
  ASSERT_TRUE(again);
  EXPECT_EQ(std::distance(fs::directory_iterator(diagnostics_dir()), fs::directory_iterator()), 1);
}

TEST_F(DiagnosticsTest, TheExportHoldsNoSecretNoAddressAndNoPath) {
  const std::string token = "tok-4f1c9a0e77";
  const std::string email = "alice.liddell@example.org";
  write(
      root() / "roaming" / "Nuvel" / "auth.json",
      R"({"backend_base_url":"https://api.nuvel.app/","email":")" + email + R"(","token":")" + token + "\"}");
  records::LauncherSettings settings = settings::default_settings();
  settings.mic_device = "Alice's AirPods";
  ASSERT_TRUE(settings::save_settings(settings));
  records::RuntimeStatusSnapshot status = protocol_failure();
  status.last_error =
      "RUNTIME_START_FAILED: " + root().string() + "/nuvel-runtime could not start for " + email;
  status.executable_path = root().string() + "/bin/nuvel-runtime";
  records::RuntimeConfigSnapshot handoff =
      fresh_handoff("https://" + email + ":" + token + "@api.nuvel.app/");
  handoff.speech_model_dir = root().string() + "/models";
  auto exported = export_bundle(evidence({status, handoff}));
  ASSERT_TRUE(exported) << exported.error().message;
  const std::string text = testing::read_file(exported->path);
  EXPECT_NE(text.find("\"issues\": [\n    \"Runtime reported RUNTIME_START_FAILED.\"\n  ]"),
            std::string::npos)
      << text;
  std::vector<std::string> forbidden = {token, email, "AirPods", root().string(), "/home/", "/root"};
  if (auto home = testing::ScopedEnv::get("HOME"); home && home->size() > 1) forbidden.push_back(*home);
  for (const std::string& needle : forbidden) {
    EXPECT_EQ(text.find(needle), std::string::npos) << "found " << needle;
  }
}

TEST_F(DiagnosticsTest, ContractStateTable) {
  struct Case {
    const char* name;
    std::function<void(records::RuntimeStatusSnapshot&)> change;
    std::optional<std::uint32_t> runtime_protocol;
    std::optional<bool> compatible;
    std::optional<std::string> recommendation;
  };
  const std::optional<std::string> reinstall = std::string(kReinstallAdvice);
  const Case cases[] = {
      {"a protocol error without advice of its own", [](auto&) {}, 3, false, reinstall},
      {"the crash loop's advice wins",
       [](auto& s) { s.crash_loop.recommendation = "Wait five minutes, then start Nuvel again."; }, 3, false,
       "Wait five minutes, then start Nuvel again."},
      {"no events and no error", [](auto& s) { s.event_sequence = 0, s.last_error.reset(); }, std::nullopt,
       std::nullopt, std::nullopt},
      {"events and no error", [](auto& s) { s.last_error.reset(); }, 3, true, std::nullopt},
      {"the prefix is case-sensitive", [](auto& s) { s.last_error = "runtime_protocol_error: x"; }, 3, true,
       std::nullopt},
      {"the prefix alone counts", [](auto& s) { s.last_error = std::string(kProtocolErrorPrefix); }, 3, false,
       reinstall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::RuntimeStatusSnapshot status = protocol_failure();
    c.change(status);
    const RuntimeContractState contract = runtime_contract({status, std::nullopt}, std::nullopt);
    EXPECT_EQ(contract.runtime_protocol_version, c.runtime_protocol);
    EXPECT_EQ(contract.protocol_compatible, c.compatible);
    EXPECT_EQ(contract.recommendation, c.recommendation);
    EXPECT_EQ(contract.repair_recommended, c.recommendation.has_value());
    EXPECT_EQ(contract.launcher_protocol_version, 3U);
    EXPECT_EQ(contract.crash_loop_exit_count, 2U);
    EXPECT_FALSE(contract.contract_version);
    EXPECT_FALSE(contract.handoff_state);
    EXPECT_FALSE(contract.handoff_code);
    EXPECT_FALSE(contract.handoff_source);
    EXPECT_FALSE(contract.handoff_stale);
  }
}

TEST_F(DiagnosticsTest, TheHandoffIsFreshOnlyWhenItMatchesTheStoredSettings) {
  ASSERT_TRUE(settings::save_settings(settings::default_settings()));
  records::RuntimeConfigSnapshot handoff = fresh_handoff("https://api.nuvel.app/");
  const auto stored = stored_settings_or_none();
  ASSERT_TRUE(stored);

  RuntimeContractState fresh = runtime_contract({protocol_failure(), handoff}, stored);
  EXPECT_EQ(fresh.contract_version, std::optional<std::string>("1.0.0"));
  EXPECT_EQ(fresh.handoff_state, std::optional<std::string>("ready"));
  EXPECT_EQ(fresh.handoff_code, std::optional<std::string>("RUNTIME_CONFIG_READY"));
  EXPECT_EQ(fresh.handoff_source, std::optional<std::string>("fresh"));
  EXPECT_EQ(fresh.handoff_stale, std::optional<bool>(false));

  records::RuntimeConfigSnapshot older = handoff;
  older.mic_mode = "open_mic";
  RuntimeContractState stale = runtime_contract({protocol_failure(), older}, stored);
  EXPECT_EQ(stale.handoff_state, std::optional<std::string>("ready"));
  EXPECT_FALSE(stale.handoff_source);
  EXPECT_EQ(stale.handoff_stale, std::optional<bool>(true));

  RuntimeContractState unchecked = runtime_contract({protocol_failure(), handoff}, std::nullopt);
  EXPECT_EQ(unchecked.handoff_state, std::optional<std::string>("ready"));
  EXPECT_FALSE(unchecked.handoff_source) << "freshness is not claimed without the settings to compare";
  EXPECT_FALSE(unchecked.handoff_stale);

  records::RuntimeConfigSnapshot other_format = handoff;
  other_format.schema_version = 2;
  EXPECT_FALSE(runtime_contract({protocol_failure(), other_format}, stored).handoff_state);
}

TEST_F(DiagnosticsTest, ExportWithoutHandoffUnreadableSettingsAndUncodedErrors) {
  write(root() / "roaming" / "Nuvel" / "launcher-settings.json", "{broken");
  records::RuntimeStatusSnapshot status = protocol_failure();
  status.last_error = "runtime ended without a code";
  ExportEvidence unmeasured{{status, std::nullopt}, std::nullopt, [] { return kNow; }};
  auto exported = export_bundle(unmeasured);
  ASSERT_TRUE(exported) << exported.error().message;
  auto document = json::parse(testing::read_file(exported->path));
  ASSERT_TRUE(document) << document.error().message;
  const json::Value& contract = *document->find("runtimeContract");
  for (const char* key : {"contractVersion", "handoffState", "handoffCode", "handoffSource", "handoffStale"})
    EXPECT_TRUE(contract.find(key)->is_null()) << key;
  EXPECT_EQ(document->find("backend")->find("host")->as_string(), "api.nuvel.app") << "the default endpoint";
  const json::Array& issues = document->find("issues")->as_array();
  ASSERT_EQ(issues.size(), 1U) << "a last error without a colon adds no issue";
  EXPECT_TRUE(issues[0].as_string().starts_with(
      "Could not read launcher settings metadata: Could not parse launcher settings: "))
      << issues[0].as_string();
  const json::Value& model = *document->find("speechModel");
  // Nothing was measured: null, never a text where the format has a boolean or a state.
  for (const char* key : {"modelId", "revision", "verified", "state"})
    EXPECT_TRUE(model.find(key)->is_null()) << key;
  for (const char* key : {"displayCount", "cameraCount", "microphoneCount"})
    EXPECT_TRUE(document->find("capture")->find(key)->is_null()) << key;
  EXPECT_TRUE(document->find("launcher")->find("buildId")->is_null());

  status.last_error = "/var/lib/nuvel/run: gone";
  auto uncoded = export_bundle({{status, std::nullopt}, std::nullopt, [] { return kNow + 1; }});
  ASSERT_TRUE(uncoded);
  const std::string text = testing::read_file(uncoded->path);
  EXPECT_NE(text.find("Runtime reported an error without a code."), std::string::npos);
  EXPECT_EQ(text.find("/var/lib"), std::string::npos);
}

TEST(DiagnosticsBackendHost, HostNameAlone) {
  struct Case {
    const char* address;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://api.nuvel.app/", "api.nuvel.app"},
      {"https://user:pw@API.Nuvel.App:8443/v1/?q=1#f", "api.nuvel.app"},
      {"http://127.0.0.1:8080/", "127.0.0.1"},
      {"http://[::1]:9/", "[::1]"},
      {"not a url", std::nullopt},
      {"mailto:someone@example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(backend_host(c.address), c.host);
  }
}

TEST_F(DiagnosticsTest, SummaryMatchesItsGoldenFileAndOnlyLooks) {
  ASSERT_TRUE(settings::save_settings(settings::default_settings()));
  auto before = summarize({protocol_failure(), std::nullopt});
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_FALSE(before->logs_available);
  EXPECT_FALSE(before->auth_file_present);
  EXPECT_FALSE(fs::exists(diagnostics_dir())) << "the summary creates nothing";
  EXPECT_FALSE(fs::exists(logs_dir()));

  fs::create_directories(root() / "roaming" / "Nuvel" / "auth.json");  // a folder is no stored session
  EXPECT_FALSE(summarize({protocol_failure(), std::nullopt})->auth_file_present);
  fs::remove(root() / "roaming" / "Nuvel" / "auth.json");
  write(root() / "roaming" / "Nuvel" / "auth.json", "{}");

  auto logs = prepare_logs_folder();
  ASSERT_TRUE(logs) << logs.error().message;
  EXPECT_EQ(*logs, logs_dir());
  EXPECT_TRUE(fs::is_directory(logs_dir()));

  auto summary = summarize({protocol_failure(), fresh_handoff("https://api.nuvel.app/")});
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_TRUE(summary->logs_available);
  EXPECT_TRUE(summary->auth_file_present);
  auto text = summary->to_json_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(replace_all(*text, root().string(), "<root>"),
            testing::fixture("features/tests/features/diagnostics/fixtures/diagnostics-summary.json"));
}

TEST_F(DiagnosticsTest, FolderFailures) {
  env_.unset("LOCALAPPDATA");
  EXPECT_EQ(testing::outcome(summarize({})), "Could not resolve local application data for Nuvel");
  EXPECT_EQ(testing::outcome(export_bundle({})), "Could not resolve local application data for Nuvel");
  EXPECT_EQ(testing::outcome(prepare_logs_folder()), "Could not resolve local application data for Nuvel");
  env_.set("LOCALAPPDATA", (root() / "local").string());
  env_.unset("APPDATA");
  EXPECT_EQ(testing::outcome(paths()), "Could not resolve application data for Nuvel");
  env_.set("APPDATA", (root() / "roaming").string());

  write(root() / "local" / "Nuvel", "a file where the folder goes");
  EXPECT_TRUE(
      testing::outcome(export_bundle({})).starts_with("Could not create diagnostics export directory: "));
  EXPECT_TRUE(
      testing::outcome(prepare_logs_folder()).starts_with("Could not create diagnostics logs directory: "));
}

}  // namespace
}  // namespace nuvel::diagnostics
