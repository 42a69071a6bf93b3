// The demo backend's chat history: each account's turns with each character, as the history request gives
// them back, kept in the demo's state folder (conversations.json, owner-only, written whole after every
// change) so that a restart of the demo keeps the chat, as a backend's store does. The newest
// kMaxHistoryEntries of each side are kept.
//
// Threading: every member may be called from any thread; one mutex guards the history, and the file is
// rewritten under it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::demo {

inline constexpr std::size_t kMaxHistoryEntries = 200;

class DemoConversations {
 public:
  using Announce = std::function<void(const std::string& line)>;

  struct Entry {
    std::string text;
    std::string time;
    std::string id;
  };
  struct Conversation {
    std::vector<Entry> user;
    std::vector<Entry> companion;
  };

  // Reads `folder`/conversations.json when it is there. Errors: the file's read error, or that it is no
  // history file.
  static Result<std::unique_ptr<DemoConversations>> open(const std::filesystem::path& folder,
                                                         Announce announce);

  void add_turn(const std::string& email, const std::string& character, Entry user, Entry companion);
  // The newest `limit` entries of each side.
  Conversation recent(const std::string& email, const std::string& character, std::size_t limit) const;
  void erase(const std::string& email, const std::string& character);
  void erase_account(const std::string& email);

 private:
  DemoConversations(std::filesystem::path file, Announce announce);
  void save();  // under the lock

  std::filesystem::path file_;
  Announce announce_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Conversation> conversations_;  // by e-mail and character
};

// Entries as the history reply lists them, and as the file keeps them: [text, time, id] each.
json::Value history_entries_json(const std::vector<DemoConversations::Entry>& entries);

}  // namespace nuvel::demo
