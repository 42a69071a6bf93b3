// The shop's scripted routes for tests: a valid hosted catalog (two characters, a background, accessories of
// one character, a gem pack and a bundle), a TLS test server that stands in for the download host (the
// development build's download route points the host's name at it, so every address rule applies unchanged),
// and the backend's shop and rewards replies. Header-only; the test links nuvel_features.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "capabilities/download_host.hpp"
#include "features/shop/hosted_catalog.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::testing {

inline constexpr std::string_view kCatalogPath = "/shop/v1/catalog-v2.json";

// Items 1 (a background), 2 (a visible accessory of "kessa", written "KESSA"), 3 (a hidden accessory of
// kessa, sold only in bundle 10), -1 (the gem pack nuvel_gems_500); catalog sequence 7.
inline std::string valid_shop_catalog() {
  return R"({
  "schemaVersion": 1,
  "catalogVersion": " 2026.12.1 ",
  "catalogSequence": 7,
  "generatedAt": "2026-12-14T10:00:00Z",
  "assetBaseUrl": " https://downloads.nuvel.app/shop/v1/ ",
  "characters": [
    {"id": "Kessa", "displayName": "Kessa", "sortOrder": 0},
    {"id": "lorin", "displayName": "Lorin", "sortOrder": 1}
  ],
  "categories": [
    {"id": "backgrounds", "displayName": "Backgrounds", "kind": "background", "sortOrder": 0},
    {"id": "hats", "displayName": "Hats", "kind": "accessory", "sortOrder": 1},
    {"id": "gems", "displayName": "Gems", "kind": "external", "sortOrder": 2}
  ],
  "previewTypes": {"items": {"1": 1, "2": 2, "3": 2}, "bundles": {"10": 1}},
  "items": [
    {"id": 1, "name": " Night sky ", "description": " Stars ", "price": 100, "amount": 1,
     "category": "backgrounds", "character": null, "isCharacterRelated": false, "shopVisible": true,
     "purchaseKind": "backend", "storeProductId": null, "sourceType": "catalog", "image": "items/1.png",
     "video": null, "parameters": []},
    {"id": 2, "name": "Red hat", "description": "", "price": 250, "amount": 1, "category": "hats",
     "character": "KESSA", "isCharacterRelated": true, "shopVisible": true, "purchaseKind": "backend",
     "sourceType": "catalog", "image": "https://downloads.nuvel.app/shop/v1/items/2.png",
     "video": "items/2.webm", "parameters": [{"name": " slot ", "value": 3}]},
    {"id": 3, "name": "Blue hat", "description": "", "price": 200, "amount": 1, "category": "hats",
     "character": "kessa", "isCharacterRelated": true, "shopVisible": false, "purchaseKind": "backend",
     "sourceType": "catalog", "image": "items/3.png", "parameters": []},
    {"id": -1, "name": "500 gems", "description": "", "price": 4.99, "amount": 500, "category": "gems",
     "isCharacterRelated": false, "shopVisible": true, "purchaseKind": "external",
     "storeProductId": "nuvel_gems_500", "sourceType": "store", "image": "gems/500.png", "parameters": []}
  ],
  "bundles": [
    {"id": 10, "name": "Hat pair", "description": "Both hats", "totalPrice": 400, "itemIds": [2, 3],
     "character": "Kessa", "image": "bundles/10.png"}
  ]
})";
}

// A wish state that passes every rule: three prizes whose weights add up to 10,000, and no last spin.
inline std::string valid_wish_state(std::string_view last_spin = "null") {
  return R"({"reward_version": 3, "weight_total": 10000, "rewards": [
      {"id": "g50", "kind": "gems", "rarity": "common", "amount": 50, "weight": 7000},
      {"id": "reset1", "kind": "reset", "rarity": "rare", "amount": 1, "weight": 2500},
      {"id": "refill1", "kind": "usage_refill", "rarity": "legendary", "amount": 1, "weight": 500}],
    "next_free_at": "2026-12-15T10:00:00Z", "available_claims": 1, "max_banked_claims": 1,
    "usage": {"exhausted": false, "usage_percent": 40, "can_restore": true, "period_ends_at": "2026-12-20T00:00:00+09:00"},
    "gems": 1200, "inventory": {"reset": 0, "usage_refill": 0}, "last_spin": )" +
         std::string(last_spin) + "}";
}

