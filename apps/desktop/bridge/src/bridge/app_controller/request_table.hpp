// Which operations serve each request of the controller's jobs. The table is built once, with the services
// (default_services, bridge/composition/): every request type has exactly one server, so that a request type
// no feature serves, or that two claim, is an error when the program starts, never when a user first sends
// it. A job's request then goes straight to its server.
//
// Threading: built on the GUI thread before any job runs and never changed after; run() is awaited on the
// shared asynchronous runtime as the server's own run() is.
#pragma once

#include <array>
#include <bitset>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/app_controller/requests.hpp"
#include "bridge/app_controller/services.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::app_controller {

inline constexpr std::size_t kRequestTypeCount = std::variant_size_v<ControllerRequest>;

// A set of request types, one bit for each alternative of ControllerRequest.
using RequestTypes = std::bitset<kRequestTypeCount>;

namespace detail {
template <class Request, std::size_t Index = 0>
constexpr std::size_t request_index() {
  static_assert(Index < kRequestTypeCount, "not a request of ControllerRequest");
  if constexpr (std::is_same_v<Request, std::variant_alternative_t<Index, ControllerRequest>>) {
    return Index;
  } else {
    return request_index<Request, Index + 1>();
  }
}
}  // namespace detail

// The set of the named request types.
template <class... Requests>
RequestTypes request_types() {
  RequestTypes types;
  (types.set(detail::request_index<Requests>()), ...);
  return types;
}

// The kName of each request type in `types`, joined with ", ".
std::string request_type_names(const RequestTypes& types);

// What a server's run() answers for a request that is not one of its own, which the table never sends it.
Result<tasks::DesktopSnapshot> unserved_request(const ControllerRequest& request);
boost::asio::awaitable<Result<tasks::DesktopSnapshot>> refuse_unserved(ControllerRequest request);

class RequestTable final : public ChainedOperations {
 public:
  struct Server {
    std::shared_ptr<CommandOperations> operations;
    RequestTypes serves;
  };

  // The table over `servers`, with `chain` for every call but run() (the features' chain, which each feature
  // passes what it does not serve). `rest`, when given, serves every request type the servers leave: the
  // tests' fakes behind the features they put in front. Fails naming the request types that two servers
  // claim, or that no server serves when there is no rest.
  // The server entry of `operations`, whose class names the requests it serves (served_requests()).
  template <class Operations>
  static Server serving(std::shared_ptr<Operations> operations) {
    return Server{std::move(operations), Operations::served_requests()};
  }

  static Result<std::shared_ptr<RequestTable>> build(std::shared_ptr<CommandOperations> chain,
                                                     const std::vector<Server>& servers,
                                                     std::shared_ptr<CommandOperations> rest = nullptr);

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(ControllerRequest request) override;

 private:
  using Servers = std::array<std::shared_ptr<CommandOperations>, kRequestTypeCount>;
  RequestTable(std::shared_ptr<CommandOperations> chain, Servers servers)
      : ChainedOperations(std::move(chain)), servers_(std::move(servers)) {}

  Servers servers_;
};

}  // namespace nuvel::desktop::app_controller
