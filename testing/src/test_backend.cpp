/*
 * Runs a scripted HTTP server on one background thread and turns its scripts and recorded requests
 * from and into JSON. The state is fully set up before the thread starts; after that an accept
 * loop gives each connection its own coroutine, which reads a request, records it, takes the next
 * scripted reply for its method and path, and waits, writes or closes as that reply says. Test
 * threads and the server thread meet in the mutex-guarded part of the state, and a condition
 * variable wakes tests that wait for a count. The JSON half keeps no state and stops at the first
 * error.
 */
#include "test_backend.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace nuvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Makes awaited operations hand their error code back as a value instead of throwing, so a client
// that disconnects ends a loop with a plain check.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters alone, whatever the locale, and leaves other bytes as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Without a '?' find gives npos and substr keeps the whole target; "/api/x/?page=2" becomes
// "/api/x/".
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into memory the BIO owns, so the text is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A fresh P-256 key and a self-signed certificate for 127.0.0.1 and localhost, valid for a week.
Result<TlsIdentity> make_tls_identity() {
  // The unique_ptrs carry OpenSSL's own free functions, so the early returns below release the key
  // and the certificate.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  if (!key || !certificate) return fail("TLS identity: key generation failed");
  X509* cert = certificate.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // The mask keeps 31 bits, so the serial number fits a 32-bit long and is not negative.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
  // Starting an hour in the past keeps the certificate valid for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  // The first -1 has OpenSSL measure the string itself; the second appends the entry to the end of
  // the name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed; `name` still belongs to the
  // certificate and is not freed here.
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as both issuer and subject, to match the self-signature.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
      {NID_basic_constraints, "critical,CA:TRUE"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return fail("TLS identity: certificate extension failed");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  if (X509_sign(cert, key.get(), EVP_sha256()) == 0) return fail("TLS identity: signing failed");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher and callback write the key unencrypted, so it can be loaded without a
  // password.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) == 0 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 0) {
    return fail("TLS identity: PEM encoding failed");
  }
  return TlsIdentity{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace

// Names were lowered when the request was recorded, so an argument with capitals finds nothing.
// The view points into this request and is good only while the request lives unchanged.
std::optional<std::string_view> RecordedRequest::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_case_name) return std::string_view(value);
  }
  return std::nullopt;
}

// Everything the server thread and the public members share. The acceptor, TLS context,
// certificate and port are set by start() before the thread exists and are then used without the
// lock; the members after the mutex need it.
struct TestBackend::State {
  // First, so that it goes last: the acceptor and the sessions' sockets belong to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::string certificate_pem;
  std::uint16_t port = 0;
  std::thread thread;

  // Guards `routes`, `requests`, `abandoned` and `observer`.
  mutable std::mutex mutex;
  // Signalled after `requests` or `abandoned` grows; the wait functions test their counts against
  // it.
  mutable std::condition_variable changed;
  // Keyed by method and path without the query; replies leave from the front of the queue.
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedReply>> routes;
  std::vector<RecordedRequest> requests;
  std::size_t abandoned = 0;
  std::function<void(const RecordedRequest&)> observer;

