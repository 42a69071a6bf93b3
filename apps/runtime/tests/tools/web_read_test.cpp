// Web page reading against loopback fixture servers reached through the test host routes: the text begins
// with the main content and is wrapped at 120 columns, paging and finding use the retained page without a
// second request, every status is read, and the body limits, the character set, redirects and the
// addresses a fetch may reach are held as the tools promise.
#include "agent/tools/web_read/web_read.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/transport/web/url_safety.hpp"
#include "agent/transport/web/web_client.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::runtime::web_read {
namespace {

using test_support::run_coroutine;
using testing::ScriptedReply;
using testing::TestBackend;

// Pages from a loopback server are read under the name pages.test through read_page and searched
// through find_in_page, both working on one page cache in the fixture. A successful read from the
// start leaves its page in that cache; reads with a later start and all searches work on the
// retained text, so a test has to read a page before it continues or searches it. The servers
// record their requests, which lets the tests prove that paging, refused arguments and refused
// addresses send nothing. The last test calls the formatting helpers directly, without a server.
ScriptedReply page(std::string body, std::string type = "text/html; charset=utf-8", unsigned status = 200) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", std::move(type)}};
  reply.body = std::move(body);
  return reply;
}

// Both lookups are used without a check, so the result must hold "data" with this key as a string.
// Call it only after asserting that the read succeeded.
std::string text_of(const json::Value& result, std::string_view key) {
  const json::Value* data = result.find("data");
  return data->find(key)->as_string();
}

// The test framework builds a new fixture object for each test, so each starts with an empty cache
// and its own server, and no page is carried from one test to another.
class WebReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = TestBackend::start();
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = std::move(*backend);
    // The server listens on loopback, which a fetch refuses when it is addressed directly. The
    // route lets pages.test reach it all the same, and it supplies the port, so the URLs in the
    // tests need not name one.
    web::install_test_host_routes({{"pages.test", backend_->port()}});
  }
  // Clears the route, because this server's port means nothing to the next test.
  void TearDown() override { web::install_test_host_routes({}); }

  // The result as compact JSON, or the error text.
  Result<json::Value> read(const std::string& arguments) {
    auto outcome = run_coroutine(read_page(cache_, *json::parse(arguments)));
    // A coroutine that did not finish becomes an ordinary error, so callers deal with one layer of
    // result instead of two.
    if (!outcome) return fail("the read did not finish");
    return *outcome;
  }
  // Searching needs no coroutine, because it looks only at the retained page and sends nothing.
  Result<json::Value> find(const std::string& arguments) { return find_in_page(cache_, *json::parse(arguments)); }

  std::unique_ptr<TestBackend> backend_;
  tools::PageCache cache_;
};

