// The console's users file, sessions, wrong-password slow-down and
// cross-site check, without a server; the clock is the caller's.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "console_access.h"
#include "login_sessions.h"
#include "test_temp_folder.h"
#include "users_file.h"

namespace admin {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using users::Role;
using users::User;

const SteadyTime kStart = std::chrono::steady_clock::time_point() + 1000h;

TEST(SessionTable, SessionEndsAtItsLifetimeAtLogoutAndWithItsUser) {
  SessionTable t(60s, 8);
  const std::string a = t.create("ann", kStart);
  const std::string b = t.create("bob", kStart);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(t.find(a, kStart + 59s), "ann");
  EXPECT_EQ(t.find(a, kStart + 60s), std::nullopt);  // expired...
  EXPECT_EQ(t.find(a, kStart), std::nullopt);        // ...and forgotten
  EXPECT_EQ(t.find("", kStart), std::nullopt);
  EXPECT_EQ(t.find(b.substr(1), kStart), std::nullopt);
  t.end(b);
  EXPECT_EQ(t.find(b, kStart), std::nullopt);

  const std::string c = t.create("carl", kStart);
  const std::string d = t.create("dora", kStart);
  t.keepOnly([](const std::string& user) { return user != "carl"; });
  EXPECT_EQ(t.find(c, kStart), std::nullopt);
  EXPECT_EQ(t.find(d, kStart), "dora");
}

TEST(SessionTable, TheOldestGoBeyondTheLimit) {
  SessionTable t(3600s, 3);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(t.create("u" + std::to_string(i), kStart + std::chrono::seconds(i)));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find(ids[0], kStart + 10s), std::nullopt);
  EXPECT_EQ(t.find(ids[1], kStart + 10s), std::nullopt);
  EXPECT_EQ(t.find(ids[4], kStart + 10s), "u4");
}

TEST(LoginLimiter, FiveWrongThenDoublingWaitsUpToFifteenMinutes) {
  LoginLimiter l(16);
  SteadyTime now = kStart;
  for (uint32_t i = 1; i < LoginLimiter::kFreeFailures; ++i) {
    l.failed("ann", "10.0.0.1", now);
    EXPECT_EQ(l.waitFor("ann", "10.0.0.1", now), 0s) << i;
  }
  std::chrono::seconds expected = LoginLimiter::kFirstWait;
  for (int round = 0; round < 12; ++round) {
    l.failed("ann", "10.0.0.1", now);
    EXPECT_EQ(l.waitFor("ann", "10.0.0.1", now), expected) << round;
    EXPECT_EQ(l.waitFor("ann", "10.0.0.2", now), expected) << "the name waits from any address";
    EXPECT_EQ(l.waitFor("bob", "10.0.0.1", now), expected) << "the address waits for any name";
    EXPECT_EQ(l.waitFor("ann", "10.0.0.1", now + expected - 500ms), 1s) << "rounded up";
    now += expected;
    EXPECT_EQ(l.waitFor("ann", "10.0.0.1", now), 0s);
    expected = std::min<std::chrono::seconds>(expected * 2, LoginLimiter::kLongestWait);
  }
  EXPECT_EQ(expected, 15min);
  // A right password after the wait starts afresh.
  l.succeeded("ann", "10.0.0.1");
  l.failed("ann", "10.0.0.1", now);
  EXPECT_EQ(l.waitFor("ann", "10.0.0.1", now), 0s);
}

TEST(LoginLimiter, ManyNamesAndAddressesDoNotGrowTheTables) {
  LoginLimiter l(100);
  for (int i = 0; i < 10000; ++i) {
    l.failed("user" + std::to_string(i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
             kStart + std::chrono::milliseconds(i));
  }
  EXPECT_LE(l.keys(), 200u);
}

User sample(const std::string& name, Role role, const std::string& password) {
  return User{name, role, users::hashPassword(password, users::kMinIterations)};
}

TEST(UsersFile, PasswordsMatchOnlyThemselves) {
  const users::PasswordHash h = users::hashPassword("correct horse", users::kMinIterations);
  EXPECT_TRUE(users::passwordMatches(h, "correct horse"));
  EXPECT_FALSE(users::passwordMatches(h, "correct hors"));
  EXPECT_FALSE(users::passwordMatches(h, ""));
  EXPECT_NE(users::hashPassword("correct horse", users::kMinIterations).salt, h.salt);
}

TEST(UsersFile, WrittenFileReadsBackWithMode0600) {
  test::TempFolder dir;
  const std::string path = dir / "users.json";
  const std::vector<User> written = {sample("ann", Role::kAdmin, "a1"), sample("bob.v-2_x", Role::kViewer, "b2")};
  ASSERT_EQ(users::writeUsersFile(path, written), "");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const users::ReadResult r = users::readUsersFile(path, true);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.users.size(), 2u);
  EXPECT_EQ(r.users[1].name, "bob.v-2_x");
  EXPECT_EQ(r.users[1].role, Role::kViewer);
  EXPECT_TRUE(users::passwordMatches(r.users[1].hash, "b2"));
  EXPECT_FALSE(users::readUsersFile(dir / "none.json", true).exists);
}

