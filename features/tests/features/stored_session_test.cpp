/*
 * Checks how the signed-in session is kept in auth.json: read back as a usable token or as a
 * snapshot for display, written, updated and removed. The fixture points the environment at a
 * temporary folder; tests then write the file by hand or through store_session and look at it
 * through current_session and load_stored_auth. A session read this way carries a generation,
 * which rewrites and invalidation count up. Updates and the clearing of an expired session are
 * refused once that number is out of date, so a late reply cannot change a newer sign-in.
 */
#include "features/identity/stored_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/token_protection.hpp"
#include "support/base64.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::identity {
namespace {

namespace fs = std::filesystem;

// Written without the closing slash, as the stored file has it.
constexpr const char* kBackend = "http://127.0.0.1:8080";
// The same address as sessions and snapshots report it, with the slash added.
constexpr const char* kResolvedBackend = "http://127.0.0.1:8080/";

using nuvel::testing::file_mode;

// Points APPDATA, XDG_CONFIG_HOME and NUVEL_BACKEND_BASE_URL at this test's own values and restores them.
class StoredSessionTest : public ::testing::Test {
 protected:
  // The folder comes first because two of the variables are built from its path. If it cannot be
  // made, the assertion returns before any variable is changed, and TearDown has nothing to
  // restore.
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-stored-session");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    set("APPDATA", (dir_->path() / "roaming").string());
    set("XDG_CONFIG_HOME", (dir_->path() / "config").string());
    set("NUVEL_BACKEND_BASE_URL", kBackend);
  }

  // A variable that did not exist before is unset again instead of being left empty, since the two
  // are not the same to a reader of the environment.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Sets a variable, or unsets it for nullopt. Only the first call for a name records the old
  // value: when a test replaces the backend address that SetUp has set, saved_ still holds the one
  // from before the test.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string at once, because a later setenv or unsetenv may invalidate the
      // pointer getenv returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Built from the folder and not from APPDATA, so it still names the file after a test has
  // blanked that variable.
  fs::path auth_file() const { return dir_->path() / "roaming" / "Nuvel" / "auth.json"; }

  // Replaces the whole file. The stream is a temporary, so it is closed and flushed at the end of
  // its statement, before the code under test reads the file.
  void write_auth(const std::string& text) {
    fs::create_directories(auth_file().parent_path());
    std::ofstream(auth_file(), std::ios::binary) << text;
  }

  // Protects a token with the key found under the current XDG_CONFIG_HOME and encodes it as the
  // file stores it. It is static so that a lambda without captures can call it. A failure is
  // recorded with EXPECT, as ASSERT cannot be used in a function that returns a value.
  static std::string sealed(std::string_view token) {
    auto bytes = protection::protect(token);
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? util::base64_encode(*bytes) : std::string();
  }

  std::optional<testing::TempDir> dir_;
  // The values from before the test, by name; nullopt means the variable was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The stored address has blanks and three slashes and still counts as the configured backend, so
// both are normalised before they are compared.
TEST_F(StoredSessionTest, AProtectedTokenForThisBackendIsTheSession) {
  write_auth(R"({"backend_base_url":"  http://127.0.0.1:8080///  ","email_status":"valid","token_dpapi":")" +
             sealed(" tok-1 ") + R"("})");
  ::chmod(auth_file().c_str(), 0644);
  ::chmod(auth_file().parent_path().c_str(), 0755);

  auto session = current_session();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->backend_base_url, kResolvedBackend);
  // Reading does not trim, in contrast to store_session, which trims the token before protecting
  // it.
  EXPECT_EQ(session->token, " tok-1 ") << "given as it was protected";
  EXPECT_EQ(current_session()->generation, session->generation) << "reading counts nothing up";
  EXPECT_EQ(file_mode(auth_file()), 0600u) << "reading makes the file private again";
  EXPECT_EQ(file_mode(auth_file().parent_path()), 0700u);
}

// The backend matches and the status is valid, so the missing protected token is the only reason
// for the refusal. The snapshot says signed_out, not error, and the file is left in place.
TEST_F(StoredSessionTest, AFileWithOnlyThePlainTokenIsNoSession) {
  write_auth(R"({"backend_base_url":"http://127.0.0.1:8080","email_status":"valid","token":"plain-1"})");
  auto session = current_session();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, "Sign in to send launcher messages.");
  EXPECT_EQ(load_stored_auth().state, records::AuthState::signed_out);
  EXPECT_TRUE(fs::exists(auth_file()));
}

