#include "testing/test_backend.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "net/byte_stream.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Makes an operation return its error as the first element of a tuple instead of throwing, so that
// a client going away is an ordinary branch in the coroutines below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using VoiceStream = websocket::stream<net::ByteStream>;
// Larger than any message a client may send, so that the client's own limits are what tests see.
constexpr std::size_t kMaxVoiceMessageBytes = 64 * 1024 * 1024;

// Routes are looked up by path alone: "/a?b=1" becomes "/a". Without a question mark find gives
// npos and substr keeps the whole target.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

// The BIO keeps ownership of the bytes that `data` points to, so they are copied out before the
// caller's BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A fresh P-256 key and a self-signed certificate for 127.0.0.1, localhost and `names`, valid for a week.
Result<TlsIdentity> make_tls_identity(const std::vector<std::string>& names) {
  // Key and certificate sit in owning pointers because the function has several early error
  // returns.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  if (!key || !certificate) return fail("TLS identity: key generation failed");
  X509* cert = certificate.get();
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(cert, 2);
  // Each certificate has the same subject and issuer name, so a random serial is what tells two of
  // them apart. The mask keeps 31 bits, which makes the number non-negative.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
  // Validity begins an hour in the past, so a clock that is slightly behind doesn't make the
  // certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  std::string alt_names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& extra : names) alt_names += ",DNS:" + extra;
  // The first entry points into `alt_names`, which must not change from here on. CA:TRUE lets a
  // client install this certificate itself as a trusted root.
  const std::pair<int, const char*> extensions[] = {
      {NID_subject_alt_name, alt_names.c_str()},
      {NID_basic_constraints, "critical,CA:TRUE"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return fail("TLS identity: certificate extension failed");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The signature covers the fields and extensions as they are now, so anything set after this
  // line would make it invalid.
  if (X509_sign(cert, key.get(), EVP_sha256()) == 0) return fail("TLS identity: signing failed");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) == 0 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 0) {
    return fail("TLS identity: PEM encoding failed");
  }
  return TlsIdentity{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace

// Matches exactly against names that take_answer has lower-cased, so "Range" finds nothing where
// "range" does. The first of several equal headers wins, and the returned view lasts only as long
// as this record.
std::optional<std::string_view> RecordedRequest::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_case_name) return std::string_view(value);
  }
  return std::nullopt;
}

// The test's threads and the server thread share this. The TLS context, certificate text and port
// are filled in by start() before the thread exists and are read without the lock; the routes,
// handlers, observers and records below `mutex` need it.
struct TestBackend::State {
  // First, so that it goes last: the acceptor and the sessions' sockets belong to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::string certificate_pem;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  // Notified after each change that a wait_for call can be waiting on. One variable serves them
  // all, so every waiter checks its own condition again on each wake-up.
  mutable std::condition_variable changed;
  // Keyed by method and path without the query. Replies are served in the order they were added
  // and each is used once; when the queue is empty, the request goes on to the handlers.
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedReply>> routes;
  std::vector<RecordedRequest> requests;
  std::size_t abandoned = 0;
  std::function<void(const RecordedRequest&)> observer;
  // Each queued session serves one upgrade, while an entry of `voice_factories` stays and makes a
  // session for every upgrade that finds no queued one.
  std::map<std::string, std::deque<VoiceSession>> voice_routes;
  std::map<std::pair<std::string, std::string>, RequestHandler> handlers;         // exact paths
  std::map<std::pair<std::string, std::string>, RequestHandler> prefix_handlers;  // by method and prefix
  std::map<std::string, VoiceSessionFactory> voice_factories;
  std::map<std::string, std::shared_ptr<DownloadRoute>> downloads;
  std::map<std::string, DownloadTally> download_tallies;
  std::size_t stalled_downloads = 0;
  std::vector<RecordedVoiceConnection> voice;
  std::function<void(const VoiceRecord&)> voice_observer;

  // What answers one request: a reply, or a voice session that takes the connection over.
  struct Answer {
    ScriptedReply reply;
    std::optional<VoiceSession> session;
    // Position in `voice`, which only grows. The index therefore stays valid while a connection
    // lives, whereas a reference could be left dangling when the vector reallocates.
    std::size_t voice_index = 0;
    // A download route's reply: what it sends, decided from the request's range.
    struct Download {
      unsigned status = 200;
      std::string content_range;
      std::string_view body;  // held by `route`
      std::shared_ptr<DownloadRoute> route;
      std::optional<std::size_t> stall_after;
      std::string path;
    };
    std::optional<Download> download;
  };

  // The reply of a download route to `range` (the request's Range header, or empty).
  static Answer::Download download_answer(const std::shared_ptr<DownloadRoute>& route,
                                          std::string_view range) {
    Answer::Download answer;
    answer.route = route;
    answer.body = route->body;
    // An endless route has no size to compute a range from, so it answers 200 whatever was asked.
    if (route->endless) return answer;
    // Only the open-ended form is honoured. For "bytes=4-" and a body of 10 bytes, `digits` is
    // "4", the reply is 206 with the last 6 bytes and the range is "bytes 4-9/10". A form with an
    // end, such as "bytes=4-7", or a start at or beyond the end of the body gets the full body
    // with 200.
    if (route->honour_ranges && range.starts_with("bytes=") && range.ends_with("-")) {
      const std::string digits(range.substr(6, range.size() - 7));
      const std::size_t from = digits.empty() ? 0 : std::stoull(digits);
      if (from < route->body.size()) {
        answer.status = 206;
        answer.body = std::string_view(route->body).substr(from);
        // A route may set its own Content-Range, which lets a test announce a range that differs
        // from the bytes sent.
        answer.content_range = route->content_range.value_or("bytes " + std::to_string(from) + "-" +
                                                             std::to_string(route->body.size() - 1) + "/" +
                                                             std::to_string(route->body.size()));
      }
    }
    return answer;
  }

