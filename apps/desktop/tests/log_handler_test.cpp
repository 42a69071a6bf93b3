/*
 * Calls the desktop's Qt message handler and reads back the file it writes, checking line format,
 * rotation, location, privacy and redaction. The fixture points an environment variable at a file
 * in a temporary folder, log_message hands a message to the handler, and log_file_lines with
 * parse_log_line turn the result back into fields. The handler keeps its current file from one
 * message to the next, so a test that prepares a file by hand first changes the variable, and logs
 * once more to move the handler away before it reuses that path.
 */
#include "shell/log_handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QtGlobal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_file_lines.hpp"
#include "support/json.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::desktop::shell {
namespace {

namespace fs = std::filesystem;
using nuvel::testing::ScopedEnv;
using nuvel::testing::TempDir;

// Calls the handler directly rather than through Qt's logging. Nothing has to be installed, stray
// Qt output stays out of the file, and a QtFatalMsg returns here, whereas qFatal would end the
// process after the handler had run.
void log_message(QtMsgType type, const QString& text, const char* category = "nuvel.test") {
  // The context has no source file, line or function. It keeps the category as a bare pointer,
  // which may be null and must stay valid until the handler returns.
  const QMessageLogContext context(nullptr, 0, nullptr, category);
  qtMessageHandler(type, context, text);
}

using nuvel::testing::read_file;

class LogHandlerTest : public ::testing::Test {
 protected:
  // Set before each test's first message, so that nothing is written to the real log of the user
  // who runs the tests.
  void SetUp() override { env_.set("NUVEL_QT_LOG_FILE", log_path().string()); }
  fs::path log_path() const { return dir_ / "desktop.log"; }

