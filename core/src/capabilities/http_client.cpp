/*
 * Runs HTTP requests through curl's multi interface on an asio strand, so that coroutines can
 * await them. Client::send() walks a redirect chain; each hop becomes a Transfer that is posted to
 * the strand, where ClientState::start() gives it to curl. curl names the sockets and the time-out
 * to watch through callbacks, and act() feeds the events back and collects what has finished. The
 * reply gathers in the Transfer, whose Completion posts the outcome to the awaiting side.
 * Finishing, cancelling and closing all take the Transfer out of one table, so whichever comes
 * first completes it.
 */
#include "capabilities/http_client.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "capabilities/http_redirects.hpp"
#include "capabilities/http_syntax.hpp"
#include "support/named_thread.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::http {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace beast_http = boost::beast::http;
using std::chrono::milliseconds;

namespace {

// The length 3 is given because the literal holds a NUL; built from the pointer alone, the view
// would end before it and NUL would not be searched for.
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

Failure cancelled_failure() { return failure(FailureKind::cancelled, "request cancelled"); }

// curl's global set-up runs once for the process. Its status is kept beside the flag, so a client
// opened after a failed set-up reports the same error instead of going on.
std::once_flag curl_global_once;
CURLcode curl_global_status = CURLE_OK;

// Sorts curl's codes into the kinds callers act on. A transfer stopped by one of the callbacks
// here ends in a write error, which would fall to `other`; outcome_of() therefore looks at the
// recorded refusal before it asks for a kind.
FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::tls;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return FailureKind::send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      return FailureKind::receive;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FailureKind::protocol;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::invalid_request;
    default:
      return FailureKind::other;
  }
}

// What one round trip is given: the request as it stands at this hop of a redirect chain.
struct HopRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  milliseconds connect_timeout{0};
  // What is left of the whole chain's time when this hop starts, not the caller's full time-out.
  milliseconds total_timeout{0};
  std::uint64_t max_body_bytes = 0;
  std::uint64_t max_error_body_bytes = 0;
  std::string extra_ca_pem;
  std::function<std::optional<std::string>(const sockaddr*)> check_address;
  std::function<Result<void>(const Response&)> check_head;
  std::vector<std::string> connect_to;
  // Tells accept_head() that send() will go on from a redirect, so that check_head is not asked
  // about a reply that is only a step on the way.
  bool follows_redirects = false;
  std::function<Result<void>(std::string_view)> body_sink;
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

// The awaiting coroutine's completion handler behind a virtual call, so that transfers of any handler
// type share one table. It keeps the handler's executor busy until the reply is delivered.
class Completion {
 public:
  virtual ~Completion() = default;
  // Called at most once for a transfer, since the handler is moved out by the call.
  virtual void complete(HttpResult<Response> outcome) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  HandlerCompletion(Handler handler, const asio::any_io_executor& fallback)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler, fallback))),
        handler_(std::move(handler)) {}

  // Always posted: the handler resumes a coroutine, which must not run inside curl's processing.
  void complete(HttpResult<Response> outcome) override {
    // The guard is released only after the handler is posted. The other way round, the executor
    // could run out of work in between and its loop could end with the coroutine still waiting.
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
      std::move(handler)(std::move(outcome));
    });
    work_.reset();
  }

 private:
  // Declared before handler_ because members are initialised in this order: the executor is read
  // from the handler first, and only then is the handler moved away.
  asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>> work_;
  Handler handler_;
};

// One round trip inside curl, with the reply it is collecting.
struct Transfer {
  // The key in ClientState's table. Cancellation names a transfer by this number and not by
  // pointer, so a late request to cancel cannot reach a freed one.
  std::uint64_t id = 0;
  // Has to stay in place as long as the easy handle: curl keeps a pointer to the body and does not
  // copy it.
  HopRequest request;
  std::unique_ptr<Completion> completion;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  int status = 0;
  Headers headers;
  // Set by the blank line that ends a final reply's headers. Header lines that come later are
  // trailers and are not stored.
  bool head_complete = false;
  // Counts the header bytes of the whole round trip. It is not set back when a new status line
  // arrives, so interim replies and trailers count towards the same cap.
  std::size_t header_bytes = 0;
  std::string body;
  // The cap on_write() holds the body to. configure() sets it to the smaller of the two caps, and
  // accept_head() picks the right one once the status is known.
  std::uint64_t body_limit = 0;
  // Set by a callback that stopped the transfer; curl then reports a write error, and this is the reason.
  std::optional<Failure> refusal;
  // The last address check_address refused; the reason of a connection failure when no address was left.
  std::optional<Failure> address_refusal;