TEST(UsersFile, DamagedFilesAreRefusedWhole) {
  const std::string good = users::formatUsers({sample("ann", Role::kAdmin, "pw")});
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const struct {
    std::string text;
    std::string says;
  } kCases[] = {
      {"", "is not JSON"},
      {good.substr(0, good.size() / 2), "is not JSON"},
      {"[]", "\"users\" list"},
      {"{\"version\": 1, \"users\": {}}", "\"users\" list"},
      {"{\"users\": []}", "\"version\""},
      {replaced("\"version\": 1", "\"version\": 2"), "\"version\""},
      {replaced("\"admin\"", "\"root\""), "user 1 has no known \"role\""},
      {replaced("\"ann\"", "\"../ann\""), "user 1 has no valid \"name\""},
      {replaced("\"ann\"", "\"\""), "user 1 has no valid \"name\""},
      {replaced("pbkdf2-sha256", "md5"), "\"kdf\""},
      {replaced("\"iterations\": 10000", "\"iterations\": 10"), "\"iterations\""},
      {replaced("\"iterations\": 10000", "\"iterations\": 4294967296"), "\"iterations\""},
      {replaced("\"iterations\": 10000", "\"iterations\": -10000"), "\"iterations\""},
      {replaced("\"key\": \"", "\"key\": \"00"), "\"key\""},
      {replaced("\"key\": \"", "\"key\": \"zz"), "\"key\""},
      {replaced("\"salt\": \"", "\"salt\": \"0"), "\"salt\""},
      {"{\"version\": 1, \"users\": [1]}", "user 1 is not an object"},
  };
  for (const auto& k : kCases) {
    std::string error;
    EXPECT_FALSE(users::parseUsers(k.text, error)) << k.text;
    EXPECT_NE(error.find(k.says), std::string::npos) << error << "\n" << k.text;
  }
  const std::string twice =
      users::formatUsers({sample("ann", Role::kAdmin, "pw"), sample("ann", Role::kViewer, "pw")});
  std::string error;
  EXPECT_FALSE(users::parseUsers(twice, error)) << twice;
  EXPECT_NE(error.find("twice"), std::string::npos) << error;
  EXPECT_TRUE(users::parseUsers(good, error)) << error;
}

TEST(UsersFile, OpenToOthersOrOwnedByAnotherIsRefused) {
  test::TempFolder dir;
  const std::string path = dir / "users.json";
  ASSERT_EQ(users::writeUsersFile(path, {sample("ann", Role::kAdmin, "pw")}), "");
  for (const mode_t mode : {0644, 0640, 0602}) {
    chmod(path.c_str(), mode);
    const users::ReadResult r = users::readUsersFile(path, true);
    EXPECT_TRUE(r.users.empty());
    EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("others may read or change it"), std::string::npos) << r.error;
    EXPECT_EQ(users::readUsersFile(path, false).error, "") << "the command still reads it";
  }
  chmod(path.c_str(), 0600);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    const users::ReadResult r = users::readUsersFile(path, true);
    EXPECT_TRUE(r.users.empty());
    EXPECT_NE(r.error.find("is owned by user id 65534"), std::string::npos) << r.error;
  }
}

TEST(UsersFile, NamesAndPasswords) {
  for (const char* ok : {"a", "Ann", "ann.b-c_d", "0", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(users::validName(ok)) << ok;
  }
  for (const char* bad : {"", ".ann", "-r", "a b", "a/b", "é", "a:b", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(users::validName(bad)) << bad;
  }
  EXPECT_EQ(users::passwordProblem("x"), "");
  EXPECT_NE(users::passwordProblem(""), "");
  EXPECT_NE(users::passwordProblem("a\nb"), "");
  EXPECT_NE(users::passwordProblem(std::string(users::kMaxPassword + 1, 'x')), "");
}

TEST(CrossSite, OnlyTheConsoleItselfMayChangeWithACookie) {
  const struct {
    const char* origin;
    const char* referer;
    bool secure;
    bool allowed;
  } kCases[] = {
      {"http://127.0.0.1:8480", nullptr, false, true},
      {"HTTP://127.0.0.1:8480", nullptr, false, true},
      {"https://127.0.0.1:8480", nullptr, true, true},
      {"http://127.0.0.1:8480", nullptr, true, false},  // scheme
      {"http://127.0.0.1:8481", nullptr, false, false},  // port
      {"http://127.0.0.1", nullptr, false, false},
      {"http://evil.example", nullptr, false, false},
      {"http://127.0.0.1:8480.evil.example", nullptr, false, false},
      {"null", nullptr, false, false},
      {nullptr, "http://127.0.0.1:8480/", false, true},
      {nullptr, "http://127.0.0.1:8480/some/page?x=1", false, true},
      {nullptr, "http://127.0.0.1:8480", false, true},
      {nullptr, "http://127.0.0.1:8480@evil.example/", false, false},
      {nullptr, "http://evil.example/http://127.0.0.1:8480/", false, false},
      {"http://evil.example", "http://127.0.0.1:8480/", false, false},  // Origin wins
      {nullptr, nullptr, false, false},
  };
  for (const auto& k : kCases) {
    Request req(http::verb::post, "/api/session", 11);
    req.set(http::field::host, "127.0.0.1:8480");
    if (k.origin != nullptr) req.set(http::field::origin, k.origin);
    if (k.referer != nullptr) req.set(http::field::referer, k.referer);
    EXPECT_EQ(crossSiteProblem(req, k.secure).empty(), k.allowed)
        << (k.origin ? k.origin : "-") << " " << (k.referer ? k.referer : "-") << " " << k.secure;
  }
}

TEST(CrossSite, CookieValues) {
  EXPECT_EQ(cookieValue("dvrsession=abc", "dvrsession"), "abc");
  EXPECT_EQ(cookieValue("a=1; dvrsession=abc; b=2", "dvrsession"), "abc");
  EXPECT_EQ(cookieValue("xdvrsession=abc", "dvrsession"), "");
  EXPECT_EQ(cookieValue("", "dvrsession"), "");
  EXPECT_EQ(cookieValue("dvrsession", "dvrsession"), "");
}

}  // namespace
}  // namespace admin