TEST_F(StoredSessionTest, ProblemsWithTheFileOrTheTokenGiveTheirTexts) {
  const std::string no_session = "Sign in to send launcher messages.";
  const std::string undecryptable = "Stored session could not be decrypted. Sign in again.";
  // Protects a token while XDG_CONFIG_HOME points at another folder, which has a key of its own.
  // The variable is put back before returning, so the sealed() calls in the table below use this
  // test's key again.
  const std::string other_key_token = [] {
    // Protected under another user's key.
    const char* own = std::getenv("XDG_CONFIG_HOME");
    // A copy, because the setenv on the next line may invalidate what getenv returned.
    const std::string saved = own ? own : "";
    ::setenv("XDG_CONFIG_HOME", (fs::path(saved) / "other-user").c_str(), 1);
    std::string token = sealed("tok");
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    return token;
  }();
  // Two kinds of failure. A file that is missing, unreadable, too large, for another backend or
  // without a token counts as no session. Once there is a token for this backend, anything wrong
  // with it gives the decryption text, also when it opens but is blank or not UTF-8. In the size
  // case the padding alone reaches the cap, so the rest of the file takes it over.
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string expected;
  } cases[] = {
      {"no file", std::nullopt, no_session},
      {"not JSON", "{", no_session},
      {"no backend_base_url", R"({"token_dpapi":")" + sealed("tok") + R"("})", no_session},
      {"another backend",
       R"({"backend_base_url":"http://localhost:8080","token_dpapi":")" + sealed("tok") + R"("})",
       no_session},
      {"blank tokens", R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":"  ","token":" "})",
       no_session},
      {"a key given twice", R"({"backend_base_url":"http://127.0.0.1:8080","backend_base_url":"x"})",
       no_session},
      {"larger than the cap",
       R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":"dA==","pad":")" +
           std::string(kMaxStoredAuthBytes, 'x') + R"("})",
       no_session},
      {"not Base64", R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":"not base64!"})",
       undecryptable},
      {"protected under another key",
       R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":")" + other_key_token + R"("})",
       undecryptable},
      {"a protected blank token",
       R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":")" + sealed("  ") + R"("})",
       undecryptable},
      {"a protected token that is not UTF-8",
       R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":")" + sealed("\xFF\xFE") + R"("})",
       undecryptable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears the previous case's file, so that "no file" really has none; with the error_code
    // overload a failed removal does not throw.
    fs::remove(auth_file(), ignored);
    if (c.file) write_auth(*c.file);
    auto session = current_session();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, c.expected);
    if (c.file) {
      EXPECT_TRUE(fs::exists(auth_file())) << "reading never removes the file";
    }
  }
}

// The stored file is valid for the usual backend, so both errors must come from the settings and
// not from the file.
TEST_F(StoredSessionTest, FolderAndBackendErrorsComeFirst) {
  write_auth(R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":")" + sealed("t") + R"("})");
  set("NUVEL_BACKEND_BASE_URL", "   ");
  auto blank = current_session();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "NUVEL_BACKEND_BASE_URL is invalid: value is blank");

  set("NUVEL_BACKEND_BASE_URL", kBackend);
  set("APPDATA", "");
  // The backend address is valid again by now, which leaves the empty APPDATA as the only cause.
  // Being set but empty is not taken as a folder.
  auto no_folder = current_session();
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, "Could not resolve application data for Nuvel");
}

TEST(StoredSessionWipe, OverwritesTheWholeBuffer) {
  // Forty characters are more than the common libraries keep inside the string object, so the text
  // lies in a buffer of its own.
  std::string secret(40, 's');
  const char* buffer = secret.data();
  // Read before the wipe. The loop below goes through the full capacity, because the buffer can be
  // longer than the text.
  const std::size_t capacity = secret.capacity();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  // Must stop the test on failure: if the string had let its buffer go, the loop would read freed
  // memory.
  ASSERT_EQ(secret.data(), buffer) << "the buffer is kept, so it can be looked at";
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}