  // Records the request and takes what answers it.
  Answer take_answer(const http::request<http::string_body>& request) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      // Names are lower-cased so that RecordedRequest::header can compare them directly; order and
      // repeated headers are kept.
      recorded.headers.emplace_back(util::to_lower_ascii(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    const std::string path = path_of(recorded.target);

    std::function<void(const RecordedRequest&)> notify;
    Answer answer;
    ScriptedReply& reply = answer.reply;
    // What answers by code is looked up under the lock and called outside it, so that it may call back
    // into the backend; the upgrade's session is then recorded under the lock again.
    RequestHandler handler;
    VoiceSessionFactory factory;
    {
      std::lock_guard lock(mutex);
      auto route = routes.find({recorded.method, path});
      auto voice_route = voice_routes.find(path);
      const bool upgrade = websocket::is_upgrade(request);
      // The branches are in order of precedence: a queued voice session, a voice factory, a
      // download for GET or HEAD, a queued reply, a handler and last the 404. An upgrade that
      // finds neither session nor factory goes on like a plain request.
      if (upgrade && voice_route != voice_routes.end() && !voice_route->second.empty()) {
        VoiceSession session = std::move(voice_route->second.front());
        voice_route->second.pop_front();
        accept_session(answer, recorded, std::move(session));
      } else if (auto made = voice_factories.find(path); upgrade && made != voice_factories.end()) {
        factory = made->second;
      } else if (auto download = downloads.find(path);
                 download != downloads.end() && (recorded.method == "GET" || recorded.method == "HEAD")) {
        const std::optional<std::string_view> range = recorded.header("range");
        answer.download = download_answer(download->second, range.value_or(""));
        answer.download->path = path;
        // The stall point is moved out of the route, so only the first GET or HEAD gets it and a
        // client that tries again receives a reply without a stall.
        if (download->second->stall_first_after) {
          answer.download->stall_after = download->second->stall_first_after;
          download->second->stall_first_after.reset();
        }
      } else if (route != routes.end() && !route->second.empty()) {
        reply = std::move(route->second.front());
        route->second.pop_front();
      } else if (RequestHandler* found = handler_for(recorded.method, path)) {
        // Copied, because set_handler may replace the stored one as soon as the lock is released.
        handler = *found;
      } else {
        reply.status = 404;
        reply.headers = {{"Content-Type", "text/plain"}};
        reply.body = "no scripted reply for " + recorded.method + " " + path;
      }
      // Recorded before the handler or factory runs, so either of them can already find this
      // request through requests().
      requests.push_back(recorded);
      notify = observer;
    }
    // Runs on the only server thread. While it works no other connection makes progress, so it
    // must not wait for another request to arrive.
    if (handler) reply = handler(recorded);
    if (factory) {
      VoiceSession session = factory(recorded);
      std::lock_guard lock(mutex);
      accept_session(answer, recorded, std::move(session));
    }
    // The observer runs before waiters are woken, so that a test that has waited for a request also finds
    // what its observer noted of it.
    if (notify) notify(recorded);
    changed.notify_all();
    return answer;
  }

  // The upgrade answered by `session`: refused with its status, or taken over by it. Under the lock.
  void accept_session(Answer& answer, const RecordedRequest& upgrade, VoiceSession session) {
    // A status of 0 means the upgrade is accepted. A refusal is sent as a plain HTTP reply and
    // adds nothing to `voice`, so refused upgrades don't shift the connection indexes.
    if (session.reject_status != 0) {
      answer.reply.status = session.reject_status;
      answer.reply.headers = {{"Content-Type", "text/plain"}};
      answer.reply.body = session.reject_body;
      return;
    }
    // Read before the push, so it is the position that the new entry is about to take; the lock
    // keeps another thread from seeing the two out of step.
    answer.voice_index = voice.size();
    voice.push_back(RecordedVoiceConnection{upgrade, {}, {}, 0, {}, false, 0, false});
    answer.session = std::move(session);
  }

  // The handler of a request: the exact path's, else the longest prefix's. Under the lock.
  RequestHandler* handler_for(const std::string& method, const std::string& path) {
    // The pointer leads into the map, so the caller has to copy the handler before it releases the
    // lock.
    if (auto exact = handlers.find({method, path}); exact != handlers.end()) return &exact->second;
    RequestHandler* best = nullptr;
    std::size_t best_length = 0;
    for (auto& [key, candidate] : prefix_handlers) {
      // For "/a/b/c" with the prefixes "/a/" and "/a/b/", the second wins with 5 characters
      // against 3. The `!best` test lets an empty prefix match too, since its length of 0 is never
      // greater than the initial 0.
      if (key.first == method && path.starts_with(key.second) && (!best || key.second.size() > best_length)) {
        best = &candidate;
        best_length = key.second.size();
      }
    }
    return best;
  }

  // Notes what a voice connection received; kind "text", "binary", "ping", "pong", "client_close" or
  // "ended".
  void record_voice(std::size_t index, std::string_view kind, std::string bytes, std::uint16_t code = 0) {
    // Copied under the lock and called without it, so that an observer may call back into the
    // backend.
    std::function<void(const VoiceRecord&)> notify;
    {
      std::lock_guard lock(mutex);
      RecordedVoiceConnection& connection = voice[index];
      if (kind == "text") {
        connection.texts.push_back(bytes);
      } else if (kind == "binary") {
        connection.binaries.push_back(bytes);
      } else if (kind == "ping") {
        ++connection.pings;
      } else if (kind == "pong") {
        connection.pongs.push_back(bytes);
      } else if (kind == "client_close") {
        connection.client_closed = true;
        connection.client_close_code = code;
      } else {
        connection.ended = true;
      }
      // The end of a connection only sets a flag and wakes the waiters; observers aren't told of
      // it.
      if (kind != "ended") notify = voice_observer;
    }
    // The observer first, then the waiters, as for requests.
    if (notify) notify(VoiceRecord{index, std::string(kind), std::move(bytes), code});
    changed.notify_all();
  }

  // Counts body bytes written by a download reply, and its end.
  void note_download(const std::string& path, std::uint64_t body_bytes, bool ended) {
    {
      std::lock_guard lock(mutex);
      // The first note creates the tally. Callers pass 0 bytes with `ended` set to mark an end
      // that has no bytes left to count.
      DownloadTally& tally = download_tallies[path];
      tally.body_bytes_sent += body_bytes;
      if (ended) ++tally.replies_ended;
    }
    changed.notify_all();
  }

  void note_stalled() {
    {
      std::lock_guard lock(mutex);
      ++stalled_downloads;
    }
    changed.notify_all();
  }

  void note_abandoned() {
    {
      std::lock_guard lock(mutex);
      ++abandoned;
    }
    changed.notify_all();
  }
};

namespace {

using State = TestBackend::State;

// Waits out a reply's delay unless the client goes away first: a client that is waiting for its reply sends
// nothing, so the socket turning readable means it closed (or reset) the connection. True when the delay
// ran out with the client still there.
asio::awaitable<bool> wait_unless_client_leaves(tcp::socket& socket, std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(delay);
  // The first wait to finish cancels the other, so nothing refers to the timer or socket once this
  // line is done. Errors come back as values, so a wait that ends with an error counts as finished
  // too. Index 0 is the timer.
  auto outcome = co_await (timer.async_wait(kAwait) || socket.async_wait(tcp::socket::wait_read, kAwait));
  co_return outcome.index() == 0;
}

// Waits for the reply's gate to open unless the client goes away first; true when it opened with the client
// still there.
asio::awaitable<bool> wait_for_gate_unless_client_leaves(tcp::socket& socket,
                                                         const std::shared_ptr<ReplyGate>& gate) {
  using namespace asio::experimental::awaitable_operators;
  // This timer never expires by itself; cancelling it is the signal that the gate has opened. It
  // is shared because the gate may keep the callback after the client has left and this coroutine
  // is gone.
  auto timer =
      std::make_shared<asio::steady_timer>(socket.get_executor(), asio::steady_timer::time_point::max());
  // The gate may be opened on a test's thread, and a timer must not be used by two threads at
  // once, so the cancel is posted to the server's thread instead of being made here.
  gate->when_open(
      [timer, executor = socket.get_executor()] { asio::post(executor, [timer] { timer->cancel(); }); });
  auto outcome = co_await (timer->async_wait(kAwait) || socket.async_wait(tcp::socket::wait_read, kAwait));
  // A cancelled timer completes with an error held in its tuple, which still makes it the winner,
  // so index 0 means that the gate opened.
  co_return outcome.index() == 0;
}

void close_connection(tcp::socket& socket) {
  boost::system::error_code ignored;
  // Errors are dropped because the client may already have closed its side, and there is nothing
  // left to do about it.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Closes with a reset instead of the orderly end: nothing the client sends afterwards is acknowledged.
void reset_connection(tcp::socket& socket) {
  boost::system::error_code ignored;
  // Lingering with a timeout of 0 makes close discard unsent data and send a reset. A shutdown
  // beforehand would start the orderly end that this function is meant to avoid.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// A server's close frame (unmasked): the code in network order and the reason, or an empty payload.
std::string raw_close_frame(std::optional<std::uint16_t> code, std::string_view reason) {
  // Code 1000 is 0x03E8, so with the reason "bye" the payload is 03 E8 62 79 65 and the frame
  // begins 88 05. Without a code the reason is left out, because a close payload has to begin with
  // one.
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xff));
    payload += reason;
  }
  // 0x88 is the final-fragment bit with opcode 8. A one-byte length holds at most 125, so the
  // reason may have 123 bytes beside the code; parse_voice_step enforces that for scripts.
  std::string frame{static_cast<char>(0x88), static_cast<char>(payload.size())};
  return frame + payload;
}

http::response<http::string_body> build_response(const ScriptedReply& reply, unsigned version,
                                                 bool keep_alive) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(reply.status);
  // Inserting rather than setting keeps repeated headers, for instance two Set-Cookie lines.
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.body() = reply.body;
  response.keep_alive(keep_alive);
  if (reply.chunked) {
    response.chunked(true);
  } else {
    // Derives Content-Length from the body, so the body must be in place first. A chunked reply
    // carries no length.
    response.prepare_payload();
  }
  return response;
}