TEST_F(WebReadTest, TheMainContentComesFirstWrappedAndPagedWithoutASecondRequest) {
  std::string navigation = "<nav>";
  // The links stand before the main element in the source, so finding them after it in the output
  // proves that the content was moved.
  for (int i = 0; i < 40; ++i) navigation += "<a href=\"/l" + std::to_string(i) + "\">Link " + std::to_string(i) + "</a> ";
  navigation += "</nav>";
  std::string article;
  // The words add up to 2290 characters in a single paragraph (10 of 6, 90 of 7 and 200 of 8, each
  // with its space), so the text has to be wrapped to meet the 120-column limit.
  for (int i = 0; i < 300; ++i) article += "word" + std::to_string(i) + " ";
  backend_->add_reply("GET", "/article",
                      page("<html><head><title>T</title><script>var x = 1;</script></head><body>" + navigation +
                           "<main><h1>Headline</h1><p>" + article + "</p></main><footer>Foot</footer></body></html>"));
  // The host is written in capitals here, while the result and the later reads use pages.test in
  // lower case. They find the same retained page because the URL is normalised first.
  const Result<json::Value> first = read(R"({"url":"http://PAGES.test/article","max_chars":100})");
  ASSERT_TRUE(first) << first.error().message;
  const std::string content = text_of(*first, "content");
  EXPECT_TRUE(content.starts_with("Headline\n\nword0 word1 ")) << content;
  EXPECT_EQ(text_of(*first, "url"), "http://pages.test/article");
  EXPECT_EQ(text_of(*first, "content_type"), "text/html");
  EXPECT_EQ(text_of(*first, "content_order"), "main_content_first");
  EXPECT_EQ(text_of(*first, "extraction"), "http_response_text");
  // The end position is exclusive, so the first slice covers characters 0 to 99 and the next one
  // starts at 100, the same number.
  EXPECT_EQ(first->find("data")->find("end_char")->as_u64(), 100u);
  const std::uint64_t total = first->find("data")->find("total_chars")->as_u64();
  EXPECT_EQ(first->find("data")->find("next_start_char")->as_u64(), 100u);
  EXPECT_EQ(first->find("summary")->as_string(),
            "Read page content, characters 0\u2013100 of " + std::to_string(total) + " (HTTP 200).");
  const std::vector<testing::RecordedRequest> requests = backend_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), std::optional<std::string_view>("Nuvel/1.0"));
  EXPECT_EQ(requests[0].header("accept"), std::optional<std::string_view>(kAccept));

  // The whole text, a page at a time: lines of at most 120 characters, the navigation after the main
  // content, the script nowhere.
  std::string whole = content;
  // The step matches the largest slice a read may return. It relies on a read without max_chars
  // giving up to 8000 characters; with a smaller default, the joined text would have gaps.
  for (std::uint64_t start = 100; start < total; start += 8000) {
    const Result<json::Value> slice =
        read(R"({"url":"http://pages.test/article","start_char":)" + std::to_string(start) + "}");
    ASSERT_TRUE(slice) << slice.error().message;
    whole += text_of(*slice, "content");
  }
  EXPECT_EQ(backend_->requests().size(), 1u) << "paging sends no request";
  // The page is plain ASCII, so the byte length of a line equals its number of characters.
  std::istringstream lines(whole);
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(line.size(), 120u) << line;
  EXPECT_LT(whole.find("word299"), whole.find("Link 0"));
  // Outside the main content the order of the source is kept, so the navigation still comes before
  // the footer.
  EXPECT_LT(whole.find("Link 39"), whole.find("Foot"));
  EXPECT_EQ(whole.find("var x"), std::string::npos);

  // A start beyond the end is not an error. It is moved back to the total length, the content is
  // empty and there is no next position, which gives a caller that pages in a loop a clear stop.
  const Result<json::Value> beyond = read(R"({"url":"http://pages.test/article","start_char":99999999})");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(text_of(*beyond, "content"), "");
  EXPECT_EQ(beyond->find("data")->find("start_char")->as_u64(), total);
  EXPECT_TRUE(beyond->find("data")->find("next_start_char")->is_null());
}

TEST_F(WebReadTest, StatusesCharacterSetsAndFormats) {
  // An error status does not fail the read: the body is returned as content and the status shows
  // up in the summary.
  backend_->add_reply("GET", "/missing", page("<p>Not here</p>", "text/html", 404));
  const Result<json::Value> missing = read(R"({"url":"http://pages.test/missing"})");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_TRUE(missing->find("summary")->as_string().ends_with("(HTTP 404).")) << missing->find("summary")->as_string();
  EXPECT_EQ(text_of(*missing, "content"), "Not here");

  // The byte E9 followed by a space is not valid UTF-8. The declared iso-8859-1 is not used to
  // convert the text, so the page is refused instead of being returned with damaged letters.
  backend_->add_reply("GET", "/latin1", page("caf\xe9 cr\xe8me", "text/plain; charset=iso-8859-1"));
  const Result<json::Value> latin1 = read(R"({"url":"http://pages.test/latin1"})");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message, "page response was not valid UTF-8");

  // A JSON type with a prefix, such as ld+json, is accepted. Its text comes back unchanged and in
  // source order, since only HTML has a main content to move to the front.
  backend_->add_reply("GET", "/data.json", page(R"({"a": 1})", "application/ld+json"));
  const Result<json::Value> data = read(R"({"url":"http://pages.test/data.json"})");
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(text_of(*data, "content"), R"({"a": 1})");
  EXPECT_EQ(text_of(*data, "content_order"), "source_order");

  // This reply sets no headers, so it carries no content type of its own. The tags are removed
  // from the text, which shows that it was really handled as HTML and not just labelled so.
  ScriptedReply untyped;
  untyped.body = "<b>bold</b> text";
  backend_->add_reply("GET", "/untyped", untyped);
  const Result<json::Value> plain = read(R"({"url":"http://pages.test/untyped"})");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(text_of(*plain, "content_type"), "text/html") << "a missing type counts as HTML";
  EXPECT_EQ(text_of(*plain, "content"), "bold text");

  // An image is refused from its head; the page read before is gone with the failed fetch.
  backend_->add_reply("GET", "/image.png", page(std::string(100'000, 'x'), "image/png"));
  const Result<json::Value> image = read(R"({"url":"http://pages.test/image.png"})");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "unsupported page format: image/png");
  const Result<json::Value> found = find(R"({"url":"http://pages.test/untyped","query":"bold"})");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "No retained page for this URL. Call web_read with start_char 0 first.");
}

TEST_F(WebReadTest, TheBodyLimitIsEightMebibytes) {
  const std::size_t limit = 8'388'608;
  // A body of exactly the limit is accepted. The small max_chars keeps the answer short, while
  // total_chars still counts the whole page.
  backend_->add_reply("GET", "/exact", page(std::string(limit, 'a'), "text/plain"));
  const Result<json::Value> exact = read(R"({"url":"http://pages.test/exact","max_chars":10})");
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->find("data")->find("total_chars")->as_u64(), limit);

  // One byte over the limit. The message can name the full size because the length is announced
  // before the body.
  backend_->add_reply("GET", "/declared", page(std::string(limit + 1, 'a'), "text/plain"));
  const Result<json::Value> declared = read(R"({"url":"http://pages.test/declared"})");
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().message, "page response too large: 8388609 bytes (limit 8388608 bytes)");

  ScriptedReply streamed = page(std::string(limit + 1, 'a'), "text/plain");
  // A chunked body announces no length, so the excess shows only while the data arrives. The
  // message can therefore name the limit but not the size, and this case needs a check of its own.
  streamed.chunked = true;
  backend_->add_reply("GET", "/streamed", streamed);
  const Result<json::Value> grown = read(R"({"url":"http://pages.test/streamed"})");
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, "page response exceeded 8388608 bytes");
}

TEST_F(WebReadTest, RedirectsAreFollowedAndEveryHopIsChecked) {
  ScriptedReply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/new"}};
  backend_->add_reply("GET", "/old", moved);
  backend_->add_reply("GET", "/new", page("<main>Moved here</main>"));
  const Result<json::Value> followed = read(R"({"url":"http://pages.test/old"})");
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(text_of(*followed, "url"), "http://pages.test/new");
  // The retained page answers to the URL that was asked for as well as to the one the redirect
  // ended at. The third spelling matches too, because the scheme is put in lower case and port 80
  // is the default for http. Starting at 2 skips "Mo" of "Moved here".
  for (const char* either : {"http://pages.test/old", "http://pages.test/new", "HTTP://pages.test:80/new"}) {
    const Result<json::Value> paged =
        read(std::string(R"({"url":")") + either + R"(","start_char":2})");
    ASSERT_TRUE(paged) << either << ": " << paged.error().message;
    EXPECT_EQ(text_of(*paged, "content"), "ved here");
  }

  ScriptedReply inward;
  inward.status = 301;
  // This location names the server by its loopback address instead of by the routed name. The
  // first URL was acceptable, so the refusal can only come from checking the redirect's target.
  inward.headers = {{"Location", backend_->url("/secret")}};
  backend_->add_reply("GET", "/inward", inward);
  const Result<json::Value> refused = read(R"({"url":"http://pages.test/inward"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing to open private or non-routable IP addresses");

  ScriptedReply with_credentials;
  with_credentials.status = 307;
  // The target is a page that would load without the credentials, so they alone cause the refusal,
  // with the same message that a URL argument would get.
  with_credentials.headers = {{"Location", "http://user:pw@pages.test/new"}};
  backend_->add_reply("GET", "/credentials", with_credentials);
  const Result<json::Value> credentials = read(R"({"url":"http://pages.test/credentials"})");
  ASSERT_FALSE(credentials);
  EXPECT_EQ(credentials.error().message, "url must not contain embedded credentials");

  // The page redirects to itself, and four replies are enough to reach the redirect limit, which
  // is the error expected below.
  for (int i = 0; i < 4; ++i) {
    ScriptedReply loop;
    loop.status = 302;
    loop.headers = {{"Location", "/loop"}};
    backend_->add_reply("GET", "/loop", loop);
  }
  const Result<json::Value> looping = read(R"({"url":"http://pages.test/loop"})");
  ASSERT_FALSE(looping);
  EXPECT_TRUE(looping.error().message.starts_with("page request failed: too many redirects"))
      << looping.error().message;

  for (const std::string& path : {std::string("/secret")}) {
    // The requests on record include the redirecting page but not its target, so the refusal came
    // before anything was sent to that address.
    for (const testing::RecordedRequest& request : backend_->requests())
      EXPECT_NE(request.target, path) << "nothing reached the refused address";
  }
}

TEST_F(WebReadTest, AFetchConnectsOnlyToCheckedAddresses) {
  // The first address itself.
  const Result<json::Value> direct = read(R"({"url":")" + backend_->url("/") + R"("})");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "refusing to open private or non-routable IP addresses");
  const Result<json::Value> mapped = read(R"({"url":"http://[::ffff:127.0.0.1]:)" +
                                          std::to_string(backend_->port()) + R"(/"})");
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().message, "refusing to open private or non-routable IP addresses");

  // A public-looking name whose address is the user's own machine: refused when the connection opens.
  auto other = TestBackend::start();
  ASSERT_TRUE(other) << other.error().message;
  (*other)->add_reply("GET", "/", page("inside"));
  // The request is built by hand because this case needs a connection target of its own, which the
  // read arguments cannot express.
  http::Request request = web::web_get("http://innocent.test/");
  // Attaches the address check to the request. Nothing in the name innocent.test breaks a URL
  // rule, so the refusal depends on checking the address that the connection would really use.
  web::guard_fetch(request);
  // The entry holds the host, an empty port, then the address and port to connect to instead. The
  // name thus leads to this machine without any name lookup.
  request.connect_to.push_back("innocent.test::127.0.0.1:" + std::to_string((*other)->port()));
  auto client = web::shared_http_client();
  ASSERT_TRUE(client) << client.error().message;
  auto outcome = run_coroutine((*client)->send(request));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // The failure has a kind of its own, so a refusal by the guard can be told apart from a
  // connection that failed.
  EXPECT_EQ(outcome->error().kind, http::FailureKind::refused);
  EXPECT_EQ(outcome->error().message, "refusing to open private or non-routable IP addresses");
  EXPECT_TRUE((*other)->requests().empty());
}

TEST_F(WebReadTest, FindingIsLiteralAndCaseInsensitiveWithItsContext) {
  // The match positions follow from the lengths: "abc" at 200, "Abc" at 503 (200 + 3 + 300) and
  // "ABC" at 564 (503 + 11 + 50), in a text of 567 characters.
  std::string text = std::string(200, '.') + "abc" + std::string(300, '-') + "Abc a.b axb" + std::string(50, '_') + "ABC";
  backend_->add_reply("GET", "/find", page(text, "text/plain"));
  // The search needs a retained page, so the read has to come first.
  ASSERT_TRUE(read(R"({"url":"http://pages.test/find"})"));
  const Result<json::Value> found = find(R"({"url":"http://pages.test/find","query":"ABC"})");
  ASSERT_TRUE(found) << found.error().message;
  // This is a reference into the result, so found must stay alive for as long as the matches are
  // used.
  const json::Array& matches = found->find("data")->find("matches")->as_array();
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].find("match_start_char")->as_u64(), 200u);
  EXPECT_EQ(matches[0].find("match_end_char")->as_u64(), 203u);
  // The context reaches 180 characters to each side of the match, so it starts at 200 - 180 = 20.
  EXPECT_EQ(matches[0].find("start_char")->as_u64(), 20u);
  EXPECT_EQ(matches[0].find("content")->as_string(),
            std::string(180, '.') + "abc" + std::string(180, '-'));
  EXPECT_EQ(matches[1].find("match_start_char")->as_u64(), 503u);
  EXPECT_EQ(matches[2].find("content")->as_string().substr(matches[2].find("content")->as_string().size() - 3), "ABC")
      << "a match near the end has a context that ends at the end";
  EXPECT_EQ(found->find("summary")->as_string(), "Found 3 matching passage(s) in the retained page.");
  EXPECT_EQ(text_of(*found, "matching"), "case_insensitive_literal");

  const Result<json::Value> literal = find(R"({"url":"http://pages.test/find","query":"a.b"})");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->find("data")->find("matches")->as_array().size(), 1u) << "a.b does not find axb";

  // Starting at 1 changes nothing, as the first match is at 200. Two results fill the limit, and
  // the next position is 564, the start of the third match, so a search continued from there finds
  // it without repeating the others.
  const Result<json::Value> capped =
      find(R"({"url":"http://pages.test/find","query":"abc","max_results":2,"start_char":1})");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->find("data")->find("matches")->as_array().size(), 2u);
  EXPECT_EQ(capped->find("data")->find("next_start_char")->as_u64(), text.size() - 3);

  // No match is a successful search with an empty list, and the missing next position says that
  // there is nothing left to search.
  const Result<json::Value> none = find(R"({"url":"http://pages.test/find","query":"zzz"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->find("summary")->as_string(), "Found 0 matching passage(s) in the retained page.");
  EXPECT_TRUE(none->find("data")->find("next_start_char")->is_null());
}

TEST_F(WebReadTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* arguments;
    const char* error;
    bool find;
  };
  // The cache is empty for the whole table, so the two rows with otherwise good arguments end in
  // the "no retained page" messages. 1.0 is refused although its value is whole, because the
  // number must be written as an integer. A query of blanks counts as empty, even though it has
  // three characters.
  const Case cases[] = {
      {R"({})", "url must be a string", false},
      {R"({"url":"ftp://pages.test/"})", "url must be an absolute HTTP(S) URL", false},
      {R"({"url":"http://u:p@pages.test/"})", "url must not contain embedded credentials", false},
      {R"({"url":"http://pages.test/","max_chars":0})", "max_chars must be between 1 and 8000", false},
      {R"({"url":"http://pages.test/","max_chars":8001})", "max_chars must be between 1 and 8000", false},
      {R"({"url":"http://pages.test/","max_chars":"100"})", "max_chars must be a non-negative integer", false},
      {R"({"url":"http://pages.test/","start_char":-5})", "start_char must be a non-negative integer", false},
      {R"({"url":"http://pages.test/","start_char":1.0})", "start_char must be a non-negative integer", false},
      {R"({"url":"http://pages.test/","start_char":5})",
       "No retained page for this URL. Read it with start_char 0 before continuing.", false},
      {R"({"url":"http://localhost/"})", "refusing to open localhost URLs", false},
      {R"({"url":"http://pages.test/","query":5})", "query must be a string", true},
      {R"({"url":"http://pages.test/","query":"   "})", "query must contain 1\u2013200 characters", true},
      {R"({"url":"http://pages.test/","query":"x","max_results":11})", "max_results must be between 1 and 10", true},
      {R"({"url":"http://pages.test/","query":"x"})",
       "No retained page for this URL. Call web_read with start_char 0 first.", true},
  };
  for (const Case& c : cases) {
    // The flag picks the tool, since each one words its missing-page message differently.
    const Result<json::Value> outcome = c.find ? find(c.arguments) : read(c.arguments);
    ASSERT_FALSE(outcome) << c.arguments;
    EXPECT_EQ(outcome.error().message, c.error) << c.arguments;
  }
  // One blank and 200 letters make 201 characters. Trimmed first, the query would have exactly 200
  // and pass, so the length is measured before trimming.
  const std::string long_query = R"({"url":"http://pages.test/","query":" )" + std::string(200, 'q') + R"("})";
  const Result<json::Value> too_long = find(long_query);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "query must contain 1\u2013200 characters") << "the blank counts";
  // The fixed part has 18 bytes, which makes the URL 2066 bytes long, over the limit of 2048.
  const Result<std::string> long_url = validate_url_argument("http://pages.test/" + std::string(2048, 'p'));
  ASSERT_FALSE(long_url);
  EXPECT_EQ(long_url.error().message, "url cannot exceed 2048 encoded bytes");
  // The server saw no request at all, so each refusal above came before the network was used.
  EXPECT_TRUE(backend_->requests().empty());
}

TEST(WebReadFormatTest, MediaTypesAndSlices) {
  // The parameter after the semicolon is dropped and the type put in lower case, so later
  // comparisons need only one spelling.
  const std::string_view html_with_charset = "Text/HTML; charset=UTF-8";
  EXPECT_EQ(media_type_of(&html_with_charset), "text/html");
  // A control character makes the whole value unusable. It then falls back to text/html, just as a
  // missing header does, which is passed as a null pointer.
  const std::string_view odd = "text/plain\x01";
  EXPECT_EQ(media_type_of(&odd), "text/html");
  EXPECT_EQ(media_type_of(nullptr), "text/html");
  EXPECT_TRUE(classify_content_type("text/csv"));
  EXPECT_TRUE(classify_content_type("image/svg+xml"));
  EXPECT_EQ(classify_content_type("application/pdf").error().message, "unsupported page format: application/pdf");

  tools::RetainedPage page;
  page.final_url = "https://e.example/";
  page.media_type = "text/plain";
  page.http_status = 200;
  page.text = std::string(8000, 'x');
  // The slice ends exactly at the end of the text, so there must be no next position; otherwise a
  // caller would ask for one more, empty slice.
  json::Value exact = format_read_result(page, 0, 8000);
  EXPECT_EQ(exact.find("data")->find("end_char")->as_u64(), 8000u);
  EXPECT_TRUE(exact.find("data")->find("next_start_char")->is_null());
  // The added letter is one character but two bytes, so the text now has 8001 characters in 8002
  // bytes. One character is left after the first 8000, and the second slice must return it whole.
  page.text += "\u00e9";
  json::Value more = format_read_result(page, 0, 8000);
  EXPECT_EQ(more.find("data")->find("next_start_char")->as_u64(), 8000u);
  json::Value last = format_read_result(page, 8000, 8000);
  EXPECT_EQ(last.find("data")->find("content")->as_string(), "\u00e9") << "positions count characters";
}

}  // namespace
}  // namespace nuvel::runtime::web_read