// Every file under `root` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& root, std::string_view needle) {
  // Looks for the bytes as they are, so a token in Base64 or protected form is not found; that is
  // what lets the storing test search for the plain token alone. Folders are skipped but their
  // contents are visited.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(needle) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(StoredSessionTest, StoringWritesAPrivateCompactFileWithTheTokenOnlyInProtectedForm) {
  ASSERT_TRUE(
      store_session(" http://127.0.0.1:8080// ", "  tok-secret-9 ", " Ada@Example.test ", " Ada ", "valid"));
  EXPECT_EQ(file_mode(auth_file()), 0600u);
  EXPECT_EQ(file_mode(auth_file().parent_path()), 0700u);
  const std::string text = read_all(auth_file());
  // The exact start of the file fixes the key order, the absence of spaces and the trimming: the
  // address loses its blanks and both slashes, the e-mail and label their blanks. Only the
  // protected token lies between this and the closing quote and brace.
  const std::string lead =
      R"({"backend_base_url":"http://127.0.0.1:8080","email_status":"valid","email":"Ada@Example.test",)"
      R"("account_label":"Ada","token_dpapi":")";
  ASSERT_TRUE(text.starts_with(lead)) << text;
  ASSERT_TRUE(text.ends_with("\"}")) << text;
  // Searches the whole test folder, so the key's folder and any file left behind by the writing
  // are covered as well.
  EXPECT_TRUE(files_holding(dir_->path(), "tok-secret-9").empty()) << "a plain token on disk";

  auto session = current_session();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->token, "tok-secret-9") << "stored trimmed";
  const records::AuthSnapshot view = load_stored_auth();
  // A "valid" status read from disk gives cached_offline, since no backend has confirmed it in
  // this run; signed_in appears only in the result of an update.
  EXPECT_EQ(view.state, records::AuthState::cached_offline);
  EXPECT_EQ(view.email, "Ada@Example.test");
  EXPECT_EQ(view.account_label, "Ada");
  EXPECT_TRUE(view.has_stored_token);

  // An empty status is not "valid", so the session is stored but reads as waiting for
  // verification.
  ASSERT_TRUE(store_session(kBackend, "tok-2", "", std::nullopt, ""));
  EXPECT_EQ(read_all(auth_file()).find("\"email\""), std::string::npos) << "an empty e-mail is left out";
  EXPECT_EQ(load_stored_auth().state, records::AuthState::verification_required);
  // The token is blank after trimming and is refused before the stored file is replaced.
  auto refused = store_session(kBackend, "   ", "a@b.c", std::nullopt, "valid");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "auth token is empty");
  EXPECT_EQ(current_session()->token, "tok-2") << "a failed store keeps the file";
}

TEST_F(StoredSessionTest, AnotherKeyShowsTheDecryptionErrorAndAnotherBackendSignsOutKeepingTheFile) {
  ASSERT_TRUE(store_session(kBackend, "tok-1", "a@b.c", std::nullopt, "valid"));
  // The key of another user or machine: the one that protected the token is gone.
  auto key = protection::key_file_path();
  ASSERT_TRUE(key);
  fs::remove(*key);
  ASSERT_TRUE(protection::protect("x")) << "a new key file is made";
  const records::AuthSnapshot broken = load_stored_auth();
  // An unreadable token is an error the user is shown, unlike a session for another backend, which
  // is plainly signed out.
  EXPECT_EQ(broken.state, records::AuthState::error);
  EXPECT_EQ(broken.error, "Stored session could not be decrypted. Sign in again.");
  EXPECT_FALSE(broken.has_stored_token);
  EXPECT_EQ(current_session().error().message, "Stored session could not be decrypted. Sign in again.");

  // Stored again under the new key, so that in the next part only the backend address differs.
  ASSERT_TRUE(store_session(kBackend, "tok-1", "a@b.c", std::nullopt, "valid"));
  const std::string stored = read_all(auth_file());
  set("NUVEL_BACKEND_BASE_URL", "http://localhost:8080");
  const records::AuthSnapshot other = load_stored_auth();
  EXPECT_EQ(other.state, records::AuthState::signed_out);
  EXPECT_EQ(other.backend_base_url, "http://localhost:8080/");
  EXPECT_EQ(read_all(auth_file()), stored) << "the other backend's session stays on disk";
  set("NUVEL_BACKEND_BASE_URL", "https://user:pw@other.example/");
  // An address with a user name and password is not accepted. The snapshot still needs an address
  // to show and takes the default one.
  EXPECT_EQ(load_stored_auth().backend_base_url, "https://api.nuvel.app/") << "the fall-back address";
}