// An upgrade that a voice session answers: the stream goes over to serve_voice.
struct VoiceHandoff {
  http::request<http::string_body> request;
  VoiceSession session;
  // The connection's position in State::voice, under which everything it receives is recorded.
  std::size_t index = 0;
};

// Sends a download route's reply, then the connection closes: the body in pieces, endlessly for an endless
// route, up to the stall point for a stalling one (which then waits for the client to go).
asio::awaitable<void> serve_download(State& state, net::ByteStream& stream,
                                     const State::Answer::Download& answer, bool head_only) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) +
                     (answer.status == 206 ? " Partial Content\r\n" : " OK\r\n") +
                     "Content-Type: application/octet-stream\r\nConnection: close\r\n";
  // The announced length need not match the body. Announcing 1000 bytes for a body of 400 makes
  // the client see a transfer cut short when the connection closes. An endless route without an
  // announced length sends none, so its body lasts until the close.
  if (answer.route->announced_length) {
    head += "Content-Length: " + std::to_string(*answer.route->announced_length) + "\r\n";
  } else if (!answer.route->endless) {
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  if (!answer.content_range.empty()) head += "Content-Range: " + answer.content_range + "\r\n";
  head += "\r\n";
  auto [head_error, head_written] = co_await asio::async_write(stream, asio::buffer(head), kAwait);
  // A HEAD request still counts as an ended reply, with no body bytes.
  if (head_error || head_only) {
    state.note_download(answer.path, 0, true);
    co_return;
  }
  const std::string endless_piece(kPieceBytes, 'x');
  std::size_t sent = 0;
  for (;;) {
    std::string_view piece;
    if (answer.route->endless) {
      piece = endless_piece;
    } else {
      // Checked before the stall, so a stall point at or beyond the end of the body has no effect
      // and the reply ends normally.
      if (sent >= answer.body.size()) break;
      piece = answer.body.substr(sent, kPieceBytes);
    }
    if (answer.stall_after) {
      // With a stall point of 100000 the first piece has 65536 bytes, the second is cut to 34464,
      // and the third pass stops here with exactly 100000 sent.
      if (sent >= *answer.stall_after) {
        // Noted before the wait begins, so a test in wait_for_stalled_downloads learns of the
        // stall while the client is still connected.
        state.note_stalled();
        co_await wait_unless_client_leaves(stream.tcp().socket(), std::chrono::hours(1));
        state.note_download(answer.path, 0, true);
        co_return;
      }
      piece = piece.substr(0, *answer.stall_after - sent);
    }
    auto [error, written] =
        co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()), kAwait);
    // A write that failed may still have handed part of the piece to the connection.
    state.note_download(answer.path, written, static_cast<bool>(error));
    // The end has already been noted together with the bytes of this write, so noting it again
    // would count the reply twice.
    if (error) co_return;
    sent += written;
  }
  state.note_download(answer.path, 0, true);
}

