// Users, roles and login sessions of the console through the real core with
// admin.so, and the dvrcore-user command that keeps users.json.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_http_client.h"
#include "test_temp_folder.h"
#include "users_file.h"

namespace admin::test {
namespace {

// A status of -1 stands until the command has run, so an unfinished run can't pass for exit code
// 0.
struct ToolRun {
  int status = -1;
  std::string output;  // standard output and error
};

// dvrcore-user with `args` in `folder`, `input` on its standard input.
ToolRun runTool(const std::string& folder, const std::vector<std::string>& args, const std::string& input = "") {
  // Both helper files lie in the test's own folder and are unlinked before the return. A test that
  // lists the folder afterwards must find only what the tool itself left there.
  const std::string in = folder + "/.tool-input", out = folder + "/.tool-output";
  std::ofstream(in) << input;
  // The second "sh" becomes $0 and the input path $1, which is shifted away so that "$@" is the
  // tool with its arguments. The quotes keep an argument such as "b b" one word, and exec makes
  // the exit status the tool's own.
  std::vector<std::string> argv = {"sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", in};
  // An emulator goes in front of the tool as a single word, so the variable can hold a program but
  // no options. An empty value counts as unset, or the shell would try to run a command with an
  // empty name.
  if (const char* emu = std::getenv("DVR_EMULATOR"); emu != nullptr && *emu != '\0') argv.push_back(emu);
  argv.push_back(DVR_USER_TOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun r;
  r.status = dvr::test::runCommand(argv, folder, out, patience());
  std::ifstream o(out);
  r.output.assign(std::istreambuf_iterator<char>(o), std::istreambuf_iterator<char>());
  unlink(in.c_str());
  unlink(out.c_str());
  return r;
}

// At the lowest cost the file takes: quick under an emulator too.
void addUser(const std::string& folder, const std::string& name, const std::string& role, const std::string& pw) {
  // The password goes in on standard input, ended by a line feed. A failed ASSERT leaves only this
  // helper, so the caller goes on to its next statement.
  const ToolRun r = runTool(folder, {"add", name, "--role", role, "--iterations", "10000"}, pw + "\n");
  ASSERT_EQ(r.status, 0) << r.output;
}

// A file that can't be opened reads as an empty string, just like an empty one.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With console.port=0 the port is known only once the console listens, so call this after the
// start.
std::string origin(Console& c) { return "http://127.0.0.1:" + std::to_string(c.port()); }

// Without `from` the request names the console's own origin and so passes the cross-site check.
// Give `from` to play a foreign page.
HttpResponse login(Console& c, const std::string& user, const std::string& pw, const std::string& from = "") {
  return request(c.port(), "POST", "/api/session", json{{"user", user}, {"password", pw}}.dump(),
                 {{"Origin", from.empty() ? origin(c) : from}}, patience());
}

// The session cookie ("dvrsession=...") a login set; fails the test without one.
std::string cookieOf(const HttpResponse& r) {
  // EXPECT rather than ASSERT, since a function that returns a value can't use ASSERT. Only the
  // part before the first semicolon is returned: "dvrsession=ab; Path=/" gives "dvrsession=ab".
  // Without the header the result is empty.
  const std::string set = r.header("Set-Cookie");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(set.rfind("dvrsession=", 0), 0u) << set;
  return set.substr(0, set.find(';'));
}

// The Origin goes along because a change made with a cookie is refused when the request doesn't
// say where it comes from.
Headers withCookie(Console& c, const std::string& cookie) { return {{"Cookie", cookie}, {"Origin", origin(c)}}; }

// The status of a GET of the log stream, which never ends on success.
int logStreamStatus(Console& c, const Headers& headers) {
  // Only the status line is read, over a raw connection, because a client that waits for the end
  // of the body would hang on a stream that was granted.
  RawConnection conn(c.port());
  std::string head = "GET /api/log HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port()) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  conn.send(head + "\r\n");
  const std::string got = conn.readUntil("\r\n", patience());
  // In "HTTP/1.1 401 ..." the first nine characters are the version and a space, so the three
  // digits start at index 9. An answer too short to hold them gives 0, which matches no expected
  // status.
  return got.size() > 12 ? std::atoi(got.substr(9, 3).c_str()) : 0;
}

// The level of the first line of the console's log that holds `text`
// (0 when none does).
int logLevelOf(Console& c, const std::string& text) {
  // The caller has already seen the line on the console's output before this connection opens, so
  // the result depends on the stream also sending earlier lines.
  RawConnection conn(c.port());
  conn.send("GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token() + "\r\n\r\n");
  // A text with quotes appears escaped in the stream: known "role" is sent as known \"role\".
  // Dumping the text as JSON and dropping the outer quotes gives the form to search for.
  const std::string quoted = json(text).dump();  // as the stream's JSON writes it
  const std::string escaped = quoted.substr(1, quoted.size() - 2);
  const std::string got = conn.readUntil(escaped, patience());
  const size_t at = got.find(escaped);
  if (at == std::string::npos) return 0;
  const size_t from = got.rfind("data: ", at) + 6;
  return json::parse(got.substr(from, got.find('\n', at) - from))["level"].get<int>();
}

// The change that tests use to tell the roles apart: an admin gets 200 for it and a viewer 403. It
// lives at namespace scope, so a pointer from c_str() stays valid in the tables below.
const std::string kLevelPath = "/api/modules/-2147483648/loglevel";

// One admin and one viewer in a running console. The users are added before the start, so the file
// is there when the console comes up, and port 0 lets the system pick a free port.
class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addUser(c_.dir().path(), "ann", "admin", "ann's secret");
    addUser(c_.dir().path(), "vic", "viewer", "vic's secret");
    // No recorder or camera plugin answers here: no need to wait long for one.
    c_.start("console.port=0\nconsole.recorder_timeout_ms=100\n");
  }
  // Each test gets a new fixture object and so its own console and folder. Sessions and counted
  // wrong passwords don't carry over from one test to the next.
  Console c_;
};

TEST_F(UsersTest, WithoutALoginOnlyThePageAndTheSessionCallsAnswer) {
  EXPECT_EQ(request(c_.port(), "GET", "/").status, 200);
  EXPECT_EQ(request(c_.port(), "GET", "/api/session").status, 401);
  const struct {
    const char* method;
    const char* path;
  } kCalls[] = {
      {"GET", "/api/status"},          {"GET", "/api/events"},
      {"GET", "/api/recorder"},        {"GET", "/api/cameras"},
      {"GET", "/api/recordings/1"},    {"GET", "/api/recordings/1/export.mp4"},
      {"POST", "/api/recordings/1/links"}, {"GET", "/api/recorder/streams/1/latest.jpg"},
      {"PUT", kLevelPath.c_str()},     {"GET", "/api/live"},
      {"GET", "/metrics"},
  };
  // Each call is tried with no credentials, an unknown cookie, a wrong token and the right token.
  // The made-up cookie has 64 characters like a real one, so its length doesn't give it away. The
  // body matters to the PUT only; the other calls get it too so that one loop serves them all.
  for (const auto& k : kCalls) {
    const HttpResponse r = request(c_.port(), k.method, k.path, "{\"level\": 0}", {}, patience());
    EXPECT_EQ(r.status, 401) << k.method << " " << k.path << ": " << r.body;
    // A cookie of no session is nobody, and so is a wrong token.
    EXPECT_EQ(request(c_.port(), k.method, k.path, "{\"level\": 0}",
                      {{"Cookie", "dvrsession=" + std::string(64, 'a')}, {"Origin", origin(c_)}}, patience())
                  .status,
              401)
        << k.path;
    EXPECT_EQ(request(c_.port(), k.method, k.path, "{\"level\": 0}",
                      {{"Authorization", "Bearer " + std::string(64, '0')}}, patience())
                  .status,
              401)
        << k.path;
    // The token acts as admin on every call.
    const int withToken = request(c_.port(), k.method, k.path, "{\"level\": 0}", c_.auth(), patience()).status;
    // Only 401 and 403 are ruled out. No recorder or camera plugin runs here, so a call that was
    // let through may still fail for another reason.
    EXPECT_NE(withToken, 401) << k.path;
    EXPECT_NE(withToken, 403) << k.path;
  }
  // The log stream is checked apart from the table because its answer doesn't end once it is
  // granted.
  EXPECT_EQ(logStreamStatus(c_, {}), 401);
  EXPECT_EQ(logStreamStatus(c_, c_.auth()), 200);
  EXPECT_EQ(request(c_.port(), "GET", "/api/session", "", c_.auth()).status, 200);
}

TEST_F(UsersTest, AViewerWatchesAndAnAdminChanges) {
  const HttpResponse v = login(c_, "vic", "vic's secret");
  // The comparison is between parsed values, so the order of the members in the body doesn't
  // matter.
  EXPECT_EQ(json::parse(v.body), (json{{"user", "vic"}, {"role", "viewer"}}));
  const std::string set = v.header("Set-Cookie");
  // A Max-Age of 43200 seconds is 12 hours.
  for (const char* attr : {"; Path=/", "; HttpOnly", "; SameSite=Strict", "; Max-Age=43200"}) {
    EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
  }
  // The console is reached over plain HTTP here, where a cookie marked Secure would generally not
  // be sent back.
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;
  const std::string viewer = cookieOf(v);
  EXPECT_EQ(viewer.size(), std::string("dvrsession=").size() + 64);

  const Headers vh = withCookie(c_, viewer);
  EXPECT_EQ(json::parse(request(c_.port(), "GET", "/api/session", "", vh).body)["user"], "vic");
  EXPECT_EQ(request(c_.port(), "GET", "/api/status", "", vh).status, 200);
  EXPECT_EQ(request(c_.port(), "GET", "/api/events", "", vh).status, 200);
  EXPECT_EQ(request(c_.port(), "GET", "/api/recorder", "", vh, patience()).status, 200);
  // The viewer is known but not allowed, hence 403 and not the 401 of a caller without a session.
  const HttpResponse refused = request(c_.port(), "PUT", kLevelPath, "{\"level\": 0}", vh);
  EXPECT_EQ(refused.status, 403) << refused.body;
  // Some reads are for admins too: the cameras, the metrics and the log stream refuse a viewer
  // although they change nothing.
  EXPECT_EQ(request(c_.port(), "GET", "/api/cameras", "", vh).status, 403);
  EXPECT_EQ(request(c_.port(), "GET", "/metrics", "", vh).status, 403);
  EXPECT_EQ(logStreamStatus(c_, vh), 403);

  const std::string admin = cookieOf(login(c_, "ann", "ann's secret"));
  const Headers ah = withCookie(c_, admin);
  const HttpResponse changed = request(c_.port(), "PUT", kLevelPath, "{\"level\": 50}", ah, patience());
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(logStreamStatus(c_, ah), 200);
  EXPECT_EQ(request(c_.port(), "GET", "/api/cameras", "", ah, patience()).status, 200);
  EXPECT_EQ(request(c_.port(), "GET", "/metrics", "", ah, patience()).status, 200);

  // Changes with a cookie from another site, or saying nowhere, are refused;
  // a Referer of the console's own page will do.
  const struct {
    // What is sent besides the cookie. The origin with port 1 has the right host, so its refusal
    // shows that the port counts as well.
    Headers extra;
    int status;
  } kOrigins[] = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Referer", "http://evil.example/form.html"}}, 403},
      {{}, 403},
      {{{"Referer", origin(c_) + "/"}}, 200},
  };
  for (const auto& k : kOrigins) {
    // The headers are built from the bare cookie and not by withCookie, which would add the right
    // Origin and hide the case under test.
    Headers h = {{"Cookie", admin}};
    h.insert(h.end(), k.extra.begin(), k.extra.end());
    const HttpResponse r = request(c_.port(), "PUT", kLevelPath, "{\"level\": 50}", h, patience());
    EXPECT_EQ(r.status, k.status) << (k.extra.empty() ? "-" : k.extra[0].second) << ": " << r.body;
  }
  // A cross-site form posting a login is refused before any password is tried.
  const HttpResponse crossLogin = login(c_, "ann", "ann's secret", "http://evil.example");
  // The password is right, so only the foreign Origin can be the cause of the refusal, and no
  // session may come of it.
  EXPECT_EQ(crossLogin.status, 403) << crossLogin.body;
  EXPECT_EQ(crossLogin.header("Set-Cookie"), "");