TEST_F(StoredSessionTest, UpdatesWriteOnlyChangesAndOnlyForTheSessionStillStored) {
  ASSERT_TRUE(store_session(kBackend, "tok-1", "a@b.c", std::string("Old"), "unchecked"));
  // Held through the whole test, to stand for a request that started with this session and comes
  // back later.
  auto held = current_session();
  ASSERT_TRUE(held);
  // The baseline for the first update, which must not touch the file.
  const auto written_at = fs::last_write_time(auth_file());

  records::UserResponse same;
  same.name = "  ";  // a blank name keeps the stored label
  auto unchanged = update_stored_auth(*held, "unchecked", false, same);
  ASSERT_TRUE(unchanged) << unchanged.error().message;
  EXPECT_EQ(unchanged->account_label, "Old");
  EXPECT_EQ(fs::last_write_time(auth_file()), written_at) << "nothing to write";
  EXPECT_EQ(current_session()->generation, held->generation) << "nothing counted up";

  // No name is given this time, so the trimmed username becomes the label.
  records::UserResponse user;
  user.email = "New@b.c";
  user.username = "  newname ";
  auto changed = update_stored_auth(*held, "valid", false, user);
  ASSERT_TRUE(changed) << changed.error().message;
  // The update passes on what the backend has just said, so the state is signed_in and not
  // cached_offline.
  EXPECT_EQ(changed->state, records::AuthState::signed_in);
  EXPECT_EQ(changed->email, "New@b.c");
  EXPECT_EQ(changed->account_label, "newname");
  EXPECT_EQ(current_session()->token, "tok-1") << "the token stays";

  // The held session is stale now (the rewrite counted up), as it is after a sign-out began.
  auto stale = update_stored_auth(*held, "unchecked", true, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Your account changed. Try again.");
  // cached_offline is how a stored "valid" reads, so the refused "unchecked" did not reach the
  // file.
  EXPECT_EQ(load_stored_auth().state, records::AuthState::cached_offline) << "the file is left alone";

  // Here the file does not change at all. Invalidating counts the generation up, and that alone
  // makes the session stale for updates and for clearing.
  auto fresh = current_session();
  invalidate_session_cache();
  EXPECT_EQ(update_stored_auth(*fresh, "x", true, std::nullopt).error().message,
            "Your account changed. Try again.");
  EXPECT_EQ(clear_expired_session(*fresh).error().message, "Your account changed. Try again.");
  EXPECT_TRUE(fs::exists(auth_file()));
}

TEST_F(StoredSessionTest, ExpirySignOutAndTheVerificationMark) {
  ASSERT_TRUE(store_session(kBackend, "tok-1", "a@b.c", std::nullopt, "valid"));
  auto held = current_session();
  ASSERT_TRUE(held);
  // The text always comes back as given, so a caller can pass any error through; only the
  // verification text changes the stored status.
  EXPECT_EQ(mark_verification_required(*held, "Nuvel returned 500 Internal Server Error."),
            "Nuvel returned 500 Internal Server Error.");
  EXPECT_EQ(load_stored_auth().state, records::AuthState::cached_offline) << "other texts mark nothing";
  EXPECT_EQ(mark_verification_required(*held, "Verify your email address to continue."),
            "Verify your email address to continue.");
  EXPECT_EQ(load_stored_auth().state, records::AuthState::verification_required);
  // The first mark rewrote the file, so the held session is out of date. The call still returns
  // the text instead of the "account changed" error.
  EXPECT_EQ(mark_verification_required(*held, "Verify your email address to continue."),
            "Verify your email address to continue.")
      << "a stale session whose stored status is already not valid is done";

  // Read again because the mark made the held one stale, and clearing would refuse it.
  held = current_session();
  auto expired = clear_expired_session(*held);
  ASSERT_TRUE(expired) << expired.error().message;
  // Expiry is reported as an error with its text, not as a plain sign-out, although the file is
  // gone in both cases.
  EXPECT_EQ(expired->state, records::AuthState::error);
  EXPECT_EQ(expired->error, "Session expired. Sign in again.");
  EXPECT_FALSE(expired->has_stored_token);
  EXPECT_FALSE(fs::exists(auth_file()));
  // With no file left, the missing session is reported before the generation matters.
  EXPECT_EQ(clear_expired_session(*held).error().message, "Sign in to send launcher messages.");

  // The expiry above has already removed the file, so both rounds sign out with nothing stored and
  // must succeed all the same.
  for (int i = 0; i < 2; ++i) {
    auto out = sign_out();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->state, records::AuthState::signed_out);
    EXPECT_EQ(out->backend_base_url, kResolvedBackend);
  }
  // The inner folder keeps it from being empty, and a folder with contents is not removed by a
  // plain remove.
  fs::create_directories(auth_file() / "inner");  // a folder where the file should be cannot be removed
  auto blocked = sign_out();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("Could not remove stored session: "))
      << blocked.error().message;
}

TEST_F(StoredSessionTest, TheDeletedAccountsSessionGoesButAnotherSignInsStays) {
  ASSERT_TRUE(store_session(kBackend, "tok-1", "a@b.c", std::nullopt, "valid"));
  auto deleted = current_session();
  ASSERT_TRUE(deleted);
  invalidate_session_cache();  // a harmless change of the generation meanwhile
  // Succeeds although the generation has moved on, where clear_expired_session would refuse: the
  // account no longer exists, so its session must go as long as it is the one stored.
  auto removed = remove_deleted_session(*deleted);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->state, records::AuthState::signed_out);
  EXPECT_EQ(removed->backend_base_url, kResolvedBackend);
  EXPECT_FALSE(fs::exists(auth_file()));

  ASSERT_TRUE(store_session(kBackend, "tok-other", "b@b.c", std::nullopt, "valid"));
  // The old session is used once more, now against a file from another sign-in to the same
  // backend. Nothing is removed, and the result describes the session that stays.
  auto kept = remove_deleted_session(*deleted);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, records::AuthState::cached_offline);
  EXPECT_EQ(kept->email, "b@b.c");
  EXPECT_EQ(current_session()->token, "tok-other");
}

}  // namespace
}  // namespace nuvel::identity