// A receipt of the prize "g50".
inline std::string valid_wish_receipt(std::string_view id = "spin-1") {
  return R"({"id": ")" + std::string(id) +
         R"(", "reward_id": "g50", "kind": "gems", "rarity": "common", "amount": 50, "created_at": "2026-12-14 10:00:00Z", "cost": 0})";
}

// Seven days, day `available` (0: none) available, the ones before it claimed.
inline std::string valid_daily_state(unsigned available = 3) {
  std::string days;
  for (unsigned day = 1; day <= 7; ++day) {
    const char* status =
        day == available ? "available" : (available == 0 || day < available ? "claimed" : "locked");
    if (!days.empty()) days += ",";
    days += R"({"number": )" + std::to_string(day) + R"(, "status": ")" + status +
            R"(", "items": [{"kind": "gems", "amount": )" + std::to_string(day * 10) + "}]}";
  }
  const std::string available_day = available == 0 ? "null" : std::to_string(available);
  return R"({"complete": )" + std::string(available == 0 ? "true" : "false") + R"(, "days": [)" + days +
         R"(], "gems": 300, "available_day": )" + available_day +
         R"(, "next_claim_at": "2026-12-15T00:00:00Z"})";
}

// A TLS server that answers for the download host while it lives, through the development build's route
// in this process's environment (so that the programs a test starts reach it too).
class CatalogHost {
 public:
  CatalogHost() {
    TestBackendOptions options;
    options.tls = true;
    options.certificate_names = {std::string(downloads::kDownloadHost)};
    auto started = TestBackend::start(options);
    auto folder = TempDir::create("nuvel-catalog-host");
    if (!started || !folder) {
      ADD_FAILURE() << (started ? folder.error().message : started.error().message);
      return;
    }
    server_ = std::move(*started);
    folder_ = std::make_unique<TempDir>(std::move(*folder));
    const auto certificate = *folder_ / "ca.pem";
    std::ofstream(certificate, std::ios::binary) << server_->certificate_pem();
    route_to(server_->port());
    env_.set(std::string(downloads::kTestDownloadCaVariable), certificate.string());
  }
  CatalogHost(const CatalogHost&) = delete;
  CatalogHost& operator=(const CatalogHost&) = delete;
  ~CatalogHost() = default;

  // Points the download host at `port` of 127.0.0.1 instead (a closed port for an unreachable host).
  void route_to(std::uint16_t port) {
    env_.set(std::string(downloads::kTestDownloadHostsVariable),
             std::string(downloads::kDownloadHost) + "=" + std::to_string(port));
  }

  TestBackend& server() { return *server_; }

  // The next catalog request is answered with `body` (and the headers), at `path`.
  void serve(std::string body, unsigned status = 200,
             std::vector<std::pair<std::string, std::string>> headers = {},
             std::string_view path = kCatalogPath) {
    if (headers.empty()) headers.emplace_back("Content-Type", "application/json");
    server_->add_reply("GET", path, scripted_reply(status, std::move(body), std::move(headers)));
  }
  void serve_catalog() { serve(valid_shop_catalog()); }

  std::size_t catalog_requests() const {
    std::size_t count = 0;
    for (const RecordedRequest& request : server_->requests())
      count += request.target == kCatalogPath ? 1 : 0;
    return count;
  }

 private:
  std::unique_ptr<TestBackend> server_;
  std::unique_ptr<TempDir> folder_;
  ScopedEnv env_;
};

}  // namespace nuvel::testing