  // Neither copied nor moved, because curl holds the address of this object and of its error
  // buffer.
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The easy handle goes first, since it still refers to both lists. Whoever destroys a transfer
  // that was added to the multi handle must have removed it from there before.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (connect_to_list != nullptr) curl_slist_free_all(connect_to_list);
  }
};

// Applies at the end of a reply's header block: decides the body cap by status and refuses a body whose
// announced length alone is over it. A compressed body's announced length says nothing about its decoded
// size, so only the decoded bytes count then.
bool accept_head(Transfer& t) {
  const bool success = is_success_status(t.status);
  t.body_limit = success ? t.request.max_body_bytes : t.request.max_error_body_bytes;
  if (t.request.check_head) {
    // A redirect that send() will follow is not shown to check_head; a redirect status without a
    // Location ends the chain and is shown like any other reply.
    const bool followed = t.request.follows_redirects && is_redirect_status(t.status) &&
                          std::any_of(t.headers.begin(), t.headers.end(),
                                      [](const Header& header) { return header.name == "location"; });
    if (!followed) {
      Response head;
      head.status = t.status;
      head.headers = t.headers;
      head.url = t.request.url;
      if (auto accepted = t.request.check_head(head); !accepted) {
        Failure refused = failure(FailureKind::refused, accepted.error().message);
        refused.status = t.status;
        refused.head_received = true;
        t.refusal = std::move(refused);
        return false;
      }
    }
  }
  // These replies carry no body, though they may announce the length of one: a HEAD of a large
  // file would otherwise be refused for bytes that are not coming.
  if (t.request.method == "HEAD" || t.status == 204 || t.status == 304) return true;
  // A streamed body is the sink's to cap.
  if (success && t.request.body_sink) return true;
  std::optional<std::string_view> length;
  // The first Content-Length is remembered, but the loop goes on to the last header, because a
  // Content-Encoding further down makes that length meaningless.
  for (const Header& header : t.headers) {
    if (header.name == "content-encoding" && !util::equals_ignoring_ascii_case(header.value, "identity"))
      return true;
    if (header.name == "content-length" && !length) length = header.value;
  }
  // Nineteen digits are at most 9999999999999999999, which fits in 64 unsigned bits, so stoull
  // below cannot overflow. A missing or odd length is no error here: on_write() still counts the
  // bytes as they arrive.
  if (!length || length->empty() || length->size() > 19 ||
      !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  const std::uint64_t announced = std::stoull(std::string(*length));
  if (announced <= t.body_limit) return true;
  Failure refused = failure(FailureKind::too_large, "response body too large: " + std::to_string(announced) +
                                                        " bytes > " + std::to_string(t.body_limit));
  refused.status = t.status;
  refused.head_received = true;
  refused.announced_bytes = announced;
  refused.limit_bytes = t.body_limit;
  t.refusal = std::move(refused);
  return false;
}

// curl calls this once for each header line, including the status line and the closing blank line.
// Returning anything but the line's length stops the transfer, so each path that returns 0 has
// first stored the reason in `refusal`.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.header_bytes += length;
  if (t.header_bytes > kMaxResponseHeaderBytes) {
    t.refusal = failure(FailureKind::protocol,
                        "response headers exceeded " + std::to_string(kMaxResponseHeaderBytes) + " bytes");
    return 0;
  }
  const std::string_view line = syntax::trim_ows(std::string_view(data, length));
  if (std::string_view(data, length).starts_with("HTTP/")) {
    // A new reply begins (after an interim 1xx, or a proxy's answer to CONNECT).
    t.headers.clear();
    t.head_complete = false;
    t.status = 0;
    const std::size_t space = line.find(' ');
    // Makes sure three characters follow the space. "HTTP/2 200" has its space at 6 and is 10
    // long, which is just enough; a shorter or non-numeric code leaves the status at 0.
    if (space != line.npos && line.size() >= space + 4) {
      const std::string_view code = line.substr(space + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        t.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return length;
  }
  if (line.empty()) {
    // The blank line after a 1xx reply ends only that interim reply, so the head stays open for
    // the final one. A second blank line, after trailers, must not run accept_head() again.
    if (t.head_complete || (t.status >= 100 && t.status <= 199)) return length;
    t.head_complete = true;
    return accept_head(t) ? length : 0;
  }
  if (t.head_complete) return length;  // trailers
  const char first = data[0];
  // A line that starts with a blank continues the value above it, joined by one space: "X: a"
  // followed by "  b" gives "a b".
  if ((first == ' ' || first == '\t') && !t.headers.empty()) {
    t.headers.back().value += ' ';
    t.headers.back().value += line;
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == line.npos) return length;
  // Names are stored in lower case, which is what lets accept_head() and Response::header()
  // compare them exactly.
  t.headers.push_back({util::to_lower_ascii(syntax::trim_ows(line.substr(0, colon))),
                       std::string(syntax::trim_ows(line.substr(colon + 1)))});
  return length;
}

// Receives decoded body bytes in pieces. As with on_header(), a return value other than the
// piece's length stops the transfer, and `refusal` holds the reason.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Only a success body goes to the sink. The body of an error reply is collected in memory under
  // its own cap, so the caller can still read it.
  if (t.request.body_sink && is_success_status(t.status)) {
    if (auto taken = t.request.body_sink(std::string_view(data, length)); !taken) {
      Failure refused = failure(FailureKind::refused, std::move(taken.error().message));
      refused.status = t.status;
      refused.head_received = true;
      t.refusal = std::move(refused);
      return 0;
    }
    return length;
  }
  // The body never grows past the limit, so the subtraction cannot wrap, while adding the two
  // sizes might. With a limit of 100 and 90 bytes held, a piece of 10 is taken and one of 11 is
  // refused whole.
  if (length > t.body_limit - t.body.size()) {
    Failure refused =
        failure(FailureKind::too_large, "response body exceeded " + std::to_string(t.body_limit) + " bytes");
    refused.status = t.status;
    refused.head_received = true;
    refused.limit_bytes = t.body_limit;
    t.refusal = std::move(refused);
    return 0;
  }
  t.body.append(data, length);
  return length;
}

// curl asks for a socket just before it connects to an address, so check_address sees the resolved
// address and not the host name. A refusal makes curl go on to the next address, if there is one;
// the reason is kept in case none of them works.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request.check_address) {
    if (std::optional<std::string> refused = t.request.check_address(&address->addr)) {
      t.address_refusal = failure(FailureKind::refused, std::move(*refused));
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec keeps a program started by this process from inheriting the connection.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Fills the easy handle of a transfer. Errors are FailureKind::invalid_request with curl's text.
HttpResult<void> configure(Transfer& t) {
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return failure(FailureKind::other, "curl_easy_init failed");
  HopRequest& r = t.request;
  CURLcode code = CURLE_OK;
  // Remembers the first option that fails and skips those after it, so one test near the end
  // covers them all.
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(t.easy, option, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(r.connect_timeout, r.total_timeout).count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
  set(CURLOPT_ACCEPT_ENCODING, "");
  // curl needs both numbers to act on a slow transfer; with either at zero the check stays off.
  if (r.low_speed_bytes > 0 && r.low_speed_time.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r.low_speed_bytes));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.low_speed_time.count()));
  }
  set(CURLOPT_ERRORBUFFER, t.error_buffer.data());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (r.check_address) {
    set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
  }
  for (const std::string& entry : r.connect_to) {
    // A failed append returns null and leaves the old list as it was. Keeping the result in `next`
    // until it is tested means the transfer still owns that list and frees it.
    curl_slist* next = curl_slist_append(t.connect_to_list, entry.c_str());
    if (next == nullptr) return failure(FailureKind::other, "out of memory building connect-to entries");
    t.connect_to_list = next;
  }
  if (t.connect_to_list != nullptr) set(CURLOPT_CONNECT_TO, t.connect_to_list);

  // A POST counts as sending a body even when it is empty, and goes out with length 0. Other
  // methods do so only when they have one.
  const bool sends_body = r.method == "POST" || !r.body.empty();
  if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // Setting the post fields makes curl send a POST; for a method such as PUT the custom name
    // replaces just the word in the request line.
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    set(CURLOPT_POSTFIELDS, r.body.data());
  } else if (r.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  bool has_content_type = false;
  bool has_expect = false;
  for (const Header& header : r.headers) {
    has_content_type = has_content_type || util::equals_ignoring_ascii_case(header.name, "content-type");
    has_expect = has_expect || util::equals_ignoring_ascii_case(header.name, "expect");
    // curl sends "Name;" as a header with an empty value; "Name:" would remove the header instead.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) return failure(FailureKind::other, "out of memory building request headers");
    t.header_list = next;
  }
  if (sends_body) {
    // Without these curl would label a body as a form and hold larger bodies back for "100 Continue".
    for (const char* removal :
         {has_content_type ? nullptr : "Content-Type:", has_expect ? nullptr : "Expect:"}) {
      if (removal == nullptr) continue;
      curl_slist* next = curl_slist_append(t.header_list, removal);
      if (next == nullptr) return failure(FailureKind::other, "out of memory building request headers");
      t.header_list = next;
    }
  }
  set(CURLOPT_HTTPHEADER, t.header_list);

  if (!r.extra_ca_pem.empty()) {
    // The blob structure is a local, and CURL_BLOB_COPY has curl take its own copy of the text.
    curl_blob blob{r.extra_ca_pem.data(), r.extra_ca_pem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (code != CURLE_OK) return failure(FailureKind::invalid_request, curl_easy_strerror(code));
  // The status is not known yet, so the stricter cap holds until accept_head() chooses.
  t.body_limit = std::min(r.max_body_bytes, r.max_error_body_bytes);
  return {};
}

// Turns curl's result into the caller's. The order matters: a refusal stored by a callback
// explains the write error curl reports, and a refused address explains a failure to connect, so
// both come before curl's own text. An address refusal is ignored when another address worked.
HttpResult<Response> outcome_of(Transfer& t, CURLcode code) {
  if (t.refusal) return std::move(*t.refusal);
  if (code == CURLE_COULDNT_CONNECT && t.address_refusal) return std::move(*t.address_refusal);
  if (code != CURLE_OK) {
    const std::string detail =
        t.error_buffer[0] != '\0' ? std::string(t.error_buffer.data()) : curl_easy_strerror(code);
    Failure failed = failure(kind_of(code), detail);
    failed.head_received = t.head_complete;
    return failed;
  }
  Response response;
  response.status = t.status;
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  response.url = t.request.url;
  return response;
}

}  // namespace

namespace detail {

// The multi handle and everything that watches its sockets and its timer. Every member function runs on
// `strand`; handlers that outlive a call hold only weak references, and the state ends when the last
// awaiting send() and the Client let go of it.
class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  explicit ClientState(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), timer_(strand) {}

  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // Follows curl's required order: easy handles leave the multi handle, then they are cleaned up,
  // then the multi handle itself. Transfers still here are dropped without completing; close() is
  // what completes them.
  ~ClientState() {
    for (auto& entry : transfers_) curl_multi_remove_handle(multi_, entry.second->easy);
    transfers_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    // curl has closed its sockets by now; the descriptors must only be let go, never closed a second time.
    for (auto& entry : sockets_) forget(*entry.second);
    sockets_.clear();
  }

  // Kept apart from the constructor so that a failure can be returned. It must succeed before any
  // transfer is started. curl is given a plain pointer to this object, which the destructor
  // outlasts by cleaning up the multi handle itself.
  HttpResult<void> open() {
    std::call_once(curl_global_once, [] { curl_global_status = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (curl_global_status != CURLE_OK) {
      return failure(FailureKind::other,
                     std::string("curl_global_init: ") + curl_easy_strerror(curl_global_status));
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return failure(FailureKind::other, "curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientState::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientState::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    return {};
  }

  // Atomic because round trips are numbered on the awaiting side, outside the strand. Only
  // uniqueness matters, so no stronger ordering is needed.
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  void start(std::unique_ptr<Transfer> transfer) {
    // A start posted before the client closed may run after it; it is answered here, so its
    // coroutine does not wait for ever.
    if (closed_) {
      transfer->completion->complete(failure(FailureKind::cancelled, "HTTP client closed"));
      return;
    }
    if (auto configured = configure(*transfer); !configured) {
      transfer->completion->complete(configured.error());
      return;
    }
    if (const CURLMcode added = curl_multi_add_handle(multi_, transfer->easy); added != CURLM_OK) {
      transfer->completion->complete(failure(FailureKind::other, curl_multi_strerror(added)));
      return;
    }
    // Entering the table after curl has the handle is early enough: curl only asks for a timer
    // while adding, and the timer's handler cannot run on the strand before this function returns.
    transfers_.emplace(transfer->id, std::move(transfer));
  }

  // Takes a transfer out of curl before it is done; curl closes its connection.
  void abort(std::uint64_t id, Failure reason) {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return;  // it finished first
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    // Out of the table before completing, so neither finish() nor a second abort can find the
    // transfer and complete it again.
    transfers_.erase(found);
    curl_multi_remove_handle(multi_, transfer->easy);
    transfer->completion->complete(std::move(reason));
  }

  void close() {
    closed_ = true;
    // The numbers are copied first because abort() erases from the table, which would invalidate
    // the iterator of a loop over it.
    std::vector<std::uint64_t> ids;
    for (const auto& entry : transfers_) ids.push_back(entry.first);
    for (std::uint64_t id : ids) abort(id, failure(FailureKind::cancelled, "HTTP client closed"));
    timer_.cancel();
  }

  // Public because work is posted to it from outside: new transfers, cancellations and the closing
  // of the client.
  asio::strand<asio::any_io_executor> strand;

 private:
  // One socket of curl's with the waits pending on it. Handlers hold this object weakly and are
  // not matched by descriptor number, since the system may give the same number to a new socket
  // while an old handler is still queued.
  struct SocketWatch {
    explicit SocketWatch(const asio::strand<asio::any_io_executor>& executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool read_armed = false;
    bool write_armed = false;
    // Marks a watch curl has given up, for a handler that was already queued when release()
    // cancelled the waits.
    bool forgotten = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<ClientState*>(user)->watch(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<ClientState*>(user)->schedule(timeout_ms);
    return 0;
  }

  static void forget(SocketWatch& watch) {
    watch.forgotten = true;
    // Cancels the pending waits and lets go of the descriptor without closing it: the socket is curl's.
    watch.descriptor.release();
  }

  // curl calls this when its interest in a socket begins, changes or ends. It runs inside curl's
  // processing, so it only records the wish and arms waits, and does not call back into curl.
  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto found = sockets_.find(fd); found != sockets_.end()) {
        forget(*found->second);
        sockets_.erase(found);
      }
      return;
    }
    std::shared_ptr<SocketWatch>& entry = sockets_[fd];
    if (!entry) {
      entry = std::make_shared<SocketWatch>(strand);
      boost::system::error_code error;
      entry->descriptor.assign(fd, error);
      if (error) {
        // The socket cannot be watched; let curl fail the transfer on it at its next chance.
        sockets_.erase(fd);
        // Posted, not called directly, because curl is still on the stack here and must not be
        // entered again.
        asio::post(strand, [weak = weak_from_this(), fd] {
          if (auto self = weak.lock()) self->act(fd, CURL_CSELECT_ERR);
        });
        return;
      }
    }
    entry->wanted = what;
    arm(fd, entry);
  }

  // Starts the waits that are wanted and not yet pending. The armed flags keep it to one wait for
  // each direction however often curl repeats its wish; if reading is pending and curl now wants
  // both, only the write wait is added.
  void arm(curl_socket_t fd, const std::shared_ptr<SocketWatch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->read_armed) {
      watch->read_armed = true;
      watch->descriptor.async_wait(
          asio::posix::descriptor_base::wait_read,
          [weak = weak_from_this(), w = std::weak_ptr(watch), fd](boost::system::error_code ec) {
            if (auto self = weak.lock()) self->ready(fd, w.lock(), CURL_CSELECT_IN, ec);
          });
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->write_armed) {
      watch->write_armed = true;
      watch->descriptor.async_wait(
          asio::posix::descriptor_base::wait_write,
          [weak = weak_from_this(), w = std::weak_ptr(watch), fd](boost::system::error_code ec) {
            if (auto self = weak.lock()) self->ready(fd, w.lock(), CURL_CSELECT_OUT, ec);
          });
    }
  }

  // A wait on a descriptor reports once, so the flag is cleared first and the wait is started
  // again at the end if curl still wants it. The shared pointer keeps the watch alive through
  // act(), during which curl may drop the socket.
  void ready(curl_socket_t fd, const std::shared_ptr<SocketWatch>& watch, int direction,
             boost::system::error_code ec) {
    if (!watch) return;
    const bool reading = direction == CURL_CSELECT_IN;
    (reading ? watch->read_armed : watch->write_armed) = false;
    if (watch->forgotten || ec == asio::error::operation_aborted) return;
    // curl may have lost interest in this direction after the wait was started; the event is then
    // dropped and no new wait begins.
    if ((watch->wanted & (reading ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
    act(fd, ec ? CURL_CSELECT_ERR : direction);
    // watch() may already have armed the direction again during act(); the flags make this second
    // call harmless.
    if (!watch->forgotten) arm(fd, watch);
  }

  void schedule(long timeout_ms) {
    // A negative value is curl's way of saying that it needs no timer. Otherwise, setting a new
    // expiry below cancels the wait before it, whose handler then sees an error and returns.
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    // Even a zero time-out goes through the timer: curl must not be re-entered from its own callback.
    timer_.expires_after(milliseconds(timeout_ms));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Passes one event to curl and then empties its message queue. A single event can finish several
  // transfers, so the loop runs until curl has no message left.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* user = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
      // Copied out before finish(), because the message belongs to curl and does not outlive the
      // removal of its handle.
      const CURLcode result = message->data.result;
      finish(static_cast<Transfer*>(user)->id, result);
    }
  }

  // The regular end of a transfer. The handle leaves curl before the outcome is made, and is
  // cleaned up when the local pointer goes out of scope after the completion.
  void finish(std::uint64_t id, CURLcode result) {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    transfers_.erase(found);
    curl_multi_remove_handle(multi_, transfer->easy);
    transfer->completion->complete(outcome_of(*transfer, result));
  }

  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::atomic<std::uint64_t> next_id_{1};
  bool closed_ = false;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
};

}  // namespace detail

namespace {

using detail::ClientState;

// Installed in the awaiting coroutine's cancellation slot. It may run after the transfer finished, or
// after the client went away, so it holds only the client weakly and names the transfer by number.
struct CancelTransfer {
  CancelTransfer(std::weak_ptr<ClientState> client, std::uint64_t transfer_id)
      : state(std::move(client)), id(transfer_id) {}

  std::weak_ptr<ClientState> state;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    // abort() touches curl and the table, so it is posted to the strand. The strong reference
    // keeps the state alive until then. The transfer's start was posted earlier, so the strand
    // runs it first.
    if (auto strong = state.lock()) {
      asio::post(strong->strand, [strong, id = id] { strong->abort(id, cancelled_failure()); });
    }
  }
};

template <class Token>
auto async_round_trip(std::shared_ptr<ClientState> state, HopRequest hop, Token&& token) {
  return asio::async_initiate<Token, void(HttpResult<Response>)>(
      [](auto handler, std::shared_ptr<ClientState> state, HopRequest hop) {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = state->next_id();
        transfer->request = std::move(hop);
        // The slot is used on the awaiting side only; a slot handler left behind after completion finds
        // no transfer of its number and does nothing, so the slot is never cleared from the strand.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Done before the handler is moved into the completion below, as the slot belongs to the
        // handler.
        if (slot.is_connected()) slot.template emplace<CancelTransfer>(std::weak_ptr(state), transfer->id);
        transfer->completion = std::make_unique<HandlerCompletion<decltype(handler)>>(
            std::move(handler), state->strand.get_inner_executor());
        asio::post(state->strand,
                   [state, transfer = std::move(transfer)]() mutable { state->start(std::move(transfer)); });
      },
      token, std::move(state), std::move(hop));
}

// Checks what curl would not refuse in a useful way. A line break in a value would begin another
// header line, and a NUL would cut the text short. A time-out of zero must not pass, because curl
// takes a zero total as no limit at all.
HttpResult<urls::url> check_request(const Request& request) {
  if (!syntax::is_token(request.method))
    return failure(FailureKind::invalid_request, "invalid HTTP method \"" + request.method + "\"");
  for (const Header& header : request.headers) {
    if (!syntax::is_token(header.name) || has_line_break_or_nul(header.value)) {
      return failure(FailureKind::invalid_request, "invalid request header \"" + header.name + "\"");
    }
  }
  if (request.connect_timeout.count() <= 0 || request.total_timeout.count() <= 0) {
    return failure(FailureKind::invalid_request, "time-outs must be positive");
  }
  return syntax::parse_http_url(request.url, FailureKind::invalid_request, "invalid request URL");
}

}  // namespace

// Judges by the kind alone. A transfer can also break off after the head has come; outcome_of()
// records that in `head_received`.
bool no_reply_arrived(FailureKind kind) {
  switch (kind) {
    case FailureKind::connect:
    case FailureKind::tls:
    case FailureKind::timeout:
    case FailureKind::send:
    case FailureKind::receive:
    case FailureKind::protocol:
      return true;
    default:
      return false;
  }
}

// The switch has no default label, so compilers that warn about unhandled enumerators will point
// here when a kind is added.
std::string_view kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::invalid_request:
      return "invalid request";
    case FailureKind::connect:
      return "connect";
    case FailureKind::tls:
      return "tls";
    case FailureKind::timeout:
      return "timeout";
    case FailureKind::send:
      return "send";
    case FailureKind::receive:
      return "receive";
    case FailureKind::protocol:
      return "protocol";
    case FailureKind::too_large:
      return "too large";
    case FailureKind::redirect:
      return "redirect";
    case FailureKind::refused:
      return "refused";
    case FailureKind::cancelled:
      return "cancelled";
    case FailureKind::other:
      break;
  }
  return "other";
}

Failure failure(FailureKind kind, std::string message) {
  Failure f;
  f.kind = kind;
  f.message = std::move(message);
  return f;
}

// The function Boost.System looks up by argument type when value() is called on a result that
// holds a Failure; only the message travels in the exception.
void throw_exception_from_error(const Failure& failure, const boost::source_location&) {
  throw std::runtime_error(failure.message);
}

void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& header) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
      return util::equals_ignoring_ascii_case(header.name, name);
    });
  });
}

