// A fake accessibility tree for tests: nodes that the test builds and changes, the elements over them (a node
// that is gone fails every read, and an action is recorded or refused as the node says), and the automation
// that opens the one window 0xabc on its root.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui_automation/ui_automation.hpp"
#include "support/result.hpp"

namespace nuvel::platform::ui_automation {

struct FakeNode {
  ElementInfo info;
  std::vector<std::shared_ptr<FakeNode>> children;
  bool gone = false;
  std::vector<std::string> performed;  // "<action> <text>"
  bool refuse_action = false;
  std::optional<std::string> value;
};

class FakeElement final : public Element {
 public:
  explicit FakeElement(std::shared_ptr<FakeNode> node) : node_(std::move(node)) {}
  Result<ElementInfo> read() override {
    if (node_->gone) return fail("gone");
    return node_->info;
  }
  Result<std::vector<std::unique_ptr<Element>>> children(std::size_t max_count) override {
    if (node_->gone) return fail("gone");
    std::vector<std::unique_ptr<Element>> out;
    for (const auto& child : node_->children) {
      if (out.size() == max_count) break;
      out.push_back(std::make_unique<FakeElement>(child));
    }
    return out;
  }
  Result<void> perform(Action action, std::string_view text) override {
    if (node_->refuse_action) return fail("the toolkit refused the action");
    static const char* const kNames[] = {"focus", "invoke", "set_value", "toggle", "select"};
    node_->performed.push_back(std::string(kNames[static_cast<int>(action)]) + " " + std::string(text));
    return {};
  }
  std::optional<std::string> value_text() override { return node_->value; }

 private:
  std::shared_ptr<FakeNode> node_;
};

class FakeAutomation final : public Automation {
 public:
  std::shared_ptr<FakeNode> root = std::make_shared<FakeNode>();
  pid_t pid = 4242;
  std::uint64_t opened = 0;
  Result<pid_t> window_owner(std::uint64_t window_id) override {
    if (window_id != 0xabc) return fail("window_id no longer refers to a live window");
    return pid;
  }
  Result<Window> open_window(std::uint64_t window_id) override {
    opened = window_id;
    if (window_id != 0xabc) return fail("window_id no longer refers to a live window");
    return Window{std::make_unique<FakeElement>(root), pid};
  }
};

}  // namespace nuvel::platform::ui_automation
