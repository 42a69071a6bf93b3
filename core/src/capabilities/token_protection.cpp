#include "capabilities/token_protection.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::protection {
namespace {

namespace fs = std::filesystem;

static_assert(kKeyBytes == crypto_secretbox_KEYBYTES);
static_assert(kNonceBytes == crypto_secretbox_NONCEBYTES);
static_assert(kTagBytes == crypto_secretbox_MACBYTES);

constexpr std::string_view kKeyFolderName = "nuvel-protection";
constexpr std::string_view kKeyFileName = "user.key";

// Holds the key for the length of one call and wipes it however the call ends.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

Result<void> ensure_sodium() {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  return {};
}

// Reads the key, or reports that there is none (nullopt-like false) so the caller can create it.
Result<bool> read_key(const fs::path& path, Key& key) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return false;
    return fail("Could not read protection key " + path.string() + ": " + util::system_error_text(errno));
  }
  // One byte more than a key, so that a longer file is seen as damaged rather than cut to size.
  std::array<unsigned char, kKeyBytes + 1> buffer{};
  std::size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + total, buffer.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      sodium_memzero(buffer.data(), buffer.size());
      return fail("Could not read protection key " + path.string() + ": " + util::system_error_text(error));
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  const bool complete = total == kKeyBytes;
  if (complete) std::memcpy(key.bytes.data(), buffer.data(), kKeyBytes);
  sodium_memzero(buffer.data(), buffer.size());
  if (!complete) return fail("protection key " + path.string() + " is damaged");
  return true;
}

Result<void> create_key_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail("Could not create " + folder.parent_path().string() + ": " + ec.message());
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The mode given to mkdir passes through the umask; the folder must end up exactly owner-only.
    if (::chmod(folder.c_str(), 0700) != 0)
      return fail("Could not secure " + folder.string() + ": " + util::system_error_text(errno));
  } else if (errno != EEXIST) {
    return fail("Could not create " + folder.string() + ": " + util::system_error_text(errno));
  }
  return {};
}

// Creates the key file. Another process may be doing the same at this moment, and a key that has been
// used must never be replaced (what it protected would be lost), so the new key is written to a file of
// its own and linked into place, which fails when a key is already there; the caller then reads that one.
Result<void> create_key(const fs::path& path) {
  if (auto folder = create_key_folder(path.parent_path()); !folder) return folder.error();
  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::string suffix;
  for (unsigned char byte : tag) suffix += "0123456789abcdef"[byte & 0x0F];
  const fs::path temporary = path.parent_path() / (std::string(kKeyFileName) + "." + suffix + ".tmp");

  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd)
    return fail("Could not create protection key " + temporary.string() + ": " +
                util::system_error_text(errno));
  const int write_error = util::write_all(
      fd.get(), std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  Result<void> written;
  if (write_error != 0) written = fail(util::system_error_text(write_error));
  if (written && ::fchmod(fd.get(), 0600) != 0) written = fail(util::system_error_text(errno));
  if (written && ::fsync(fd.get()) != 0) written = fail(util::system_error_text(errno));
  fd.reset();
  if (!written) {
    ::unlink(temporary.c_str());
    return fail("Could not write protection key " + temporary.string() + ": " + written.error().message);
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && link_error != EEXIST) {
    return fail("Could not create protection key " + path.string() + ": " +
                util::system_error_text(link_error));
  }
  return {};
}

Result<void> load_or_create_key(Key& key) {
  NUVEL_TRY(path, key_file_path());
  NUVEL_TRY(found, read_key(path, key));
  if (found) return {};
  if (auto created = create_key(path); !created) return created.error();
  NUVEL_TRY(found_after_create, read_key(path, key));
  if (!found_after_create) return fail("protection key " + path.string() + " vanished after it was created");
  return {};
}

}  // namespace

Result<fs::path> key_file_path() {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config_home != nullptr && config_home[0] == '/') {
    base = config_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
      return fail("Could not locate the protection key: HOME is not set");
    base = fs::path(home) / ".config";
  }
  return base / kKeyFolderName / kKeyFileName;
}

Result<std::string> protect(std::string_view plaintext) {
  if (auto ready = ensure_sodium(); !ready) return ready.error();
  Key key;
  if (auto loaded = load_or_create_key(key); !loaded) return loaded.error();
  std::string sealed(kNonceBytes + kTagBytes + plaintext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, kNonceBytes);
  crypto_secretbox_easy(out + kNonceBytes, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        plaintext.size(), out, key.bytes.data());
  return sealed;
}

Result<std::string> unprotect(std::string_view protected_bytes) {
  if (protected_bytes.size() < kNonceBytes + kTagBytes) return fail("protected data is too short");
  if (auto ready = ensure_sodium(); !ready) return ready.error();
  Key key;
  if (auto loaded = load_or_create_key(key); !loaded) return loaded.error();
  const auto* in = reinterpret_cast<const unsigned char*>(protected_bytes.data());
  std::string plaintext(protected_bytes.size() - kNonceBytes - kTagBytes, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()), in + kNonceBytes,
                                 protected_bytes.size() - kNonceBytes, in, key.bytes.data()) != 0) {
    sodium_memzero(plaintext.data(), plaintext.size());
    return fail("protected data failed authentication (another key, or damaged data)");
  }
  return plaintext;
}

}  // namespace nuvel::protection
