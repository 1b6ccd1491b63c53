/*
 * Keeps the console's users in a JSON file and makes and checks their salted PBKDF2 password
 * hashes. Reading goes from readUsersFile, which vets the file itself, to parseUsers and
 * parseUser, which vet its contents; a single bad entry refuses the whole list. Writing goes
 * through formatUsers to a temporary file that replaces the old one by rename. hashPassword and
 * passwordMatches share one derivation, so the same password, salt and iteration count give the
 * same key. Nothing is kept in memory between calls, and file and format problems are returned as
 * text, while a failure inside OpenSSL throws.
 */
#include "users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace admin::users {
namespace {

using nlohmann::json;

// Written by formatUsers and required to be equal by parseUsers, so raising it makes existing
// files unreadable unless the old number is accepted too.
constexpr int kVersion = 1;
constexpr char kKdf[] = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kMinSaltBytes = 8;
constexpr size_t kMaxSaltBytes = 64;
// The output size of SHA-256, so PBKDF2 computes one block. parseUser and passwordMatches both
// demand this length, so changing it refuses stored keys.
constexpr size_t kKeyBytes = 32;
// Also bounds the pairwise search for duplicate names in parseUsers, to 499500 comparisons at 1000
// users.
constexpr size_t kMaxUsers = 1000;
constexpr off_t kMaxFileBytes = 1 << 20;

std::string toHex(const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned on purpose: with a signed char, bytes from 0x80 up would give a negative index into
  // kHex.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes two digits a byte in either case: "4f" is 4 * 16 + 15 = 79. An odd length or a foreign
// character gives nullopt, but empty text gives an empty string, so callers must check the length
// themselves.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The one place where a password becomes a key. It throws instead of returning an empty or zero
// key, which a caller could store or compare by mistake; the exception passes through hashPassword
// and passwordMatches.
std::string derive(std::string_view password, const std::string& salt, uint32_t iterations) {
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(&key[0])) != 1) {
    throw std::runtime_error("the password hash failed in OpenSSL");
  }
  return key;
}

// One entry, or the reason it is not one.
std::optional<User> parseUser(const json& e, std::string& error) {
  // The error texts start with a verb because parseUsers puts the position in front, as in "user 3
  // is not an object". Each value's type is tested before it is read, since get_ref throws on
  // another type. Keys not looked up here are ignored, and formatUsers does not write them back.
  if (!e.is_object()) {
    error = "is not an object";
    return std::nullopt;
  }
  User u;
  const auto name = e.find("name");
  if (name == e.end() || !name->is_string() || !validName(name->get_ref<const std::string&>())) {
    error = "has no valid \"name\" (1..32 of A-Z a-z 0-9 . _ -)";
    return std::nullopt;
  }
  u.name = name->get<std::string>();
  const auto role = e.find("role");
  const auto r = role != e.end() && role->is_string() ? roleNamed(role->get_ref<const std::string&>())
                                                       : std::nullopt;
  if (!r) {
    error = "has no known \"role\" (admin or viewer)";
    return std::nullopt;
  }
  u.role = *r;
  const auto h = e.find("hash");
  if (h == e.end() || !h->is_object()) {
    error = "has no \"hash\" object";
    return std::nullopt;
  }
  const auto kdf = h->find("kdf");
  if (kdf == h->end() || *kdf != kKdf) {
    error = std::string("has a hash whose \"kdf\" is not ") + kKdf;
    return std::nullopt;
  }
  const auto it = h->find("iterations");
  // Negative numbers and fractions are not unsigned and are refused. The range is checked on the
  // 64-bit value before the cast below, which would turn 4294967297 into 1.
  if (it == h->end() || !it->is_number_unsigned() || it->get<uint64_t>() < kMinIterations ||
      it->get<uint64_t>() > kMaxIterations) {
    error = "has a hash whose \"iterations\" is not a whole number " + std::to_string(kMinIterations) +
            ".." + std::to_string(kMaxIterations);
    return std::nullopt;
  }
  u.hash.iterations = static_cast<uint32_t>(it->get<uint64_t>());
  const auto salt = h->find("salt");
  const auto saltBytes = salt != h->end() && salt->is_string() ? fromHex(salt->get_ref<const std::string&>())
                                                               : std::nullopt;
  if (!saltBytes || saltBytes->size() < kMinSaltBytes || saltBytes->size() > kMaxSaltBytes) {
    error = "has a hash whose \"salt\" is not " + std::to_string(kMinSaltBytes) + ".." +
            std::to_string(kMaxSaltBytes) + " bytes in hex";
    return std::nullopt;
  }
  u.hash.salt = *saltBytes;
  const auto key = h->find("key");
  const auto keyBytes = key != h->end() && key->is_string() ? fromHex(key->get_ref<const std::string&>())
                                                            : std::nullopt;
  if (!keyBytes || keyBytes->size() != kKeyBytes) {
    error = "has a hash whose \"key\" is not " + std::to_string(kKeyBytes) + " bytes in hex";
    return std::nullopt;
  }
  u.hash.key = *keyBytes;
  return u;
}