  // Declared before env_, so it is destroyed after it: members go in reverse order, and the folder
  // outlives the object that set the variable naming it.
  TempDir dir_ = TempDir::create("nuvel-desktop-log").value();
  ScopedEnv env_;
};

TEST_F(LogHandlerTest, EveryLineHasTheFourKeysInOrderWithAUtcMillisecondTimestamp) {
  struct Case {
    QtMsgType type;
    const char* category;
    const char* level;
    const char* expected_category;
  };
  // Two rows are edge cases. The value 6 names no Qt message type, though the enum can hold it,
  // and must give "unknown"; a null category must give "qt". Note also that a critical message is
  // written as "error".
  const Case cases[] = {
      {QtDebugMsg, "nuvel.debug", "debug", "nuvel.debug"},
      {QtInfoMsg, "default", "info", "default"},
      {QtWarningMsg, "qt.qpa.xcb", "warning", "qt.qpa.xcb"},
      {QtCriticalMsg, "nuvel.shell", "error", "nuvel.shell"},
      {QtFatalMsg, "nuvel.fatal", "fatal", "nuvel.fatal"},
      {static_cast<QtMsgType>(6), "odd", "unknown", "odd"},
      {QtWarningMsg, nullptr, "warning", "qt"},
  };
  // The level is repeated in the text, so the checks below also show that line i came from message
  // i.
  for (const Case& c : cases) log_message(c.type, QStringLiteral("text of %1").arg(c.level), c.category);

  const std::vector<std::string> lines = log_file_lines(log_path());
  // Fatal to the test on a mismatch, because the loop below uses one index for both lines and
  // cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  // Anchored at both ends: exactly three digits of milliseconds and a closing Z, as in
  // 2026-01-02T03:04:05.678Z. An offset such as +00:00 would not match.
  const QRegularExpression timestamp(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const LogLine line = parse_log_line(lines[i]).value();
    EXPECT_EQ(line.category, cases[i].expected_category);
    EXPECT_EQ(line.level, cases[i].level);
    EXPECT_EQ(line.message, std::string("text of ") + cases[i].level);
    EXPECT_TRUE(timestamp.match(QString::fromStdString(line.timestamp)).hasMatch());
    // Compact: no space outside the strings.
    EXPECT_EQ(lines[i].rfind("{\"category\":", 0), 0U);
  }
}

TEST_F(LogHandlerTest, MessagesThroughQtCarryTheirCategoryAndDefault) {
  // The only test here that installs the handler. The previous one is put back before the first
  // assertion, since a failing ASSERT leaves the test at once and would leave the handler
  // installed for later tests.
  const QtMessageHandler previous = qInstallMessageHandler(qtMessageHandler);
  qWarning("plain warning");
  // The temporary stream passes its text on when it is destroyed at the end of this statement, so
  // the message arrives before the old handler returns.
  qCritical().noquote() << "critical without quotes";
  qInstallMessageHandler(previous);

  const std::vector<std::string> lines = log_file_lines(log_path());
  ASSERT_EQ(lines.size(), 2U);
  const LogLine first = parse_log_line(lines[0]).value();
  EXPECT_EQ(first.category, "default");
  EXPECT_EQ(first.level, "warning");
  EXPECT_EQ(first.message, "plain warning");
  const LogLine second = parse_log_line(lines[1]).value();
  EXPECT_EQ(second.level, "error");
  EXPECT_EQ(second.message, "critical without quotes");
}

TEST_F(LogHandlerTest, ALineBreakStaysInsideOneLine) {
  // Both kinds of line break, quotes, a backslash, a tab and a non-ASCII letter. log_file_lines
  // splits at raw newlines, so a single line in the file means the breaks were escaped, and
  // parsing must restore the text exactly.
  log_message(QtWarningMsg, QStringLiteral("first\nsecond\r\nthird \"quoted\" \\ tab\t\u00e9"));
  const std::vector<std::string> lines = log_file_lines(log_path());
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(parse_log_line(lines[0]).value().message, "first\nsecond\r\nthird \"quoted\" \\ tab\t\u00e9");
}

TEST_F(LogHandlerTest, RotatesOnceTheFileHasReachedFourMebibytes) {
  struct Case {
    const char* name;
    std::int64_t prefilled;
    bool rotates;
  };
  // The size is compared before the new line is added. At one byte below the limit the line is
  // still appended and takes the file past it; at exactly the limit the old content moves away
  // first.
  for (const Case& c : {Case{"one byte short of the limit appends", kLogRotateBytes - 1, false},
                        Case{"exactly the limit rotates first", kLogRotateBytes, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path rotated = log_path().string() + ".1";
    // A rotated file of an earlier run, which a rotation replaces.
    { std::ofstream(rotated, std::ios::binary) << "old rotated file\n"; }
    {
      std::ofstream(log_path(), std::ios::binary) << std::string(static_cast<std::size_t>(c.prefilled), 'x');
    }
    // The path differs from the one remembered by the previous case, so the handler looks at the file anew.
    env_.set("NUVEL_QT_LOG_FILE", log_path().string());

    log_message(QtInfoMsg, QStringLiteral("after the fill"));
    if (c.rotates) {
      // The whole fill moved to the ".1" name, replacing the 17 bytes of the earlier rotated file,
      // and the new message is alone in the fresh log.
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(rotated)), c.prefilled);
      const std::vector<std::string> lines = log_file_lines(log_path());
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_EQ(parse_log_line(lines[0]).value().message, "after the fill");
    } else {
      EXPECT_EQ(read_file(rotated), "old rotated file\n");
      const std::string content = read_file(log_path());
      EXPECT_EQ(content.substr(0, static_cast<std::size_t>(c.prefilled)),
                std::string(static_cast<std::size_t>(c.prefilled), 'x'));
      // The fill has no line break at its end, so the new entry shares a line with the x's and
      // parse_log_line would reject it. The raw content is searched instead.
      EXPECT_NE(content.find("after the fill"), std::string::npos);
      // The file is now past the limit: the next line rotates it.
      log_message(QtInfoMsg, QStringLiteral("next line"));
      // Greater, not equal: the rotated file holds the fill and the entry appended after it.
      EXPECT_GT(fs::file_size(rotated), static_cast<std::uintmax_t>(c.prefilled));
      ASSERT_EQ(log_file_lines(log_path()).size(), 1U);
    }
    // Move the handler off this path before the next case rewrites the file.
    env_.set("NUVEL_QT_LOG_FILE", (dir_ / "elsewhere.log").string());
    log_message(QtInfoMsg, QStringLiteral("elsewhere"));
  }
}

TEST_F(LogHandlerTest, EightThreadsLoggingAtOnceNeverInterleaveALine) {
  constexpr int kThreads = 8;
  constexpr int kMessagesEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The
    // environment stays untouched until they have been joined, as every message reads it.
    threads.emplace_back([t] {
      for (int i = 0; i < kMessagesEach; ++i) {
        // Lengths vary so that a torn write would show as a broken line.
        log_message(QtInfoMsg,
                    QStringLiteral("thread %1 message %2 %3").arg(t).arg(i).arg(QString(i % 97, 'p')));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = log_file_lines(log_path());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kMessagesEach));
  // next[t] is the message number expected from thread t. All start at 0 and rise by one per line,
  // so a lost, repeated or swapped message shows as a mismatch. Together with the total of 8 × 400
  // = 3200 lines this accounts for each message.
  std::vector<int> next(kThreads, 0);
  // One digit is enough for threads 0 to 7. The padding may be empty, as i % 97 is 0 for messages
  // 0, 97, 194 and so on.
  const QRegularExpression shape(QStringLiteral(R"(^thread (\d) message (\d+) p*$)"));
  for (const std::string& text : lines) {
    const auto line = parse_log_line(text);
    ASSERT_TRUE(line) << text;
    const QRegularExpressionMatch match = shape.match(QString::fromStdString(line->message));
    ASSERT_TRUE(match.hasMatch()) << line->message;
    const int thread = match.captured(1).toInt();
    // Each thread's lines come in the order it wrote them.
    EXPECT_EQ(match.captured(2).toInt(), next[static_cast<std::size_t>(thread)]++);
  }
}

TEST_F(LogHandlerTest, TheLocationIsReadAgainForEveryMessage) {
  const fs::path second = dir_ / "second.log";
  const fs::path local = dir_ / "local";
  log_message(QtInfoMsg, QStringLiteral("one"));
  env_.set("NUVEL_QT_LOG_FILE", second.string());
  log_message(QtInfoMsg, QStringLiteral("two"));
  // With the first variable gone, the log moves to a fixed path below LOCALAPPDATA.
  env_.unset("NUVEL_QT_LOG_FILE").set("LOCALAPPDATA", local.string());
  log_message(QtInfoMsg, QStringLiteral("three"));
  env_.set("NUVEL_QT_LOG_FILE", "");
  log_message(QtInfoMsg, QStringLiteral("four"));
  env_.set("NUVEL_QT_LOG_FILE", log_path().string());
  log_message(QtInfoMsg, QStringLiteral("five"));

  auto messages = [](const fs::path& path) {
    std::vector<std::string> out;
    for (const std::string& line : log_file_lines(path)) out.push_back(parse_log_line(line).value().message);
    return out;
  };
  // "five" follows "one", so coming back to an earlier path appends to the file and does not empty
  // it.
  EXPECT_EQ(messages(log_path()), (std::vector<std::string>{"one", "five"}));
  EXPECT_EQ(messages(second), (std::vector<std::string>{"two"}));
  // The test never creates the folder "local", so the handler has to make the whole chain of
  // folders itself.
  EXPECT_EQ(messages(local / "Nuvel/logs/nuvel-desktop.log"), (std::vector<std::string>{"three", "four"}));
}

TEST_F(LogHandlerTest, AFileThatCannotBeOpenedDropsTheMessageAndTheNextTriesAgain) {
  const fs::path blocker = dir_ / "blocker";
  { std::ofstream(blocker) << "a file where a folder should be"; }
  // The parent of this path is a regular file, so neither a folder nor a log can be made there.
  env_.set("NUVEL_QT_LOG_FILE", (blocker / "desktop.log").string());
  log_message(QtWarningMsg, QStringLiteral("dropped"));
  fs::remove(blocker);
  // The variable still has the same value. This line is kept only if the handler tries an
  // unchanged path again after a failure, and makes the missing folder.
  log_message(QtWarningMsg, QStringLiteral("kept"));
  const std::vector<std::string> lines = log_file_lines(blocker / "desktop.log");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(parse_log_line(lines[0]).value().message, "kept");
}

using nuvel::testing::file_mode;

// The three places the log may go, each with the folders it makes private, outermost first.
struct LogPlace {
  // Also the key by which use() picks the variable to set, so the first two names must match the
  // strings compared there.
  const char* name;
  fs::path file;
  // The tests rely on the order: front() is removed to clear the place, and back() is the folder
  // that directly holds the log.
  std::vector<fs::path> private_folders;
};

class LogPlacesTest : public LogHandlerTest {
 protected:
  std::vector<LogPlace> places() const {
    // The folder under the temporary directory carries the effective user id, for example
    // Nuvel-1000 for user 1000.
    const fs::path temp_base = dir_ / ("Nuvel-" + std::to_string(::geteuid()));
    return {
        {"NUVEL_QT_LOG_FILE", dir_ / "named/desktop.log", {dir_ / "named"}},
        {"LOCALAPPDATA", dir_ / "local/Nuvel/logs/nuvel-desktop.log", {dir_ / "local/Nuvel/logs"}},
        {"the temporary folder", temp_base / "logs/nuvel-desktop.log", {temp_base, temp_base / "logs"}},
    };
  }
  // Points the handler at the place; the handler looks at the file anew since the path changed.
  void use(const LogPlace& place) {
    // Both variables are cleared first, then at most one is set. The third place sets neither,
    // which leaves the handler with the temporary folder, redirected here into the test's own.
    env_.unset("NUVEL_QT_LOG_FILE").unset("LOCALAPPDATA").set("TMPDIR", dir_.path().string());
    if (std::string(place.name) == "NUVEL_QT_LOG_FILE") env_.set("NUVEL_QT_LOG_FILE", place.file.string());
    if (std::string(place.name) == "LOCALAPPDATA") env_.set("LOCALAPPDATA", (dir_ / "local").string());
  }
  // The log at the place holds `lines` lines, owner-only in owner-only folders.
  static void expect_private(const LogPlace& place, std::size_t lines) {
    EXPECT_EQ(log_file_lines(place.file).size(), lines);
    EXPECT_EQ(file_mode(place.file), 0600U);
    for (const fs::path& folder : place.private_folders) EXPECT_EQ(file_mode(folder), 0700U) << folder;
  }
  // Moves the handler off every place, so that the next case starts from a closed file.
  void leave() {
    env_.unset("LOCALAPPDATA").set("NUVEL_QT_LOG_FILE", (dir_ / "elsewhere.log").string());
    // Changing the variable alone does nothing: the handler reads it only when a message comes.
    log_message(QtInfoMsg, QStringLiteral("elsewhere"));
  }
};

TEST_F(LogPlacesTest, EveryPlaceIsAnOwnerOnlyFileInOwnerOnlyFolders) {
  ::umask(022);
  // Under the umask of 022 set above, ordinary creation gives files 0644 and folders 0755, so the
  // 0600 and 0700 found below must be the handler's doing.
  for (const LogPlace& place : places()) {
    SCOPED_TRACE(place.name);
    // What an earlier build left: the folders and the file open to everyone.
    fs::create_directories(place.file.parent_path());
    { std::ofstream(place.file) << "{\"message\":\"earlier\"}\n"; }
    fs::permissions(place.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    for (const fs::path& folder : place.private_folders) {
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    use(place);
    log_message(QtWarningMsg, QStringLiteral("private line"));
    // Two lines: the earlier one is kept and the new one added, while the modes of the existing
    // file and folders are tightened.
    expect_private(place, 2);
    leave();

    // A place made from nothing is private from its first line.
    fs::remove_all(place.private_folders.front());
    use(place);
    log_message(QtWarningMsg, QStringLiteral("first line"));
    expect_private(place, 1);
    leave();
  }
}

TEST_F(LogPlacesTest, ALinkPlantedAtTheLogOrInPlaceOfItsFolderIsNeverFollowed) {
  const fs::path victim = dir_ / "victim.txt";
  const fs::path victim_folder = dir_ / "victim-folder";
  for (const LogPlace& place : places()) {
    SCOPED_TRACE(place.name);
    { std::ofstream(victim) << "untouched\n"; }
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    fs::create_directories(place.file.parent_path());
    fs::create_symlink(victim, place.file);
    use(place);
    log_message(QtWarningMsg, QStringLiteral("must not land in the victim"));
    // The message is dropped, not redirected: the target keeps its text and mode, and the link
    // itself stays in place. Rotation differs, as it does replace a link at the rotated name.
    EXPECT_EQ(read_file(victim), "untouched\n");
    EXPECT_EQ(file_mode(victim), 0644U) << "the link's target keeps its mode";
    EXPECT_TRUE(fs::is_symlink(place.file));
    leave();

    // A link in place of the log's folder is refused as well, and what it points to stays as it was.
    fs::remove_all(place.private_folders.front());
    // Clearing the place removed the link planted there and not the file it points to, because
    // remove_all does not follow links.
    fs::create_directories(victim_folder);
    fs::permissions(victim_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    // Only the parent is made, since the link has to take the name of the log's own folder.
    fs::create_directories(place.private_folders.back().parent_path());
    fs::create_directory_symlink(victim_folder, place.private_folders.back());
    use(place);
    log_message(QtWarningMsg, QStringLiteral("must not land in the linked folder"));
    EXPECT_TRUE(fs::is_empty(victim_folder));
    EXPECT_EQ(file_mode(victim_folder), 0755U);
    leave();
    // This again removes just the link, so the folder it pointed to is deleted separately and the
    // next place starts afresh.
    fs::remove_all(place.private_folders.front());
    fs::remove_all(victim_folder);
  }
}

TEST_F(LogPlacesTest, RotationKeepsTheLogPrivateAndReplacesALinkAtTheRotatedName) {
  const fs::path victim = dir_ / "victim.txt";
  ::umask(022);
  for (const LogPlace& place : places()) {
    SCOPED_TRACE(place.name);
    { std::ofstream(victim) << "untouched\n"; }
    fs::create_directories(place.file.parent_path());
    // A full log of an earlier build, open to everyone, and a link planted at the rotated name.
    {
      std::ofstream(place.file, std::ios::binary)
          << std::string(static_cast<std::size_t>(kLogRotateBytes), 'x');
    }
    fs::permissions(place.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    const fs::path rotated = place.file.string() + ".1";
    fs::create_symlink(victim, rotated);
    use(place);
    log_message(QtInfoMsg, QStringLiteral("after the rotation"));
    EXPECT_EQ(read_file(victim), "untouched\n");
    // Must come before the size check: file_size follows links and would report on the target
    // instead.
    ASSERT_FALSE(fs::is_symlink(rotated));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(rotated)), kLogRotateBytes);
    // The old log was readable by everyone when it was full; after rotation it is owner-only, as
    // is the new file.
    EXPECT_EQ(file_mode(rotated), 0600U);
    expect_private(place, 1);
    leave();
    fs::remove_all(place.private_folders.front());
  }
}

TEST(LogRedaction, SecretsAreReplacedAndEverythingElseKept) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // A match covers the key, its opening quote, the separator and the value, but leaves the value's
  // closing double quote: {"password":"hunter2"} becomes {[redacted]"}. Most values end at a
  // space, comma, semicolon or brace, while a cookie header runs to the end of its line. The key
  // must be a word of its own or a part set off by an underscore or a capital, so session_token
  // and sessionToken match and mytoken does not.
  const Case cases[] = {
      {"authorisation header with bearer", "Authorization: Bearer abc.DEF-123", "[redacted]"},
      {"authorisation with equals", "authorization=Bearer abc", "[redacted]"},
      {"our own Token scheme keeps nothing of the value", "Authorization: Token abc123", "[redacted]"},
      {"Token scheme in a JSON member", R"({"Authorization":"Token abc123","n":1})",
       R"({[redacted]","n":1})"},
      {"JSON password member", R"({"password":"hunter2","user":"bob"})", R"({[redacted]","user":"bob"})"},
      {"JSON member with spaces", R"({"access_token": "x1", "n": 1})", R"({[redacted]", "n": 1})"},
      {"hyphen spelling", "access-token=abc", "[redacted]"},
      {"joined spelling", "accesstoken=abc", "[redacted]"},
      {"upper case", "ACCESS_TOKEN=abc", "[redacted]"},
      {"refresh and id tokens", "refresh_token=r1 id-token=i2", "[redacted] [redacted]"},
      {"a word that merely ends in token", "mytoken=abc", "mytoken=abc"},
      {"snake case key ending in _token", "session_token=abc", "[redacted]"},
      {"camel case key ending in Token", "sessionToken: abc", "[redacted]"},
      {"another camel case key", R"({"authToken":"abc"})", R"({[redacted]"})"},
      {"bare bearer value", "sent bearer abc.DEF~1+/= now", "sent [redacted] now"},
      {"bare bearer in capitals", "BEARER abc", "[redacted]"},
      {"several keys with separators", "api_key=k1, apikey=k2; secret=s3}",
       "[redacted], [redacted]; [redacted]}"},
      {"password with spaces around the equals sign", "Password = 'abc' rest", "[redacted] rest"},
      {"cookie header loses its whole list", "Cookie: sid=abc; csrftoken=xyz", "[redacted]"},
      {"set-cookie up to the end of its line", "Set-Cookie: sid=abc; Path=/; HttpOnly\nnext line",
       "[redacted]\nnext line"},
      {"cookie in a JSON member", R"({"cookie":"a=b; c=d","k":1})", R"({[redacted]","k":1})"},
      {"secret on its own line", "line one\npassword: hunter2\nline three",
       "line one\n[redacted]\nline three"},
      {"value after a line break", "password:\n  hunter2", "[redacted]"},
      {"words without a value stay", "the token expired; tokens are fine",
       "the token expired; tokens are fine"},
      {"nothing secret", "Loaded 3 characters in 12 ms", "Loaded 3 characters in 12 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactLogMessage(QString::fromUtf8(c.input)).toStdString(), c.expected);
  }
}

TEST_F(LogHandlerTest, TheFileHoldsOnlyTheRedactedText) {
  log_message(QtWarningMsg,
              QStringLiteral("sign-in {\"password\":\"hunter2\"} Authorization: Token t0ps3cret"));
  // The raw file is searched as well as the parsed message, so a secret would be found wherever in
  // the file it stood.
  const std::string content = read_file(log_path());
  EXPECT_EQ(content.find("hunter2"), std::string::npos);
  EXPECT_EQ(content.find("t0ps3cret"), std::string::npos);
  EXPECT_EQ(parse_log_line(log_file_lines(log_path()).at(0)).value().message,
            "sign-in {[redacted]\"} [redacted]");
}

}  // namespace
}  // namespace nuvel::desktop::shell
