// The console's users file (users.json in the core's working folder): who
// may log in, with which role, and a salted slow hash of each password.
// Shared by the console (which reads it) and the dvrcore-user command
// (which reads and writes it), so both read and write it one way.
//
//   {"version": 1, "users": [
//     {"name": "ann", "role": "admin",
//      "hash": {"kdf": "pbkdf2-sha256", "iterations": 150000,
//               "salt": "<hex>", "key": "<hex>"}}]}
//
// The hash is PBKDF2-HMAC-SHA256 from OpenSSL; its parameters are stored in
// each entry, so the cost can be raised for new passwords while old entries
// keep working. The file is mode 0600 and owned by the user that runs the
// core: one readable by others, or owned by someone else, is refused whole.
// A file that does not parse, has the wrong shape, or holds an entry with a
// bad hash, an odd name or an unknown role is refused whole too: nobody logs
// in from it, and it is never rewritten from a partial read.
//
// Thread safety: plain functions; any thread.

#ifndef DVR_SAMPLES_ADMIN_USERS_FILE_H_
#define DVR_SAMPLES_ADMIN_USERS_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace admin::users {

inline constexpr char kUsersFile[] = "users.json";

enum class Role { kViewer, kAdmin };
const char* roleName(Role role);
std::optional<Role> roleNamed(std::string_view name);

// PBKDF2-HMAC-SHA256 of a password. salt and key are raw bytes.
struct PasswordHash {
  uint32_t iterations = 0;
  std::string salt;
  std::string key;
};

// Iterations of new hashes: about 0.1 s on the development machine (x86-64
// with SHA instructions), 1.75 s under qemu-arm, some 0.5 s on a 32-bit ARM
// core at 1 GHz: well above 50 ms on the recorder (the console's README has
// the figures and how they were measured).
inline constexpr uint32_t kIterations = 150000;
// What a hand-edited entry may ask for: below is too cheap to guess at,
// above would stall logins for minutes.
inline constexpr uint32_t kMinIterations = 10000;
inline constexpr uint32_t kMaxIterations = 20000000;
inline constexpr size_t kMaxPassword = 1024;

struct User {
  std::string name;
  Role role = Role::kViewer;
  PasswordHash hash;
};

// 1..32 of A-Z a-z 0-9 . _ -, starting with a letter or digit.
bool validName(std::string_view name);
// Why a password cannot be used (empty, longer than kMaxPassword, a line
// break or NUL in it); empty when it can.
std::string passwordProblem(std::string_view password);

// A new salt (16 random bytes from the system) and the key of `password`.
// Throws std::runtime_error when OpenSSL fails.
PasswordHash hashPassword(std::string_view password, uint32_t iterations = kIterations);
// Whether `password` gives `hash`'s key; the keys compared in constant time.
bool passwordMatches(const PasswordHash& hash, std::string_view password);

// The users of a file's text; nothing and the reason in `error` when any
// part of it is not right (names the entry).
std::optional<std::vector<User>> parseUsers(std::string_view text, std::string& error);
std::string formatUsers(const std::vector<User>& users);

struct ReadResult {
  bool exists = false;      // false: no file (no users, no error)
  std::vector<User> users;  // only when error is empty
  std::string error;        // names the file and what is wrong
};
// Reads and parses `path`. `strict`: the file must also be mode 0600 (no
// group or other bits) and owned by this process's effective user.
ReadResult readUsersFile(const std::string& path, bool strict);

// Writes `users` to `path` whole: a temporary file beside it, written,
// synced, given mode 0600 (and `owner`/`group` when not -1), renamed over
// `path`, the folder synced. The error text, empty on success; on failure
// `path` is as it was.
std::string writeUsersFile(const std::string& path, const std::vector<User>& users,
                           uid_t owner = static_cast<uid_t>(-1), gid_t group = static_cast<gid_t>(-1));

}  // namespace admin::users

#endif  // DVR_SAMPLES_ADMIN_USERS_FILE_H_