// Serves the requests of one connection in turn, the same way over TCP and over TLS, until the
// connection ends or a voice session takes it over.
asio::awaitable<std::optional<VoiceHandoff>> serve_requests(State& state, net::ByteStream& stream) {
  tcp::socket& socket = stream.tcp().socket();
  // Kept across requests, because one read may also take in the start of the next request on the
  // same connection.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request needs a new one, and the limits have to
    // be set on it again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
    parser.body_limit(kMaxRequestBodyBytes);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kAwait);
    // The client's orderly end arrives here as an error as well. A request over one of the limits
    // also ends the connection without a reply.
    if (read_error) break;
    http::request<http::string_body> request = parser.release();
    State::Answer answer = state.take_answer(request);
    // Leaves without closing the socket, since the voice session goes on using the same stream.
    if (answer.session)
      co_return VoiceHandoff{std::move(request), std::move(*answer.session), answer.voice_index};
    if (answer.download) {
      co_await serve_download(state, stream, *answer.download, request.method() == http::verb::head);
      // The download's head has announced "Connection: close", so no further request is read.
      break;
    }
    const ScriptedReply& reply = answer.reply;
    // The delay runs before the gate, and a reply may have both. A client that leaves during
    // either one is counted as abandoned and gets nothing.
    if (reply.delay.count() > 0 && !co_await wait_unless_client_leaves(socket, reply.delay)) {
      state.note_abandoned();
      break;
    }
    if (reply.gate && !co_await wait_for_gate_unless_client_leaves(socket, reply.gate)) {
      state.note_abandoned();
      break;
    }
    // Tested after the waits, so a scripted drop can also be delayed or held by a gate.
    if (reply.close_without_reply) break;
    auto response = build_response(reply, request.version(), request.keep_alive());
    auto [write_error, written] = co_await http::async_write(stream, response, kAwait);
    // Unless the client asked for the connection to end, the loop goes on to its next request.
    if (write_error || !response.keep_alive()) break;
  }
  close_connection(socket);
  co_return std::nullopt;
}

// Reads one message of a voice connection and records it: 1 for text, 2 for binary, 0 when the connection
// is over (a close frame of the client is recorded).
// The turn id a scripted reply refers to: the "turnId" of the client's latest "turn.start", as text and as
// its 16 bytes.
struct ScriptedTurn {
  std::string text;
  std::string bytes;
};

// Anything other than a complete "turn.start" with a usable id returns early and leaves the
// previous turn as it was.
void note_turn_start(std::string_view message, ScriptedTurn& turn) {
  auto value = json::parse(message);
  if (!value || !value->is_object()) return;
  const json::Value* type = value->find("type");
  const json::Value* id = value->find("turnId");
  if (!type || !type->is_string() || type->as_string() != "turn.start" || !id || !id->is_string()) return;
  std::string hex;
  for (char c : id->as_string()) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return;
    hex.push_back(c);
  }
  // An id written as a 36-character UUID loses its four dashes and leaves 32 hex digits, which is
  // 16 bytes; any other count is ignored.
  if (hex.size() != 32) return;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Takes two digits at a time: "a0" becomes 160, the byte 0xA0.
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  turn = {id->as_string(), bytes};
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search goes on behind the inserted value, so a value that itself contains the placeholder
  // isn't expanded again. The placeholder must not be empty, as an empty one matches everywhere.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string with_turn_id(std::string payload, bool text, const ScriptedTurn& turn) {
  // Until the client has started a turn there is no id to insert, and the payload goes out with
  // its placeholder unchanged.
  if (turn.text.empty()) return payload;
  if (text) {
    replace_all(payload, kTurnIdPlaceholder, turn.text);
  } else {
    replace_all(payload, kTurnIdBytesPlaceholder, turn.bytes);
  }
  return payload;
}

asio::awaitable<int> read_voice_message(State& state, VoiceStream& ws, std::size_t index,
                                        ScriptedTurn* turn = nullptr) {
  beast::flat_buffer buffer;
  auto [error, bytes] = co_await ws.async_read(buffer, kAwait);
  (void)bytes;
  if (error) {
    // Only a close frame from the client is recorded here. A connection that simply breaks also
    // gives 0, and its trace is the "ended" that serve_voice records.
    if (error == websocket::error::closed) {
      const websocket::close_reason& reason = ws.reason();
      state.record_voice(index, "client_close", std::string(reason.reason.data(), reason.reason.size()),
                         static_cast<std::uint16_t>(reason.code));
    }
    co_return 0;
  }
  const bool text = ws.got_text();
  std::string message = beast::buffers_to_string(buffer.data());
  // The turn is noted first, because recording moves the message away and wakes waiting tests.
  if (text && turn) note_turn_start(message, *turn);
  state.record_voice(index, text ? "text" : "binary", std::move(message));
  co_return text ? 1 : 2;
}

