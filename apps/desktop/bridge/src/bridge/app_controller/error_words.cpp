#include "bridge/app_controller/error_words.hpp"

#include <array>

#include "support/log.hpp"

namespace nuvel::desktop::app_controller {
namespace {

constexpr std::string_view kClause = "Could not ";
constexpr std::string_view kDetail = ": ";
constexpr std::string_view kConnectionHint = " Check your connection and try again.";
// How libcurl's texts of a connection, name, time-out, TLS, send or receive failure begin, and the HTTP
// client's own time-out: the details that only say the other end was not reached.
constexpr std::array<std::string_view, 18> kTransportDetails = {"Failed to connect to",
                                                                "Couldn't connect to server",
                                                                "Could not resolve host",
                                                                "Could not resolve proxy",
                                                                "Could not resolve",
                                                                "Resolving timed out",
                                                                "Connection timed out",
                                                                "Operation timed out",
                                                                "request timed out after",
                                                                "SSL certificate problem",
                                                                "SSL: ",
                                                                "OpenSSL SSL_",
                                                                "Recv failure",
                                                                "Send failure",
                                                                "Empty reply from server",
                                                                "Failure when receiving",
                                                                "Connection died",
                                                                "transfer closed with"};

// Where a "Could not ..." clause begins a sentence: at the start or after a full stop and a blank.
std::size_t clause_start(std::string_view text) {
  for (std::size_t at = text.find(kClause); at != std::string_view::npos; at = text.find(kClause, at + 1)) {
    if (at == 0 || (at >= 2 && text.substr(at - 2, 2) == ". ")) return at;
  }
  return std::string_view::npos;
}

bool is_transport_detail(std::string_view detail) {
  for (std::string_view opening : kTransportDetails)
    if (detail.starts_with(opening)) return true;
  return false;
}

}  // namespace

std::string plain_error_text(std::string_view text) {
  const std::size_t start = clause_start(text);
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t detail = text.find(kDetail, start);
  if (detail == std::string_view::npos) return std::string(text);
  const std::string_view rest = text.substr(detail + kDetail.size());
  if (!is_transport_detail(rest)) return std::string(text);
  std::string_view before = text.substr(0, start);
  while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
  // A second reason the chat's history load adds after the first stays: it is ours, not the client's.
  std::string after;
  if (const std::size_t cache = rest.find(kLocalCacheJoin); cache != std::string_view::npos)
    after = std::string(rest.substr(cache));
  if (!before.empty()) return std::string(before) + after;
  return std::string(text.substr(start, detail - start)) + "." + std::string(kConnectionHint) + after;
}

QString shown_error(const QString& text) {
  const std::string full = text.toStdString();
  std::string plain = plain_error_text(full);
  if (plain == full) return text;
  logging::log_warn("nuvel_desktop::errors", "shown as \"" + plain + "\": " + full);
  return QString::fromStdString(plain);
}

}  // namespace nuvel::desktop::app_controller
