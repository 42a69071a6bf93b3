/*
 * Holds chat turns in a map keyed by e-mail and character and mirrors that map to one JSON file.
 * open() fills the map before handing the store out; after that add_turn, erase and erase_account
 * change it under the mutex and end in save(), while recent() answers from memory alone.
 * entries_from and history_entries_json are the two directions of one entry format, so a change to
 * either needs the same change in the other.
 */
#include "demo_backend/demo_conversations.hpp"

#include "support/file_read.hpp"
#include "support/json.hpp"
#include "support/private_file.hpp"

namespace nuvel::demo {

namespace {

constexpr std::size_t kMaxHistoryFileBytes = 64 * 1024 * 1024;

// Reads one side of a conversation leniently: a missing or non-array list gives no entries, and an
// item that is not exactly three strings is skipped while the rest are kept.
std::vector<DemoConversations::Entry> entries_from(const json::Value* list) {
  std::vector<DemoConversations::Entry> entries;
  if (list == nullptr || !list->is_array()) return entries;
  for (const json::Value& item : list->as_array()) {
    if (!item.is_array() || item.as_array().size() != 3) continue;
    const json::Array& fields = item.as_array();
    if (!fields[0].is_string() || !fields[1].is_string() || !fields[2].is_string()) continue;
    entries.push_back({fields[0].as_string(), fields[1].as_string(), fields[2].as_string()});
  }
  // Cuts from the front, where the oldest entries are: a list of 250 loses its first 50. add_turn
  // relies on this, as it drops only one entry per turn.
  if (entries.size() > kMaxHistoryEntries)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxHistoryEntries));
  return entries;
}

}  // namespace

json::Value history_entries_json(const std::vector<DemoConversations::Entry>& entries) {
  json::Value list(json::Array{});
  for (const DemoConversations::Entry& entry : entries) {
    json::Value item(json::Array{});
    item.push(entry.text);
    item.push(entry.time);
    item.push(entry.id);
    list.push(std::move(item));
  }
  return list;
}

DemoConversations::DemoConversations(std::filesystem::path file, Announce announce)
    : file_(std::move(file)), announce_(std::move(announce)) {}

Result<std::unique_ptr<DemoConversations>> DemoConversations::open(const std::filesystem::path& folder,
                                                                   Announce announce) {
  // The constructor is private, which std::make_unique could not reach. No lock is taken below
  // because no other thread has the store yet.
  std::unique_ptr<DemoConversations> store(
      new DemoConversations(folder / "conversations.json", std::move(announce)));
  auto text = util::read_file_if_present(store->file_, kMaxHistoryFileBytes);
  if (!text) return text.error();
  // No file is the normal first start and gives an empty history.
  if (!*text) return store;
  auto parsed = json::parse(**text);
  const json::Value* list = parsed && parsed->is_object() ? parsed->find("conversations") : nullptr;
  // Failing here, instead of starting empty, keeps the file's content: the next save() would
  // overwrite it.
  if (list == nullptr || !list->is_array())
    return fail(store->file_.string() + " is not a demo history file; remove it to start afresh");
  for (const json::Value& item : list->as_array()) {
    const std::string email(item.string_or_empty("email"));
    const std::string character(item.string_or_empty("character"));
    if (email.empty() || character.empty()) continue;
    // Assignment, so if the file lists the same pair twice, the later item wins.
    store->conversations_[{email, character}] = {entries_from(item.find("user")),
                                                 entries_from(item.find("companion"))};
  }
  return store;
}

void DemoConversations::add_turn(const std::string& email, const std::string& character, Entry user,
                                 Entry companion) {
  std::lock_guard lock(mutex_);
  Conversation& conversation = conversations_[{email, character}];
  conversation.user.push_back(std::move(user));
  conversation.companion.push_back(std::move(companion));
  // Each side grows by one per turn, so removing one oldest entry is enough to hold the limit.
  for (auto* list : {&conversation.user, &conversation.companion})
    if (list->size() > kMaxHistoryEntries) list->erase(list->begin());
  save();
}

DemoConversations::Conversation DemoConversations::recent(const std::string& email,
                                                          const std::string& character,
                                                          std::size_t limit) const {
  std::lock_guard lock(mutex_);
  const auto found = conversations_.find({email, character});
  if (found == conversations_.end()) return {};
  const auto newest = [limit](const std::vector<Entry>& list) {
    // The comparison comes first because the sizes are unsigned. With 5 entries and a limit of 2,
    // copying starts at index 3; the order stays oldest first.
    const std::size_t from = list.size() > limit ? list.size() - limit : 0;
    return std::vector<Entry>(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
  };
  return {newest(found->second.user), newest(found->second.companion)};
}

void DemoConversations::erase(const std::string& email, const std::string& character) {
  std::lock_guard lock(mutex_);
  if (conversations_.erase({email, character}) > 0) save();
}

// The e-mail is only half of the key, so the whole map is scanned; the file is rewritten only if
// something was removed.
void DemoConversations::erase_account(const std::string& email) {
  std::lock_guard lock(mutex_);
  if (std::erase_if(conversations_, [&](const auto& entry) { return entry.first.first == email; }) > 0)
    save();
}

void DemoConversations::save() {
  json::Value list(json::Array{});
  for (const auto& [key, conversation] : conversations_) {
    json::Value item(json::Object{});
    item.set("email", key.first);
    item.set("character", key.second);
    item.set("user", history_entries_json(conversation.user));
    item.set("companion", history_entries_json(conversation.companion));
    list.push(std::move(item));
  }
  json::Value state(json::Object{});
  state.set("conversations", std::move(list));
  // A failed write is only announced: the change stays in memory, and the next successful save
  // writes it too. announce_ runs with the mutex held, so it must not call back into this store.
  if (auto written = private_file::write_atomic(file_, json::to_compact(state), "demo history"); !written)
    announce_("could not save the chat history: " + written.error().message);
}

}  // namespace nuvel::demo