  // Records the request and takes the reply that answers it.
  ScriptedReply take_reply(const http::request<http::string_body>& request) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    // Repeated header names stay separate entries here, so a test can see each one.
    for (const auto& field : request) {
      recorded.headers.emplace_back(to_lower(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    const std::string path = path_of(recorded.target);

    std::function<void(const RecordedRequest&)> notify;
    ScriptedReply reply;
    {
      // Choosing the reply and recording the request happen under one lock, so another thread sees
      // both or neither.
      std::lock_guard lock(mutex);
      auto route = routes.find({recorded.method, path});
      // A queue that has run empty stays in the map, so it needs the same 404 as an unknown route.
      if (route != routes.end() && !route->second.empty()) {
        reply = std::move(route->second.front());
        route->second.pop_front();
      } else {
        reply.status = 404;
        reply.headers = {{"Content-Type", "text/plain"}};
        reply.body = "no scripted reply for " + recorded.method + " " + path;
      }
      requests.push_back(recorded);
      // The observer is copied so that it can run after the lock is released; it may then call
      // add_reply() or requests() without deadlocking.
      notify = observer;
    }
    changed.notify_all();
    // This runs on the server thread, so a slow observer holds up the other connections too. The
    // reply is already chosen: one that the observer adds serves a later request.
    if (notify) notify(recorded);
    return reply;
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
  // The first wait to finish cancels the other. With kAwait an error is an ordinary result, so a
  // reset connection also ends the wait. Bytes that arrive during the delay count like a close.
  auto outcome = co_await (timer.async_wait(kAwait) || socket.async_wait(tcp::socket::wait_read, kAwait));
  // Index 0 is the timer, the left operand; index 1 is the socket.
  co_return outcome.index() == 0;
}

void close_connection(tcp::socket& socket) {
  // The client may have gone already, in which case shutdown fails; closing goes ahead regardless.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

http::response<http::string_body> build_response(const ScriptedReply& reply, unsigned version,
                                                 bool keep_alive) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(reply.status);
  // insert adds a field beside those of the same name, so a script can send two Set-Cookie
  // headers.
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.body() = reply.body;
  // Set after the scripted headers, so whether the connection stays open follows the request.
  response.keep_alive(keep_alive);
  if (reply.chunked) {
    response.chunked(true);
  } else {
    // Sets Content-Length from the body, which is why the body is assigned first.
    response.prepare_payload();
  }
  return response;
}

// Serves the requests of one connection in turn, the same way over TCP and over TLS.
template <class Stream>
asio::awaitable<void> serve_requests(State& state, Stream& stream) {
  // For both stream types the lowest layer is the tcp_stream, which gives the raw socket for
  // watching and closing.
  tcp::socket& socket = beast::get_lowest_layer(stream).socket();
  // Lives across the loop because a read may take in the start of the next request, which the next
  // round then parses.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each round needs a new one with its limits set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
    parser.body_limit(kMaxRequestBodyBytes);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kAwait);
    // Covers a client that closed as well as a request over the limits; either way nothing is
    // recorded or answered.
    if (read_error) break;
    http::request<http::string_body> request = parser.release();
    // A route that upgrades to a WebSocket takes the stream over here, before a reply is chosen.
    const ScriptedReply reply = state.take_reply(request);
    // The delay comes before the close_without_reply check, so a reply with both holds the client
    // for the delay and then hangs up.
    if (reply.delay.count() > 0 && !co_await wait_unless_client_leaves(socket, reply.delay)) {
      state.note_abandoned();
      break;
    }
    if (reply.close_without_reply) break;
    auto response = build_response(reply, request.version(), request.keep_alive());
    auto [write_error, written] = co_await http::async_write(stream, response, kAwait);
    // The client's wish to close, copied into the response by build_response, ends the loop after
    // the reply is sent.
    if (write_error || !response.keep_alive()) break;
  }
  close_connection(socket);
}

asio::awaitable<void> serve_connection(State& state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  if (!state.tls) {
    co_await serve_requests(state, stream);
    co_return;
  }
  // The TLS stream takes over the TCP stream, so from here the socket is reached through
  // get_lowest_layer.
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *state.tls);
  auto [handshake_error] = co_await tls_stream.async_handshake(ssl::stream_base::server, kAwait);
  // A client that rejects the certificate ends up here, with no request recorded.
  if (handshake_error) {
    close_connection(beast::get_lowest_layer(tls_stream).socket());
    co_return;
  }
  co_await serve_requests(state, tls_stream);
}