// Plays one step of a voice session; false once the connection is over.
asio::awaitable<bool> play_voice_step(State& state, VoiceStream& ws, std::size_t index, const VoiceStep& step,
                                      ScriptedTurn& turn) {
  switch (step.kind) {
    case VoiceStep::Kind::receive_text:
      // Binary messages are recorded and passed over, so a script step that waits for text isn't
      // satisfied by audio or other binary data sent before it.
      for (;;) {
        const int got = co_await read_voice_message(state, ws, index, &turn);
        if (got == 0) co_return false;
        if (got != 2) co_return true;
      }
    case VoiceStep::Kind::send_text:
    case VoiceStep::Kind::send_binary: {
      // The setting stays on the stream until it is changed, so each send chooses its frame type
      // anew.
      ws.text(step.kind == VoiceStep::Kind::send_text);
      std::string scripted = step.payload;
      if (step.make_payload && step.kind == VoiceStep::Kind::send_text) {
        std::vector<std::string> received;
        {
          // The texts are copied under the lock and make_payload is called after its release, so
          // that it may use the backend itself.
          std::lock_guard lock(state.mutex);
          if (index < state.voice.size()) received = state.voice[index].texts;
        }
        scripted = step.make_payload(received);
      }
      // The id goes in last, so placeholders in a payload from make_payload are filled in as well.
      const std::string payload =
          with_turn_id(std::move(scripted), step.kind == VoiceStep::Kind::send_text, turn);
      auto [error, written] = co_await ws.async_write(asio::buffer(payload), kAwait);
      (void)written;
      co_return !error;
    }
    case VoiceStep::Kind::ping: {
      // Completes when the ping is written. The pong is seen by the control callback only while a
      // later step or the final loop is reading.
      auto [error] = co_await ws.async_ping(websocket::ping_data(step.payload), kAwait);
      co_return !error;
    }
    case VoiceStep::Kind::pause: {
      // Nothing is read during a pause, so messages and a close from the client wait until the
      // next step that reads.
      asio::steady_timer timer(ws.get_executor(), step.duration);
      auto [error] = co_await timer.async_wait(kAwait);
      (void)error;
      co_return true;
    }
    case VoiceStep::Kind::close: {
      const websocket::close_reason reason =
          step.close_code
              ? websocket::close_reason(static_cast<websocket::close_code>(*step.close_code), step.payload)
              : websocket::close_reason();
      // Sends the close frame and then waits for the client's. That answer doesn't pass through
      // read_voice_message, so it isn't recorded as "client_close".
      auto [error] = co_await ws.async_close(reason, kAwait);
      (void)error;
      co_return false;
    }
    case VoiceStep::Kind::close_then_drop: {
      // Written past the WebSocket layer, which would wait for the client's reply; the reset that
      // follows discards whatever the client sends back. Without Nagle's delay the frame leaves at
      // once, before the reset could discard it unsent.
      const std::string frame = raw_close_frame(step.close_code, step.payload);
      boost::system::error_code ignored;
      ws.next_layer().tcp().socket().set_option(tcp::no_delay(true), ignored);
      auto [error, written] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), kAwait);
      (void)error;
      (void)written;
      reset_connection(ws.next_layer().tcp().socket());
      co_return false;
    }
    case VoiceStep::Kind::drop:
      // No close frame is sent; serve_voice sees that the connection is over and closes the
      // socket.
      co_return false;
  }
  co_return false;
}

// The latest text message voice connection `index` received.
std::string last_voice_text(State& state, std::size_t index) {
  std::lock_guard lock(state.mutex);
  return index < state.voice.size() && !state.voice[index].texts.empty() ? state.voice[index].texts.back()
                                                                         : std::string();
}

// Plays a voice session's steps, then reads (answering pings) until the client goes, handing each text
// message to the session's responder when it has one and playing what that gives back.
asio::awaitable<void> serve_voice(State& state, VoiceStream& ws, VoiceHandoff handoff) {
  const std::size_t index = handoff.index;
  ws.read_message_max(kMaxVoiceMessageBytes);
  ws.control_callback([&state, index](websocket::frame_type kind, beast::string_view payload) {
    // Close frames are left out here because read_voice_message records them with their code and
    // would otherwise have a duplicate.
    if (kind != websocket::frame_type::close)
      state.record_voice(index, kind == websocket::frame_type::ping ? "ping" : "pong", std::string(payload));
  });
  // serve_requests has already read the upgrade request from the stream, so the handshake is given
  // that request instead of reading one.
  auto [accept_error] = co_await ws.async_accept(handoff.request, kAwait);
  // A failed handshake skips the steps and the reading but still reaches the end, so the
  // connection is recorded as "ended".
  bool open = !accept_error;
  ScriptedTurn turn;
  for (const VoiceStep& step : handoff.session.steps) {
    if (!open) break;
    open = co_await play_voice_step(state, ws, index, step, turn);
  }
  while (open) {
    const int got = co_await read_voice_message(state, ws, index, &turn);
    open = got != 0;
    // Only text reaches the responder. A binary message, or a session without a responder, just
    // leads to the next read.
    if (!open || got != 1 || !handoff.session.respond) continue;
    // This coroutine alone adds texts for its index, so the latest one is the message just read.
    // The responder runs on the server thread without the lock.
    for (const VoiceStep& step : handoff.session.respond(last_voice_text(state, index))) {
      if (!open) break;
      open = co_await play_voice_step(state, ws, index, step, turn);
    }
  }
  ws.control_callback();
  // Closed before the end is recorded, so a test that has waited for "ended" can rely on the
  // socket being closed.
  close_connection(ws.next_layer().tcp().socket());
  state.record_voice(index, "ended", {});
}

// The connection as one stream type whether or not it speaks TLS, once its TLS handshake is done.
asio::awaitable<std::optional<net::ByteStream>> open_stream(State& state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  if (!state.tls) co_return net::ByteStream(std::move(stream));
  net::ByteStream::TlsStream tls_stream(std::move(stream), *state.tls);
  auto [handshake_error] = co_await tls_stream.async_handshake(ssl::stream_base::server, kAwait);
  // A client that rejects the certificate ends up here, and no request is recorded for it.
  if (handshake_error) {
    close_connection(beast::get_lowest_layer(tls_stream).socket());
    co_return std::nullopt;
  }
  co_return net::ByteStream(std::move(tls_stream));
}

