/*
 * Keeps sessions under the digest of their id and failed logins under user name and address, in
 * maps that make room by a linear search for the oldest entry. A login asks waitFor() first and
 * then reports failed() or succeeded(); the limiter itself refuses nothing.
 */
#include "login_sessions.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>

#include "admin_settings.h"

namespace admin {
namespace {

std::string digestOf(std::string_view id) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(id.data(), id.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed in OpenSSL");
  }
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace

std::string SessionTable::create(const std::string& user, SteadyTime now) {
  // Expired sessions not looked up since still count towards the limit, until find() or this loop
  // removes them.
  while (!sessions_.empty() && sessions_.size() >= capacity_) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    });
    sessions_.erase(oldest);
  }
  // The plain id exists only in the return value; it cannot be had from the table later.
  const std::string id = randomHex(32);
  sessions_[digestOf(id)] = Entry{user, now, now + lifetime_};
  return id;
}

std::optional<std::string> SessionTable::find(std::string_view id, SteadyTime now) {
  if (id.empty()) return std::nullopt;
  const auto it = sessions_.find(digestOf(id));
  if (it == sessions_.end()) return std::nullopt;
  if (now >= it->second.expires) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second.user;
}

void SessionTable::end(std::string_view id) { sessions_.erase(digestOf(id)); }

std::chrono::seconds LoginLimiter::remaining(const Table& t, const std::string& key, SteadyTime now) {
  const auto it = t.find(key);
  if (it == t.end() || it->second.until <= now) return std::chrono::seconds(0);
  // Rounded up: a client told to wait 0 s would try at once.
  return std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
}

std::chrono::seconds LoginLimiter::waitFor(const std::string& user, const std::string& address,
                                           SteadyTime now) const {
  // The longer wait counts, so changing only the name or only the address does not shorten it.
  return std::max(remaining(users_, user, now), remaining(addresses_, address, now));
}

void LoginLimiter::fail(Table& t, const std::string& key, SteadyTime now) {
  auto it = t.find(key);
  if (it == t.end()) {
    while (!t.empty() && t.size() >= capacity_) {
      t.erase(std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
        return a.second.touched < b.second.touched;
      }));
    }
    it = t.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  e.touched = now;
  // The fifth failure already starts a wait.
  if (++e.failures < kFreeFailures) return;
  // Failure 5 gives 4 s, failure 6 gives 8 s, failure 12 gives 512 s, and failure 13 would give
  // 1024 s but is held to 900 s. The bound of 16 keeps the shift within 32 bits.
  const uint32_t doublings = std::min<uint32_t>(e.failures - kFreeFailures, 16);
  e.until = now + std::min<std::chrono::seconds>(kFirstWait * (1u << doublings), kLongestWait);
}

void LoginLimiter::failed(const std::string& user, const std::string& address, SteadyTime now) {
  fail(users_, user, now);
  fail(addresses_, address, now);
}

void LoginLimiter::succeeded(const std::string& user, const std::string& address) {
  users_.erase(user);
  addresses_.erase(address);
}

}  // namespace admin
