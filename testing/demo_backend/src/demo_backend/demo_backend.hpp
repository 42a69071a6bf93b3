// The demo backend: the whole backend of the program on this machine, for running and showing it without
// a real backend. It is the test backend's server answering by code: the demo account and account
// creation with e-mail verification (demo_accounts.hpp), the realtime configuration and the voice socket,
// the typed chat turn and its history, spoken replies made with espeak-ng (demo_speech.hpp), the reward
// states, the shop's purchases; and, on a second server that stands in for the download host over TLS, the
// content catalog signed with a development key pair, the content packages, the shop catalog of our own
// items and an update feed that says this version is current. The assistant is a few rules
// (demo_replies.hpp). Both servers listen on 127.0.0.1 only.
//
// Everything it keeps lives in its state folder, made owner-only: the development signing key's seed,
// the demo password, the accounts with their rewards, the chat history, the download host's certificate
// (written afresh at every start), and the packages it assembles. The rewards follow the rules of
// demo_rewards.hpp, by the clock the options give; the shop sells the items of demo_shop.hpp. The key pair
// and the password are made on the first start, so no key or password is part of the tree. One demo runs
// per state folder: a start with a folder another demo holds fails, leaving that demo's state (its
// certificate above all) alone.
//
// Content packages: every "*.zip" in the packages folder (a package with its package.json at the top, as
// the content store installs it) is listed in the catalog; a speech-model folder holding the recogniser's
// five model files is packed into the speech-model package. Without them the catalog lists nothing.
//
// Threading: start() returns once both servers listen; the servers answer on threads of their own, and
// `announce` is called on them (one line at a time, under a lock of the caller's making if it needs one).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capabilities/download_host.hpp"
#include "support/result.hpp"

namespace nuvel::demo {

inline constexpr std::string_view kVoicePath = "/ws/voice/";
inline constexpr std::string_view kCatalogPath = "/packages/catalog-v1.json";
inline constexpr std::string_view kShopCatalogPath = "/shop/v1/catalog-v2.json";

struct DemoOptions {
  std::filesystem::path state_folder;
  std::filesystem::path packages_folder = {};      // none: no packages of its own
  std::filesystem::path speech_model_folder = {};  // none: no speech-model package
  std::uint16_t port = 0;                          // 0: a free port
  std::uint16_t download_port = 0;
  std::function<void(const std::string& line)> announce = [](const std::string&) {};
  // The time of each request, for the reward days; tests move it.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

class DemoBackend {
 public:
  // Makes the state folder's keys and password when missing, assembles the catalog and starts both
  // servers. Errors: the state folder's, a package's or a server's, each naming what failed.
  static Result<std::unique_ptr<DemoBackend>> start(DemoOptions options);

  DemoBackend(const DemoBackend&) = delete;
  DemoBackend& operator=(const DemoBackend&) = delete;
  ~DemoBackend();

  // "http://127.0.0.1:<port>/", the program's NUVEL_BACKEND_BASE_URL.
  std::string base_url() const;
  std::uint16_t download_port() const;
  std::string demo_password() const;

  // What the programs need to use this backend, as variable and value: the backend address, the download
  // host's route and certificate, and the development keys in place of the built-in catalog and update
  // feed keys (development builds read these; a release build reads none).
  std::vector<std::pair<std::string, std::string>> client_environment() const;

  struct Parts;

 private:
  explicit DemoBackend(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace nuvel::demo