asio::awaitable<void> serve_connection(State& state, tcp::socket socket) {
  auto stream = co_await open_stream(state, std::move(socket));
  if (!stream) co_return;
  auto handoff = co_await serve_requests(state, *stream);
  if (handoff) {
    // The stream moves into the WebSocket, which lives in this coroutine's frame until serve_voice
    // has returned.
    VoiceStream ws(std::move(*stream));
    co_await serve_voice(state, ws, std::move(*handoff));
  }
}

asio::awaitable<void> accept_connections(State& state) {
  for (;;) {
    auto [error, socket] = co_await state.acceptor.async_accept(kAwait);
    if (error) co_return;  // the acceptor was closed
    // A coroutine for each connection keeps a delayed, gated or stalled reply from holding up the
    // others.
    asio::co_spawn(state.io, serve_connection(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<TestBackend>> TestBackend::start(TestBackendOptions options) {
  auto state = std::make_shared<State>();
  if (options.tls) {
    auto identity = make_tls_identity(options.certificate_names);
    if (!identity) return identity.error();
    state->tls.emplace(ssl::context::tls_server);
    boost::system::error_code error;
    state->tls->use_certificate_chain(asio::buffer(identity->certificate_pem), error);
    if (!error) state->tls->use_private_key(asio::buffer(identity->key_pem), ssl::context::pem, error);
    if (error) return fail("TLS identity: " + error.message());
    // Kept so that a client can be told to trust it; moved only after the TLS context has loaded
    // it.
    state->certificate_pem = std::move(identity->certificate_pem);
  }
  boost::system::error_code error;
  // Port 0 lets the system pick a free one, which is read back from the acceptor below.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  state->acceptor.open(endpoint.protocol(), error);
  // Lets a fixed port be bound again while connections of an earlier backend are still in their
  // closing wait.
  if (!error) state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) state->acceptor.bind(endpoint, error);
  // Listening starts before this function returns, so a client that connects right away is queued
  // by the system even if the thread hasn't begun to accept.
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail("test backend: listen on 127.0.0.1: " + error.message());
  state->port = state->acceptor.local_endpoint().port();

  // The accept loop is queued before the thread starts, because run() returns at once when it has
  // no work.
  asio::co_spawn(state->io, accept_connections(*state), asio::detached);
  // The thread gets a plain pointer; the backend's destructor joins it before letting go of State.
  state->thread = std::thread([raw = state.get()] { raw->io.run(); });
  return std::unique_ptr<TestBackend>(new TestBackend(std::move(state)));
}

TestBackend::TestBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}

TestBackend::~TestBackend() {
  // Stopping makes run() return without waiting for open connections or pending delays. Only a
  // handler or observer that is still running holds up the join, which has to finish before State
  // can go.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t TestBackend::port() const { return state_->port; }

std::string TestBackend::origin() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

// The origin has no trailing slash, so `path` must begin with one.
std::string TestBackend::url(std::string_view path) const { return origin() + std::string(path); }

const std::string& TestBackend::certificate_pem() const { return state_->certificate_pem; }

void TestBackend::add_reply(std::string_view method, std::string_view path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  // `path` must not contain a query, because requests are looked up without theirs.
  state_->routes[{std::string(method), std::string(path)}].push_back(std::move(reply));
}

void TestBackend::add_download(std::string_view path, DownloadRoute route) {
  std::lock_guard lock(state_->mutex);
  // Adding a path again replaces its route for later requests, while a reply already under way
  // holds its own share of the old route and finishes from it.
  state_->downloads[std::string(path)] = std::make_shared<DownloadRoute>(std::move(route));
}

bool TestBackend::wait_for_stalled_downloads(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The count is the total since the start and doesn't fall when a stalled client leaves. False
  // means that the time ran out.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->stalled_downloads >= count; });
}

void ReplyGate::open() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    // The waiters are taken out under the lock and woken without it, so a callback may use the
    // gate again. A second open() finds nobody left to wake.
    waiters.swap(waiters_);
  }
  for (const auto& wake : waiters) wake();
}

void ReplyGate::when_open(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    // The check and the push share one lock with open(), so a waiter is either in the list that
    // open() takes or sees the gate open and is woken at once on the caller's thread.
    if (!open_) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

DownloadTally TestBackend::download_tally(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->download_tallies.find(std::string(path));
  // A path that has sent nothing yet gives an all-zero tally rather than an error.
  return found == state_->download_tallies.end() ? DownloadTally{} : found->second;
}

bool TestBackend::wait_for_download_tally(std::string_view path,
                                          const std::function<bool(const DownloadTally&)>& done,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  const std::string key(path);
  // `done` runs with the lock held, so it must look only at its argument; a call back into the
  // backend would block on the same mutex.
  return state_->changed.wait_for(lock, timeout, [&] {
    auto found = state_->download_tallies.find(key);
    return done(found == state_->download_tallies.end() ? DownloadTally{} : found->second);
  });
}

void TestBackend::set_handler(std::string_view method, std::string_view path, RequestHandler handler) {
  std::lock_guard lock(state_->mutex);
  if (path.ends_with('*')) {
    state_->prefix_handlers[{std::string(method), std::string(path.substr(0, path.size() - 1))}] =
        std::move(handler);
  } else {
    state_->handlers[{std::string(method), std::string(path)}] = std::move(handler);
  }
}

void TestBackend::set_voice_session_factory(std::string_view path, VoiceSessionFactory factory) {
  std::lock_guard lock(state_->mutex);
  state_->voice_factories[std::string(path)] = std::move(factory);
}

void TestBackend::add_voice_session(std::string_view path, VoiceSession session) {
  std::lock_guard lock(state_->mutex);
  state_->voice_routes[std::string(path)].push_back(std::move(session));
}

// Appends to the existing queues, so adding a script twice plays it twice. Its `tls` flag has no
// effect here, since TLS is settled in start().
void TestBackend::add_script(const BackendScript& script) {
  for (const ScriptedRoute& route : script.routes) {
    for (const ScriptedReply& reply : route.replies) add_reply(route.method, route.path, reply);
  }
  for (const ScriptedVoiceRoute& route : script.voice) {
    for (const VoiceSession& session : route.sessions) add_voice_session(route.path, session);
  }
}

void TestBackend::set_request_observer(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  // A request that is just being answered may still call the observer it replaced, having copied
  // it earlier. An empty function turns observing off.
  state_->observer = std::move(observer);
}

void TestBackend::set_voice_observer(std::function<void(const VoiceRecord&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->voice_observer = std::move(observer);
}

std::vector<RecordedVoiceConnection> TestBackend::voice_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->voice;
}

bool TestBackend::wait_for_voice(const std::function<bool(const std::vector<RecordedVoiceConnection>&)>& done,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // As with the download tally, `done` is called under the lock and must not call the backend.
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->voice); });
}