// Replaces every header of that name, whatever its case, and appends the new one at the end. The
// views must not point into this request's own headers, which are changed before the text is
// copied.
void Request::set_header(std::string_view name, std::string_view value) {
  remove_headers(headers, {name});
  headers.push_back({std::string(name), std::string(value)});
}

std::string_view reason_phrase(int status) {
  static constexpr std::string_view kUnknown = "<unknown status code>";
  switch (status) {
    // Beast has no phrase for 418, and names three codes that only particular servers use, which have no
    // standard phrase.
    case 418:
      return "I'm a teapot";
    case 444:
    case 499:
    case 599:
      return kUnknown;
    default:
      break;
  }
  // Tested before the cast, which would turn a negative number into a large positive one.
  if (status < 0) return kUnknown;
  const beast_http::status known = beast_http::int_to_status(static_cast<unsigned>(status));
  if (known == beast_http::status::unknown) return kUnknown;
  const auto phrase = beast_http::obsolete_reason(known);
  return {phrase.data(), phrase.size()};
}

// For example "404 Not Found".
std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// Returns the first header of the name. The name must be given in lower case, as on_header()
// stores it, and the view is valid only while this Response keeps its headers.
std::optional<std::string_view> Response::header(std::string_view lower_case_name) const {
  for (const Header& h : headers) {
    if (h.name == lower_case_name) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Starts a client on a thread of its own. The loop, the guard and the client live on the heap and
// are not freed after a successful start, so the pointer handed out stays valid and the detached
// thread can go on using them. The guard keeps run() from returning while no request is active.
HttpResult<Client*> start_process_client(util::ThreadName thread_name) {
  struct ProcessClient {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::optional<Client> client;
  };
  auto* shared = new ProcessClient;
  auto created = Client::create(shared->io.get_executor());
  if (!created) return created.error();
  auto thread = util::start_named_thread(thread_name, [shared] { shared->io.run(); });
  if (!thread)
    return failure(FailureKind::other, "could not start the HTTP thread: " + thread.error().message);
  thread->detach();
  shared->client.emplace(std::move(*created));
  return &*shared->client;
}

HttpResult<Client> Client::create(const asio::any_io_executor& executor) {
  auto state = std::make_shared<ClientState>(executor);
  // Opened here because a constructor could not return the error; a Client is made only around a
  // state that is ready.
  if (auto opened = state->open(); !opened) return opened.error();
  return Client(std::move(state));
}

Client::Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
// The present state moves into a local whose destructor closes it, so requests running on the
// replaced client end as cancelled. Without the test for self-assignment the client would close
// itself and be left empty.
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Client old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Client::~Client() {
  if (!state_) return;
  // Copied first, since state_ is moved into the handler in the same call. Closing is posted
  // because curl may only be touched on the strand, and the handler keeps the state alive until it
  // has run.
  auto strand = state_->strand;
  asio::post(strand, [state = std::move(state_)] { state->close(); });
}

asio::awaitable<HttpResult<Response>> Client::send(Request request) const {
  // From here on the coroutine holds the state itself and no longer uses the Client, which may be
  // destroyed while the request runs; the request then ends as cancelled. The coroutine starts
  // only when awaited, so the Client has to live until then.
  std::shared_ptr<ClientState> state = state_;
  if (!state) co_return failure(FailureKind::other, "HTTP client moved away");
  NUVEL_CO_TRY(checked, check_request(request));
  urls::url current = std::move(checked);

  // One deadline covers the whole chain: with 10000 ms in total and 4000 ms spent on the first
  // hop, the second gets 6000 ms.
  const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;
  const std::uint64_t error_cap = request.max_error_body_bytes.value_or(request.max_body_bytes);
  // Decided by the request as the caller made it: a 303 that dropped the body on the way does not let the
  // chain leave the origin afterwards.
  const bool same_origin_only = keeps_to_its_origin(request);
  std::string method = request.method;
  // Moved out only after keeps_to_its_origin() has looked at the request with its body still in
  // it.
  std::string body = std::move(request.body);
  Headers headers = std::move(request.headers);
  std::uint32_t followed = 0;
  for (;;) {
    // A cancellation that arrives between two round trips finds no transfer to abort; it is seen here.
    // Checking instead of awaiting again also keeps the coroutine from throwing on a cancelled state.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return cancelled_failure();
    // Rounded up, so that a remainder of 0.3 ms becomes 1 ms; rounded down it would be 0 and count
    // as timed out early.
    const auto remaining = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      co_return failure(FailureKind::timeout,
                        "request timed out after " + std::to_string(request.total_timeout.count()) + " ms");
    }

    // Method, headers and body are copied, not moved, because the next hop may have to send them
    // again.
    HopRequest hop{method,
                   std::string(current.buffer()),
                   headers,
                   body,
                   request.connect_timeout,
                   remaining,
                   request.max_body_bytes,
                   error_cap,
                   request.extra_ca_pem,
                   request.check_address,
                   request.check_head,
                   request.connect_to,
                   request.redirects.follow,
                   request.body_sink,
                   request.low_speed_bytes,
                   request.low_speed_time};
    HttpResult<Response> outcome = co_await async_round_trip(state, std::move(hop), asio::use_awaitable);
    if (!outcome || !request.redirects.follow || !is_redirect_status(outcome->status)) co_return outcome;
    const std::optional<std::string_view> location = outcome->header("location");
    if (!location) co_return outcome;
    // Tested before the hop is counted: with a maximum of 2, two redirects are followed and the
    // third fails. A maximum of 0 fails on the first.
    if (followed == request.redirects.max_redirects) {
      co_return failure(FailureKind::redirect, "too many redirects (more than " +
                                                   std::to_string(request.redirects.max_redirects) + ")");
    }
    NUVEL_CO_TRY(next, redirect_target(current, *location));
    // The caller's check comes before the built-in rules, so when both would refuse, the caller's
    // message is the one returned.
    if (request.check_redirect) {
      if (auto allowed = request.check_redirect(next.buffer()); !allowed)
        co_return failure(FailureKind::refused, allowed.error().message);
    }
    if (auto allowed = check_redirect_hop(current, next, same_origin_only); !allowed)
      co_return allowed.error();

    // Changes the request for the next hop only once both checks have passed. `current` is
    // replaced last because the checks compare the old address with the new one.
    prepare_redirected_hop(outcome->status, method, headers, body);
    current = std::move(next);
    ++followed;
  }
}

}  // namespace nuvel::http