asio::awaitable<void> accept_connections(State& state) {
  for (;;) {
    auto [error, socket] = co_await state.acceptor.async_accept(kAwait);
    if (error) co_return;  // the acceptor was closed
    // A coroutine per connection lets other clients be served while one waits out its delay,
    // though they share a thread.
    asio::co_spawn(state.io, serve_connection(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Every failure returns before the thread is created, so an abandoned State has nothing to join.
Result<std::unique_ptr<TestBackend>> TestBackend::start(TestBackendOptions options) {
  auto state = std::make_shared<State>();
  if (options.tls) {
    auto identity = make_tls_identity();
    if (!identity) return identity.error();
    state->tls.emplace(ssl::context::tls_server);
    boost::system::error_code error;
    // From here on each step runs only if the one before left `error` clear, so the message
    // reports the first failure.
    state->tls->use_certificate_chain(asio::buffer(identity->certificate_pem), error);
    if (!error) state->tls->use_private_key(asio::buffer(identity->key_pem), ssl::context::pem, error);
    if (error) return fail("TLS identity: " + error.message());
    state->certificate_pem = std::move(identity->certificate_pem);
  }
  boost::system::error_code error;
  // Port 0 asks the system for a free port; the number it chose is read back below, after the
  // bind.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail("test backend: listen on 127.0.0.1: " + error.message());
  state->port = state->acceptor.local_endpoint().port();

  // Queued before the thread starts: io.run() returns at once when it has no work.
  asio::co_spawn(state->io, accept_connections(*state), asio::detached);
  // The thread borrows State through a raw pointer, which holds because the destructor joins it
  // before letting State go.
  state->thread = std::thread([raw = state.get()] { raw->io.run(); });
  return std::unique_ptr<TestBackend>(new TestBackend(std::move(state)));
}

TestBackend::TestBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}

TestBackend::~TestBackend() {
  // stop() makes run() return without finishing pending work, so a long scripted delay does not
  // hold up the join. The backend must not be destroyed from the observer, since the server thread
  // would then join itself.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t TestBackend::port() const { return state_->port; }

std::string TestBackend::origin() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

// The path is appended as it stands, so it needs its leading slash.
std::string TestBackend::url(std::string_view path) const { return origin() + std::string(path); }

const std::string& TestBackend::certificate_pem() const { return state_->certificate_pem; }

// Method and path must match a request exactly, including case and trailing slash. A path given
// with a query matches nothing, because the lookup strips the query.
void TestBackend::add_reply(std::string_view method, std::string_view path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::string(method), std::string(path)}].push_back(std::move(reply));
}

// Locks once per reply, so a request that arrives midway sees the replies added so far. The
// script's `tls` is not looked at here; that choice belongs to start().
void TestBackend::add_script(const BackendScript& script) {
  for (const ScriptedRoute& route : script.routes) {
    for (const ScriptedReply& reply : route.replies) add_reply(route.method, route.path, reply);
  }
}

// Replaces the earlier observer, and an empty function turns observing off. A call already under
// way on the server thread may still finish with the old one.
void TestBackend::set_request_observer(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

std::vector<RecordedRequest> TestBackend::requests() const {
  std::lock_guard lock(state_->mutex);
  // A copy, so the caller can go through it while the server adds more.
  return state_->requests;
}

bool TestBackend::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts from the start of the backend, not from this call: after two requests, a count of 2
  // returns at once and 3 waits for one more.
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

Result<ScriptedReply> parse_reply(const json::Value& value, std::string_view where) {
  if (!value.is_object()) return fail("script: " + std::string(where) + " is not an object");
  ScriptedReply reply;
  const auto field_error = [&](std::string_view key, std::string_view expected) {
    return fail("script: " + std::string(where) + "." + std::string(key) + " must be " +
                std::string(expected));
  };
  if (const json::Value* status = value.find("status")) {
    // The kind is checked before the value is read; the range is that of three-digit codes.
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
    reply.body = body->is_string() ? body->as_string() : json::to_compact(*body);
  }
  if (const json::Value* delay = value.find("delay_ms")) {
    if (delay->kind() != json::Value::Kind::unsigned_int)
      return field_error("delay_ms", "a non-negative integer");
    reply.delay = std::chrono::milliseconds(delay->as_u64());
  }
  // Pairs each key with the member it fills, so both flags share one check.
  for (auto [key, flag] :
       {std::pair{"close_without_reply", &reply.close_without_reply}, std::pair{"chunked", &reply.chunked}}) {
    if (const json::Value* member = value.find(key)) {
      if (!member->is_bool()) return field_error(key, "a boolean");
      *flag = member->as_bool();
    }
  }
  return reply;
}

}  // namespace

// The first error ends the parse, so a caller gets a whole script or none.
Result<BackendScript> parse_backend_script(std::string_view json_text) {
  auto document = json::parse(json_text);
  if (!document) return fail("script: " + document.error().message);
  if (!document->is_object()) return fail("script: the script is not an object");
  BackendScript script;
  if (const json::Value* tls = document->find("tls")) {
    if (!tls->is_bool()) return fail("script: tls must be a boolean");
    script.tls = tls->as_bool();
  }
  const json::Value* routes = document->find("routes");
  if (routes == nullptr || !routes->is_array()) return fail("script: routes must be an array");
  for (std::size_t i = 0; i < routes->as_array().size(); ++i) {
    const json::Value& item = routes->as_array()[i];
    // Positions count from zero, as in the array.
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
      if (!reply) return reply.error();
      route.replies.push_back(std::move(*reply));
    }
    script.routes.push_back(std::move(route));
  }
  return script;
}

// Keys are written in alphabetical order, with body or body_base64 first.
std::string recorded_request_json(const RecordedRequest& request) {
  json::Writer writer;
  writer.begin_object();
  // JSON text has to be valid Unicode, so other bytes travel as base64 under a different key,
  // which tells a reader whether to decode.
  if (util::is_valid_utf8(request.body)) {
    writer.key("body");
    writer.string(request.body);
  } else {
    writer.key("body_base64");
    writer.string(util::base64_encode(request.body));
  }
  writer.key("headers");
  // An array of pairs keeps the order and the repeated names that an object would lose.
  writer.begin_array();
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
