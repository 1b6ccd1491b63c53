// The console's login sessions and its slow-down of wrong passwords, both
// in memory only (nothing survives a restart), both bounded, both taking the
// time from their caller so a test can move it on.
//
// Sessions: a session id is 32 random bytes in hex, handed to the browser in
// a cookie; the table keeps only its SHA-256 (so a lookup's timing says
// nothing about a stored id) with the user's name, until its lifetime ends,
// the user logs out, or more sessions than the limit push the oldest out.
//
// Wrong passwords: counted per user name and per client address. After
// kFreeFailures wrong passwords in a row a key waits, kFirstWait the first
// time and twice as long after each further wrong password, up to kLongestWait;
// attempts during the wait are refused before any hash is run. A right
// password after the wait forgets the key. Each table holds at most
// `capacity` keys: the one touched longest ago goes first.
//
// Thread safety: distinct objects safe, shared objects unsafe (the
// console's server thread owns both).

#ifndef DVR_SAMPLES_ADMIN_LOGIN_SESSIONS_H_
#define DVR_SAMPLES_ADMIN_LOGIN_SESSIONS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace admin {

using SteadyTime = std::chrono::steady_clock::time_point;

class SessionTable {
 public:
  SessionTable(std::chrono::seconds lifetime, size_t capacity)
      : lifetime_(lifetime), capacity_(capacity) {}

  // A new session of `user`: its id (for the cookie).
  std::string create(const std::string& user, SteadyTime now);
  // The user of a live session; an expired one is forgotten.
  std::optional<std::string> find(std::string_view id, SteadyTime now);
  void end(std::string_view id);
  // Forgets every session of a user no longer in the users file.
  template <typename Known>
  void keepOnly(Known known) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = known(it->second.user) ? std::next(it) : sessions_.erase(it);
    }
  }
  size_t size() const { return sessions_.size(); }
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  struct Entry {
    std::string user;
    SteadyTime created;
    SteadyTime expires;
  };
  const std::chrono::seconds lifetime_;
  const size_t capacity_;
  std::map<std::string, Entry> sessions_;  // by the SHA-256 of the id
};

class LoginLimiter {
 public:
  static constexpr uint32_t kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstWait{4};
  static constexpr std::chrono::seconds kLongestWait{15 * 60};

  explicit LoginLimiter(size_t capacity) : capacity_(capacity) {}

  // How long `user` from `address` must still wait; zero: may try now.
  std::chrono::seconds waitFor(const std::string& user, const std::string& address, SteadyTime now) const;
  // The outcome of a tried password.
  void failed(const std::string& user, const std::string& address, SteadyTime now);
  void succeeded(const std::string& user, const std::string& address);
  size_t keys() const { return users_.size() + addresses_.size(); }

 private:
  struct Entry {
    uint32_t failures = 0;
    SteadyTime until{};    // no attempt before this
    SteadyTime touched{};  // for eviction
  };
  using Table = std::map<std::string, Entry>;
  static std::chrono::seconds remaining(const Table& t, const std::string& key, SteadyTime now);
  void fail(Table& t, const std::string& key, SteadyTime now);

  const size_t capacity_;
  Table users_;
  Table addresses_;
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_LOGIN_SESSIONS_H_
