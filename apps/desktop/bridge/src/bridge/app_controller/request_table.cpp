/*
 * Builds an array with one server for each alternative of ControllerRequest, and sends a request
 * to the server at its variant index. build() gathers the servers' claims as bit sets, so that
 * overlaps and gaps can both be reported by name before a table exists.
 */
#include "bridge/app_controller/request_table.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "asio/coroutine_frames.hpp"

namespace nuvel::desktop::app_controller {
namespace {

template <std::size_t... Indices>
std::string_view request_type_name(std::size_t index, std::index_sequence<Indices...> /*indices*/) {
  // The names are laid out in the variant's order at compile time, which lets an index known only
  // at run time pick a type's kName.
  constexpr std::array<std::string_view, sizeof...(Indices)> kNames{
      std::variant_alternative_t<Indices, ControllerRequest>::kName...};
  return kNames.at(index);
}

}  // namespace

std::string request_type_names(const RequestTypes& types) {
  std::string names;
  for (std::size_t index = 0; index < kRequestTypeCount; ++index) {
    if (!types.test(index)) continue;
    if (!names.empty()) names += ", ";
    names += request_type_name(index, std::make_index_sequence<kRequestTypeCount>{});
  }
  return names;
}

Result<tasks::DesktopSnapshot> unserved_request(const ControllerRequest& request) {
  return fail("No operations serve the request " + std::string(request_name(request)) + " here");
}

boost::asio::awaitable<Result<tasks::DesktopSnapshot>> refuse_unserved(ControllerRequest request) {
  co_return unserved_request(request);
}

Result<std::shared_ptr<RequestTable>> RequestTable::build(std::shared_ptr<CommandOperations> chain,
                                                          const std::vector<Server>& servers,
                                                          std::shared_ptr<CommandOperations> rest) {
  Servers table;
  RequestTypes served;
  RequestTypes twice;
  for (const Server& server : servers) {
    // Overlaps are taken before the claims are merged; the other way round every claim would count
    // as double. With 0011 served and a server claiming 0110, `twice` gains 0010 and `served`
    // becomes 0111.
    twice |= served & server.serves;
    served |= server.serves;
    for (std::size_t index = 0; index < kRequestTypeCount; ++index) {
      if (server.serves.test(index) && !table[index]) table[index] = server.operations;
    }
  }
  if (twice.any()) return fail("Requests served twice: " + request_type_names(twice));
  const RequestTypes unserved = ~served;
  if (unserved.any()) {
    if (!rest) return fail("Requests no operations serve: " + request_type_names(unserved));
    for (std::size_t index = 0; index < kRequestTypeCount; ++index) {
      if (unserved.test(index)) table[index] = rest;
    }
  }
  return std::shared_ptr<RequestTable>(new RequestTable(std::move(chain), std::move(table)));
}

boost::asio::awaitable<Result<tasks::DesktopSnapshot>> RequestTable::run(ControllerRequest request) {
  // Every entry is set: build() refuses a table with a gap.
  const std::shared_ptr<CommandOperations>& server = servers_.at(request.index());
  // The index is read above, before the request is moved away. This coroutine does not keep the
  // table alive, so its owner must hold it until the server's run() ends.
  co_return co_await server->run(std::move(request));
}

}  // namespace nuvel::desktop::app_controller