std::vector<std::string> TestBackend::voice_texts(std::size_t connection) const {
  std::lock_guard lock(state_->mutex);
  return connection < state_->voice.size() ? state_->voice[connection].texts : std::vector<std::string>{};
}

bool TestBackend::wait_for_voice_texts(std::size_t count, std::size_t connection,
                                       std::chrono::milliseconds timeout) const {
  return wait_for_voice(
      [&](const std::vector<RecordedVoiceConnection>& all) {
        // Connections are numbered from 0 in the order their upgrades were accepted. The size
        // check covers one that hasn't arrived yet.
        return all.size() > connection && all[connection].texts.size() >= count;
      },
      timeout);
}

std::vector<RecordedRequest> TestBackend::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool TestBackend::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts every request since the start, including upgrades and those answered with 404.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t TestBackend::abandoned_replies() const {
  std::lock_guard lock(state_->mutex);
  return state_->abandoned;
}

bool TestBackend::wait_for_abandoned_replies(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->abandoned >= count; });
}

// ---------------------------------------------------------------------------------------------------------
// Scripts and request records as JSON
// ---------------------------------------------------------------------------------------------------------

namespace {

// `where` names the place in the script, giving messages such as "script:
// routes[0].replies[2].status must be ...". Members that are absent keep the defaults of
// ScriptedReply.
Result<ScriptedReply> parse_reply(const json::Value& value, std::string_view where) {
  if (!value.is_object()) return fail("script: " + std::string(where) + " is not an object");
  ScriptedReply reply;
  const auto field_error = [&](std::string_view key, std::string_view expected) {
    return fail("script: " + std::string(where) + "." + std::string(key) + " must be " +
                std::string(expected));
  };
  if (const json::Value* status = value.find("status")) {
    // The kind is tested first, so the number is read only when it is an unsigned integer.
    if (status->kind() != json::Value::Kind::unsigned_int || status->as_u64() < 100 ||
        status->as_u64() > 999) {
      return field_error("status", "a status code from 100 to 999");
    }
    reply.status = static_cast<unsigned>(status->as_u64());
  }
  if (const json::Value* headers = value.find("headers")) {
    if (!headers->is_object()) return field_error("headers", "an object of strings");
    for (const auto& [name, header_value] : headers->as_object()) {
      if (!header_value.is_string()) return field_error("headers", "an object of strings");
      reply.headers.emplace_back(name, header_value.as_string());
    }
  }
  if (const json::Value* body = value.find("body")) {
    // A string is sent as it stands and any other value as compact JSON, so a script can write
    // {"ok":true} without quoting it. The same rule serves "send" steps and "reject_body".
    reply.body = body->is_string() ? body->as_string() : json::to_compact(*body);
  }
  if (const json::Value* delay = value.find("delay_ms")) {
    if (delay->kind() != json::Value::Kind::unsigned_int)
      return field_error("delay_ms", "a non-negative integer");
    reply.delay = std::chrono::milliseconds(delay->as_u64());
  }
  // Pairs each key with the field it sets, so both flags share one check.
  for (auto [key, flag] :
       {std::pair{"close_without_reply", &reply.close_without_reply}, std::pair{"chunked", &reply.chunked}}) {
    if (const json::Value* member = value.find(key)) {
      if (!member->is_bool()) return field_error(key, "a boolean");
      *flag = member->as_bool();
    }
  }
  return reply;
}

Result<VoiceStep> parse_voice_step(const json::Value& value, const std::string& where) {
  const auto step_error = [&](std::string_view what) {
    return fail("script: " + where + " " + std::string(what));
  };
  // The single member's key names the step, so two members would leave their order open.
  if (!value.is_object() || value.as_object().size() != 1)
    return step_error("must be an object with one member");
  const auto& [key, argument] = *value.as_object().begin();
  VoiceStep step;
  if (key == "receive") {
    if (argument != json::Value("text")) return step_error("receive must be \"text\"");
    step.kind = VoiceStep::Kind::receive_text;
  } else if (key == "send") {
    step.kind = VoiceStep::Kind::send_text;
    step.payload = argument.is_string() ? argument.as_string() : json::to_compact(argument);
  } else if (key == "send_binary_base64") {
    if (!argument.is_string()) return step_error("send_binary_base64 must be a string");
    auto bytes = util::base64_decode(argument.as_string());
    if (!bytes) return step_error("send_binary_base64 must be Base64");
    step.kind = VoiceStep::Kind::send_binary;
    step.payload = std::move(*bytes);
  } else if (key == "ping") {
    // 125 bytes is the most that a WebSocket control frame can carry.
    if (!argument.is_string() || argument.as_string().size() > 125)
      return step_error("ping must be a short string");
    step.kind = VoiceStep::Kind::ping;
    step.payload = argument.as_string();
  } else if (key == "pause_ms") {
    if (argument.kind() != json::Value::Kind::unsigned_int)
      return step_error("pause_ms must be a non-negative integer");
    step.kind = VoiceStep::Kind::pause;
    step.duration = std::chrono::milliseconds(argument.as_u64());
  } else if (key == "close" || key == "close_then_drop") {
    if (!argument.is_object()) return step_error(key + " must be an object");
    step.kind = key == "close" ? VoiceStep::Kind::close : VoiceStep::Kind::close_then_drop;
    if (const json::Value* code = argument.find("code")) {
      if (code->kind() != json::Value::Kind::unsigned_int || code->as_u64() < 1000 || code->as_u64() > 4999)
        return step_error("close code must be from 1000 to 4999");
      step.close_code = static_cast<std::uint16_t>(code->as_u64());
    }
    if (const json::Value* reason = argument.find("reason")) {
      // The limit is 125 less the two bytes of the code. A reason without a code is accepted here
      // but isn't sent, as neither way of closing uses it then.
      if (!reason->is_string() || reason->as_string().size() > 123)
        return step_error("close reason must be a short string");
      step.payload = reason->as_string();
    }
  } else if (key == "drop") {
    step.kind = VoiceStep::Kind::drop;
  } else {
    return step_error("has an unknown step " + key);
  }
  return step;
}

Result<ScriptedVoiceRoute> parse_voice_route(const json::Value& item, const std::string& where) {
  const json::Value* path = item.find("path");
  const json::Value* sessions = item.find("sessions");
  if (path == nullptr || !path->is_string() || sessions == nullptr || !sessions->is_array())
    return fail("script: " + where + " needs a path and an array of sessions");
  ScriptedVoiceRoute route{path->as_string(), {}};
  for (std::size_t i = 0; i < sessions->as_array().size(); ++i) {
    const json::Value& entry = sessions->as_array()[i];
    const std::string session_where = where + ".sessions[" + std::to_string(i) + "]";
    if (!entry.is_object()) return fail("script: " + session_where + " is not an object");
    VoiceSession session;
    // When this is set the upgrade is refused, and any steps given beside it are checked but not
    // played.
    if (const json::Value* status = entry.find("reject_status")) {
      if (status->kind() != json::Value::Kind::unsigned_int || status->as_u64() < 100 ||
          status->as_u64() > 999)
        return fail("script: " + session_where + ".reject_status must be a status code from 100 to 999");
      session.reject_status = static_cast<unsigned>(status->as_u64());
    }
    if (const json::Value* body = entry.find("reject_body")) {
      session.reject_body = body->is_string() ? body->as_string() : json::to_compact(*body);
    }
    if (const json::Value* steps = entry.find("steps")) {
      if (!steps->is_array()) return fail("script: " + session_where + ".steps must be an array");
      for (std::size_t j = 0; j < steps->as_array().size(); ++j) {
        auto step =
            parse_voice_step(steps->as_array()[j], session_where + ".steps[" + std::to_string(j) + "]");
        if (!step) return step.error();
        session.steps.push_back(std::move(*step));
      }
    }
    route.sessions.push_back(std::move(session));
  }
  return route;
}

}  // namespace