std::string modeText(unsigned mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// The folder writeUsersFile syncs after its rename: "etc/users.json" gives "etc", "users.json"
// gives "." and "/users.json" gives "/".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Any role other than kAdmin is written as "viewer", so a new role needs a case here and in
// roleNamed, or it is lost when the file is saved.
const char* roleName(Role role) { return role == Role::kAdmin ? "admin" : "viewer"; }

// The match is exact: "Admin" is no role.
std::optional<Role> roleNamed(std::string_view name) {
  if (name == "admin") return Role::kAdmin;
  if (name == "viewer") return Role::kViewer;
  return std::nullopt;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // Plain ASCII ranges, so the result does not change with the locale as isalnum may.
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The first character must be a letter or digit, so ".bob" and "-bob" are refused while "bob.2"
  // passes.
  if (!alnum(name[0])) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string passwordProblem(std::string_view password) {
  if (password.empty()) return "the password is empty";
  if (password.size() > kMaxPassword) {
    return "the password is longer than " + std::to_string(kMaxPassword) + " bytes";
  }
  // The length 3 is given because a plain C string would end at the NUL and leave it out of the
  // search.
  if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return "the password holds a line break or a NUL";
  }
  return {};
}

// Each call draws a new salt, so the same password hashed twice gives different keys. The password
// is not checked here; passwordProblem is a separate step for the caller.
PasswordHash hashPassword(std::string_view password, uint32_t iterations) {
  PasswordHash h;
  h.iterations = iterations;
  h.salt.assign(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&h.salt[0]), static_cast<int>(h.salt.size())) != 1) {
    throw std::runtime_error("no random bytes for a salt from OpenSSL");
  }
  h.key = derive(password, h.salt, iterations);
  return h;
}

bool passwordMatches(const PasswordHash& hash, std::string_view password) {
  // The comparison below reads kKeyBytes from the stored key, so another length must be refused
  // first. A default-made hash with no iterations matches nothing.
  if (hash.key.size() != kKeyBytes || hash.iterations == 0) return false;
  // Uses the salt and count stored with the hash, so older hashes go on matching when new ones are
  // made with another count.
  const std::string key = derive(password, hash.salt, hash.iterations);
  // Takes the same time wherever the keys differ, so timing does not tell how much of a key was
  // right.
  return CRYPTO_memcmp(key.data(), hash.key.data(), kKeyBytes) == 0;
}

std::optional<std::vector<User>> parseUsers(std::string_view text, std::string& error) {
  // The last argument turns exceptions off; broken JSON comes back as a discarded value instead.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    error = "is not JSON";
    return std::nullopt;
  }
  // The order matters: `doc` is const, and indexing a const object by a key it lacks is undefined,
  // so contains comes first.
  if (!doc.is_object() || !doc.contains("users") || !doc["users"].is_array()) {
    error = "is not an object with a \"users\" list";
    return std::nullopt;
  }
  if (!doc.contains("version") || doc["version"] != kVersion) {
    error = "has no \"version\": " + std::to_string(kVersion);
    return std::nullopt;
  }
  const json& list = doc["users"];
  if (list.size() > kMaxUsers) {
    error = "holds more than " + std::to_string(kMaxUsers) + " users";
    return std::nullopt;
  }
  std::vector<User> users;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string why;
    auto u = parseUser(list[i], why);
    if (!u) {
      error = "user " + std::to_string(i + 1) + " " + why;
      return std::nullopt;
    }
    for (const User& seen : users) {
      // Names are compared by case, so "Bob" and "bob" are two users.
      if (seen.name == u->name) {
        error = "names user \"" + u->name + "\" twice";
        return std::nullopt;
      }
    }
    users.push_back(std::move(*u));
  }
  return users;
}

