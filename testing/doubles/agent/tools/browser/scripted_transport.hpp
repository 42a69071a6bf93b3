// A DevTools connection of a test: it keeps every message sent, and answers each receive with the next
// scripted message, or with the connection's end once none is left.
//
// Threading: used on the one thread of the test's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/browser/devtools_transport.hpp"

namespace nuvel::runtime::browser {

class ScriptedTransport final : public DevToolsTransport {
 public:
  std::vector<std::string> sent;
  std::deque<Result<std::string>> incoming;

  boost::asio::awaitable<Result<void>> send(std::string message) override {
    sent.push_back(std::move(message));
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<std::string>> receive() override {
    if (incoming.empty()) co_return fail(std::string(kConnectionEnded));
    Result<std::string> next = std::move(incoming.front());
    incoming.pop_front();
    co_return next;
  }
};

}  // namespace nuvel::runtime::browser