  // The admin's log stream ends with the session: after the logout the next
  // log line (the Warning of a wrong password) closes it.
  const Headers otherAdmin = withCookie(c_, cookieOf(login(c_, "ann", "ann's secret")));
  RawConnection stream(c_.port());
  stream.send("GET /api/log HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c_.port()) + "\r\nCookie: " + admin +
              "\r\n\r\n");
  // Waiting for the stream's first text makes sure that it is open before the logout. Otherwise a
  // connection refused at the start would look like one closed by the logout.
  ASSERT_NE(stream.readUntil(": log stream", patience()).find("200 OK"), std::string::npos) << stream.received();
  EXPECT_EQ(request(c_.port(), "DELETE", "/api/session", "", ah).status, 200);
  EXPECT_EQ(login(c_, "nobody", "a guess").status, 401);
  EXPECT_TRUE(stream.closedWithin(patience())) << "a logged-out admin still reads the log";

  // Logged out: the cookie is nobody's; the other session goes on.
  const HttpResponse out = request(c_.port(), "DELETE", "/api/session", "", vh);
  EXPECT_EQ(out.status, 200) << out.body;
  // Max-Age=0 makes the browser drop the cookie. The next request sends the old cookie all the
  // same, to show that the console has forgotten the session too.
  EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(request(c_.port(), "GET", "/api/status", "", vh).status, 401);
  EXPECT_EQ(request(c_.port(), "GET", "/api/status", "", otherAdmin).status, 200);
  EXPECT_EQ(c_.stop(), 0);
}

TEST_F(UsersTest, TheRunningConsoleFollowsTheUsersFile) {
  // Ann's session is opened before the file changes, so the test can watch a session that is
  // already running lose its user.
  const Headers ann = withCookie(c_, cookieOf(login(c_, "ann", "ann's secret")));
  // Nobody of that name exists yet. A single failure starts no wait, so the login after the add
  // can succeed at once.
  EXPECT_EQ(login(c_, "zoe", "zoe's secret").status, 401);
  addUser(c_.dir().path(), "zoe", "viewer", "zoe's secret");
  const Headers zoe = withCookie(c_, cookieOf(login(c_, "zoe", "zoe's secret")));
  EXPECT_EQ(request(c_.port(), "GET", "/api/status", "", zoe).status, 200);

  const ToolRun removed = runTool(c_.dir().path(), {"remove", "ann"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  // The removal ends ann's session without a logout or a restart. Zoe's session survives the same
  // rewrite of the file.
  EXPECT_EQ(request(c_.port(), "GET", "/api/status", "", ann).status, 401);
  EXPECT_EQ(login(c_, "ann", "ann's secret").status, 401);
  EXPECT_EQ(request(c_.port(), "GET", "/api/status", "", zoe).status, 200);
}

TEST_F(UsersTest, WrongPasswordsAreSlowedDownAndLogged) {
  // Five failures are each answered with a plain 401. The wait they bring on shows only at the
  // sixth try.
  for (int i = 0; i < 5; ++i) {
    const HttpResponse r = login(c_, "ann", "guess " + std::to_string(i));
    EXPECT_EQ(r.status, 401) << i << ": " << r.body;
  }
  const HttpResponse r = login(c_, "ann", "ann's secret");  // right, but during the wait
  EXPECT_EQ(r.status, 429) << r.body;
  // Retry-After counts in seconds. During the wait even the right password sets no cookie, so a
  // guesser can't learn from the answer that it was right.
  EXPECT_EQ(r.header("Retry-After"), "4");
  EXPECT_EQ(r.header("Set-Cookie"), "");
  // Another name from the same address waits too.
  EXPECT_EQ(login(c_, "vic", "vic's secret").status, 429);
  // The log names the user and the address. What was typed as the password must not appear, which
  // the end of this test checks.
  EXPECT_TRUE(c_.core().waitForConsole("refused login of \"ann\" from 127.0.0.1: wrong user name or password"))
      << c_.core().console();
  EXPECT_TRUE(c_.core().waitForConsole("too many wrong passwords")) << c_.core().console();
  // The output is read after the stop, so lines written during the shutdown are searched as well.
  EXPECT_EQ(c_.stop(), 0);
  const std::string log = c_.core().console();
  EXPECT_EQ(log.find("guess 1"), std::string::npos);
  EXPECT_EQ(log.find("ann's secret"), std::string::npos);
}

// A users file the console cannot use: an Error naming it, nobody logs in,
// the file stays as it is, and the token still works.
TEST(UsersFileRefused, DamagedOrOpenToOthers) {
  const struct {
    const char* what;
    // Empty means the file as the tool wrote it, so that the entry or the mode is the only thing
    // wrong with it.
    std::string text;
    int mode;
    const char* says;
  } kCases[] = {
      {"damaged", "{\"version\": 1, \"users\": [{\"name\": \"ann\", \"role\": \"admin\"}]", 0600, "is not JSON"},
      {"bad entry", "", 0600, "user 2 has no known \"role\""},
      {"world-readable", "", 0644, "others may read or change it (mode 0644)"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    Console c;
    // The tool first writes a good file, which is then replaced before the start. The console
    // therefore meets the bad one at its first read.
    addUser(c.dir().path(), "ann", "admin", "ann's secret");
    addUser(c.dir().path(), "vic", "viewer", "vic's secret");
    const std::string path = c.dir().path() + "/users.json";
    std::string text = k.text.empty() ? fileText(path) : k.text;
    // The 8 characters replaced are the six letters of viewer and its two quotes. Vic was added
    // second, and the message counts from one, hence "user 2".
    if (std::string(k.what) == "bad entry") text.replace(text.find("\"viewer\""), 8, "\"superuser\"");
    c.dir().writeFile("users.json", text, k.mode);
    // The umask can take bits away from the mode of a new file, but not from a chmod. Without
    // this, 0644 might never be reached.
    chmod(path.c_str(), static_cast<mode_t>(k.mode));
    c.start();
    EXPECT_TRUE(c.core().waitForConsole(path.substr(path.rfind('/') + 1) + ": " + k.says)) << c.core().console();
    // The name and password are right, yet a file that can't be used yields no users at all, not
    // even the entries that are in order.
    EXPECT_EQ(login(c, "ann", "ann's secret").status, 401);
    EXPECT_EQ(request(c.port(), "GET", "/api/status", "", c.auth()).status, 200);
    // This has to come before the stop, since the level is read from the running console's log
    // stream.
    EXPECT_EQ(logLevelOf(c, k.says), 75) << "an Error";
    EXPECT_EQ(c.stop(), 0);
    // Text and mode are compared after the stop, so a repair made during the shutdown would be
    // noticed too.
    EXPECT_EQ(fileText(path), text);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(k.mode));
  }
}

TEST(UserCommand, AddsListsChangesAndRemoves) {
  TempFolder dir;
  const std::string path = dir / "users.json";
  // No --iterations here: this entry must get the default cost, which is checked against
  // kIterations below.
  ToolRun r = runTool(dir.path(), {"add", "ann", "--role", "admin"}, "first pw\n");
  ASSERT_EQ(r.status, 0) << r.output;
  r = runTool(dir.path(), {"--dir", dir.path(), "add", "vic", "--role", "viewer", "--iterations", "10000"},
              "vic pw");  // no line end
  ASSERT_EQ(r.status, 0) << r.output;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file holds the password hashes, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = runTool(dir.path(), {"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "ann admin\nvic viewer\n");

  users::ReadResult before = users::readUsersFile(path, true);
  ASSERT_EQ(before.error, "");
  // Users keep the order in which they were added: index 0 is ann and index 1 is vic.
  EXPECT_EQ(before.users[0].hash.iterations, users::kIterations);
  EXPECT_EQ(before.users[1].hash.iterations, 10000u);
  EXPECT_TRUE(users::passwordMatches(before.users[0].hash, "first pw"));
  EXPECT_TRUE(users::passwordMatches(before.users[1].hash, "vic pw"));
  // The passwd command replaces the hash together with its cost, so the old password must stop
  // matching.
  r = runTool(dir.path(), {"--file", path, "passwd", "ann", "--iterations", "20000"}, "second pw\n");
  ASSERT_EQ(r.status, 0) << r.output;
  const users::ReadResult after = users::readUsersFile(path, true);
  EXPECT_FALSE(users::passwordMatches(after.users[0].hash, "first pw"));
  EXPECT_TRUE(users::passwordMatches(after.users[0].hash, "second pw"));
  EXPECT_EQ(after.users[0].hash.iterations, 20000u);

  r = runTool(dir.path(), {"remove", "vic"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(runTool(dir.path(), {"list"}).output, "ann admin\n");

  // Refusals leave the file as it was.
  const std::string kept = fileText(path);
  const struct {
    std::vector<std::string> args;
    // A lone line feed is an empty password, while no input at all is a missing one. The two get
    // different messages.
    std::string input;
    // Mistakes in the command line, such as an unknown role or a cost out of range, exit with 2. A
    // bad name, a bad password or a user who is there or missing exits with 1. The cost 9999 is
    // one below the lowest accepted, and -1 must not wrap to a huge unsigned number.
    int status;
    const char* says;
  } kRefused[] = {
      {{"add", "bob", "--role", "viewer"}, "\n", 1, "the password is empty"},
      {{"add", "bob", "--role", "viewer"}, "", 1, "no password"},
      {{"add", "b b", "--role", "viewer"}, "pw\n", 1, "is no user name"},
      {{"add", "../x", "--role", "viewer"}, "pw\n", 1, "is no user name"},
      {{"add", "bob", "--role", "root"}, "pw\n", 2, "unknown role"},
      {{"add", "bob"}, "pw\n", 2, "needs --role"},
      {{"add", "bob", "--role", "viewer", "--iterations", "9999"}, "pw\n", 2, "--iterations must be"},
      {{"add", "bob", "--role", "viewer", "--iterations", "-1"}, "pw\n", 2, "--iterations must be"},
      {{"add", "ann", "--role", "viewer"}, "pw\n", 1, "is there already"},
      {{"remove", "bob"}, "", 1, "no user bob"},
      {{"passwd", "bob"}, "pw\n", 1, "no user bob"},
      {{"frobnicate"}, "", 2, "unknown command"},
  };
  for (const auto& k : kRefused) {
    r = runTool(dir.path(), k.args, k.input);
    EXPECT_EQ(r.status, k.status) << k.args[0] << " " << r.output;
    EXPECT_NE(r.output.find(k.says), std::string::npos) << r.output;
    EXPECT_EQ(fileText(path), kept);
  }
}

TEST(UserCommand, NeverRewritesADamagedFileNorRunsTwiceAtOnce) {
  TempFolder dir;
  const std::string path = dir / "users.json";
  const std::string damaged = "{\"version\": 1, \"users\": [";
  std::ofstream(path) << damaged;
  // Even list, which writes nothing, fails on a damaged file instead of showing an empty list.
  for (const auto& args : std::vector<std::vector<std::string>>{{"add", "bob", "--role", "admin"}, {"remove", "bob"}, {"list"}}) {
    const ToolRun r = runTool(dir.path(), args, "pw\n");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("users.json: is not JSON; not changed"), std::string::npos) << r.output;
    EXPECT_EQ(fileText(path), damaged);
  }
  // The damaged file has to go, or the next run would fail because of it and not because of the
  // lock.
  unlink(path.c_str());

  // Another run holds the folder: this one refuses and changes nothing.
  const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // The lock is on the folder, since users.json doesn't exist at this point. The tool opens the
  // folder for itself, so its own lock attempt collides with this one.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const ToolRun r = runTool(dir.path(), {"add", "bob", "--role", "admin", "--iterations", "10000"}, "pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("another dvrcore-user is changing the users"), std::string::npos) << r.output;
  EXPECT_FALSE(users::readUsersFile(path, false).exists);
  // Closing the descriptor gives up the lock. The same command then succeeds, so the lock alone
  // was in its way.
  close(held);
  EXPECT_EQ(runTool(dir.path(), {"add", "bob", "--role", "admin", "--iterations", "10000"}, "pw\n").status, 0);
  // Only the file is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // No lock file or temporary file of the tool may remain. This works only because runTool removes
  // its own two files.
  EXPECT_EQ(names, std::vector<std::string>{"users.json"});
}

TEST(UserCommand, RootWritesForTheFolderOwner) {
  // Only root can give the folder to another user, so the test is skipped for everyone else.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempFolder dir;
  ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  const ToolRun r = runTool(dir.path(), {"add", "ann", "--role", "admin", "--iterations", "10000"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.output;
  struct stat st {};
  ASSERT_EQ(stat((dir / "users.json").c_str(), &st), 0);
  // With mode 0600, a file left to root would be unreadable for a console that runs as the
  // folder's owner.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace admin::test