std::string formatUsers(const std::vector<User>& users) {
  json list = json::array();
  for (const User& u : users) {
    list.push_back(json{{"name", u.name},
                        {"role", roleName(u.role)},
                        {"hash", json{{"kdf", kKdf},
                                      {"iterations", u.hash.iterations},
                                      {"salt", toHex(u.hash.salt)},
                                      {"key", toHex(u.hash.key)}}}});
  }
  return json{{"version", kVersion}, {"users", list}}.dump(2) + "\n";
}

ReadResult readUsersFile(const std::string& path, bool strict) {
  ReadResult r;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error: `exists` is false and `error` empty, so the caller can tell it
    // from a file that is there but cannot be used. A symbolic link as the last part of the path
    // fails to open under O_NOFOLLOW and counts as existing.
    if (errno != ENOENT) r.error = path + ": cannot open: " + strerror(errno);
    r.exists = errno != ENOENT;
    return r;
  }
  r.exists = true;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    r.error = path + ": is not a regular file";
    return r;
  }
  // Only strict reading asks for a private mode and the console's own user as owner; the type and
  // size limits hold either way. Mode 0644 & 077 is 044 and is refused.
  if (strict && (st.st_mode & 077) != 0) {
    close(fd);
    r.error = path + ": others may read or change it (mode " + modeText(st.st_mode & 0777) +
              "); it must be mode 0600 (dvrcore-user rewrites it so)";
    return r;
  }
  if (strict && st.st_uid != geteuid()) {
    close(fd);
    r.error = path + ": is owned by user id " + std::to_string(st.st_uid) + ", not by the console's (" +
              std::to_string(geteuid()) + ")";
    return r;
  }
  if (st.st_size > kMaxFileBytes) {
    close(fd);
    r.error = path + ": is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return r;
  }
  // One byte more than the reported size, so a file that has not grown leaves room for the read
  // that returns 0 and marks its end.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = path + ": cannot read: " + strerror(errno);
      close(fd);
      return r;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // The buffer must not be full at the next read: asking for 0 bytes returns 0, which would pass
    // for the end of the file.
    if (got == text.size()) text.resize(text.size() * 2);
    // Checked again because the file may have grown since fstat.
    if (got > static_cast<size_t>(kMaxFileBytes)) {
      close(fd);
      r.error = path + ": is larger than " + std::to_string(kMaxFileBytes) + " bytes";
      return r;
    }
  }
  close(fd);
  text.resize(got);
  std::string why;
  auto users = parseUsers(text, why);
  if (!users) {
    r.error = path + ": " + why;
    return r;
  }
  r.users = std::move(*users);
  return r;
}

std::string writeUsersFile(const std::string& path, const std::vector<User>& users, uid_t owner,
                           gid_t group) {
  const std::string text = formatUsers(users);
  std::string temp = path + ".XXXXXX";
  // Made in the target's folder, since rename cannot cross file systems. mkostemp writes the
  // chosen name into `temp`.
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return "cannot create a file beside " + path + ": " + strerror(errno);
  std::string error;
  // From here the first failure is kept in `error` and the later steps are skipped, except close,
  // which must run in any case.
  if (fchmod(fd, 0600) != 0) error = std::string("cannot set its mode: ") + strerror(errno);
  size_t done = 0;
  while (error.empty() && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = std::string("cannot write it: ") + strerror(errno);
    else done += static_cast<size_t>(n);
  }
  // An id of -1 leaves that owner or group as it is, and two of them skip the call. This comes
  // before the rename, so the file never appears under its final name with the wrong owner.
  if (error.empty() && (owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
      fchown(fd, owner, group) != 0) {
    error = std::string("cannot give it its owner: ") + strerror(errno);
  }
  if (error.empty() && fsync(fd) != 0) error = std::string("cannot sync it: ") + strerror(errno);
  if (close(fd) != 0 && error.empty()) error = std::string("cannot close it: ") + strerror(errno);
  // The only step that touches `path`. Readers find either the old file or the complete new one,
  // and a failure up to here leaves the old one in place.
  if (error.empty() && rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot rename it to " + path + ": " + strerror(errno);
  }
  if (!error.empty()) {
    unlink(temp.c_str());
    return temp + ": " + error + "; " + path + " is unchanged";
  }
  // Syncing the folder makes the rename itself last through a power loss. Its result is ignored
  // because the new file is already in place.
  const int dir = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

}  // namespace admin::users