Result<BackendScript> parse_backend_script(std::string_view json_text) {
  auto document = json::parse(json_text);
  if (!document) return fail("script: " + document.error().message);
  if (!document->is_object()) return fail("script: the script is not an object");
  BackendScript script;
  if (const json::Value* tls = document->find("tls")) {
    if (!tls->is_bool()) return fail("script: tls must be a boolean");
    // Only handed back in the result; the caller has to pass it on when it starts the backend.
    script.tls = tls->as_bool();
  }
  const json::Value* routes = document->find("routes");
  // The array is required even when it is empty, whereas "voice" may be left out.
  if (routes == nullptr || !routes->is_array()) return fail("script: routes must be an array");
  for (std::size_t i = 0; i < routes->as_array().size(); ++i) {
    const json::Value& item = routes->as_array()[i];
    const std::string where = "routes[" + std::to_string(i) + "]";
    const json::Value* method = item.find("method");
    const json::Value* path = item.find("path");
    const json::Value* replies = item.find("replies");
    if (method == nullptr || !method->is_string() || path == nullptr || !path->is_string() ||
        replies == nullptr || !replies->is_array()) {
      return fail("script: " + where + " needs a method, a path and an array of replies");
    }
    ScriptedRoute route{method->as_string(), path->as_string(), {}};
    for (std::size_t j = 0; j < replies->as_array().size(); ++j) {
      auto reply = parse_reply(replies->as_array()[j], where + ".replies[" + std::to_string(j) + "]");
      // The first mistake ends the parse, so a script is taken whole or not at all.
      if (!reply) return reply.error();
      route.replies.push_back(std::move(*reply));
    }
    script.routes.push_back(std::move(route));
  }
  if (const json::Value* voice = document->find("voice")) {
    if (!voice->is_array()) return fail("script: voice must be an array");
    for (std::size_t i = 0; i < voice->as_array().size(); ++i) {
      auto route = parse_voice_route(voice->as_array()[i], "voice[" + std::to_string(i) + "]");
      if (!route) return route.error();
      script.voice.push_back(std::move(*route));
    }
  }
  return script;
}

std::string voice_record_json(const VoiceRecord& record) {
  json::Value line;
  line.set("connection", static_cast<std::uint64_t>(record.connection));
  line.set("kind", record.kind);
  if (record.kind == "client_close") line.set("code", static_cast<std::uint64_t>(record.close_code));
  // JSON strings can't hold arbitrary bytes, so anything that isn't valid UTF-8 goes under
  // "base64". A binary message that happens to be valid UTF-8 appears under "text"; "kind" is what
  // tells the two apart.
  if (util::is_valid_utf8(record.bytes)) {
    line.set("text", record.bytes);
  } else {
    line.set("base64", util::base64_encode(record.bytes));
  }
  return json::to_compact(line);
}

std::string recorded_request_json(const RecordedRequest& request) {
  json::Writer writer;
  writer.begin_object();
  if (util::is_valid_utf8(request.body)) {
    writer.key("body");
    writer.string(request.body);
  } else {
    writer.key("body_base64");
    writer.string(util::base64_encode(request.body));
  }
  writer.key("headers");
  writer.begin_array();
  // Headers are written as pairs in an array, because an object would lose their order and have no
  // room for repeated names.
  for (const auto& [name, value] : request.headers) {
    writer.begin_array();
    writer.string(name);
    writer.string(value);
    writer.end_array();
  }
  writer.end_array();
  writer.key("method");
  writer.string(request.method);
  writer.key("target");
  writer.string(request.target);
  writer.end_object();
  return writer.take();
}

}  // namespace nuvel::testing
