#include "core/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"

// Identity changes cannot be undone, so every case runs in its own pair of
// processes: a parent that takes the wanted real user id, and below it the
// "core" process that calls the functions under test and reports back
// through a pipe what /proc/self/status says and what it logged.

namespace dvr {
namespace {

constexpr uid_t kNobody = 65534;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

class LogLines : public LogTarget {
 public:
  int32_t logThreshold(uint32_t) const override { return 0; }
  int32_t postLog(int32_t level, size_t length, const char* text) override {
    lines.push_back(std::to_string(level) + " " + std::string(text, length));
    return 0;
  }
  std::vector<std::string> lines;
};

// A /proc/self/status field with its white space collapsed ("0 0 0 0").
std::string statusField(const std::string& name) {
  std::ifstream file("/proc/self/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    std::istringstream words(line.substr(name.size() + 1));
    std::string word, out;
    while (words >> word) out += (out.empty() ? "" : " ") + word;
    return out;
  }
  return "?";
}

// Report of the core process: "key=value" lines.
class Report {
 public:
  void add(const std::string& key, const std::string& value) { text_ += key + "=" + value + "\n"; }
  void addIdentity(const std::string& prefix) {
    for (const char* field : {"Uid", "Gid", "Groups", "CapEff", "CapPrm", "CapInh"}) {
      add(prefix + field, statusField(field));
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Outcome {
  std::map<std::string, std::string> fields;
  std::vector<std::string> logs;
  std::string skip;   // why the case could not be set up here
  std::string crash;  // the processes did not run to the end

  std::string operator[](const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "<missing>" : it->second;
  }
};

// The two processes of one case.
struct Family {
  uid_t parentUser = kNobody;
  bool parentKeepsRoot = true;  // saved uid root, so the core can become root again
  // The core process changes its ids. The secure bits and capabilities are
  // per thread while the C library changes ids in every thread, so this only
  // works in a process of one thread: not under the thread sanitizer, whose
  // runtime keeps a thread of its own.
  bool changesIdentity = true;
  // Runs in the parent before it changes user; returns a reason to skip or "".
  std::function<std::string()> prepare;
  // Runs in the core process before the calls; returns a reason to skip or "".
  std::function<std::string()> prepareCore;
};

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The core process's part: the steps under test, then the report.
void runCore(int out, const Family& family, const std::function<void(Report&)>& steps) {
  Report report;
  if (family.parentKeepsRoot && setresuid(0, 0, 0) != 0) {
    report.add("skip", std::string("cannot regain root: ") + std::strerror(errno));
  } else if (family.changesIdentity && kThreadSanitizer) {
    report.add("skip",
               "the thread sanitizer runs a thread of its own in every process; "
               "changing ids needs a single-threaded process");
  } else if (const std::string why = family.prepareCore ? family.prepareCore() : ""; !why.empty()) {
    report.add("skip", why);
  } else {
    static LogLines log;
    setLogTarget(&log);
    steps(report);
    setLogTarget(nullptr);
    for (const std::string& line : log.lines) report.add("log", line);
  }
  writeAll(out, report.text());
}

Outcome runUnderParent(const Family& family, const std::function<void(Report&)>& steps) {
  Outcome outcome;
  int fds[2];
  if (pipe(fds) != 0) {
    outcome.crash = "pipe failed";
    return outcome;
  }
  const pid_t parent = fork();
  if (parent == 0) {
    close(fds[0]);
    std::string why = family.prepare ? family.prepare() : "";
    const uid_t saved = family.parentKeepsRoot ? 0 : family.parentUser;
    if (why.empty() && setresuid(family.parentUser, family.parentUser, saved) != 0) {
      why = std::string("setresuid failed: ") + std::strerror(errno);
    }
    if (!why.empty()) {
      writeAll(fds[1], "skip=" + why + "\n");
      _exit(0);
    }
    const pid_t core = fork();
    if (core == 0) {
      runCore(fds[1], family, steps);
      _exit(0);
    }
    int status = 0;
    waitpid(core, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      writeAll(fds[1], "crash=the core process ended with status " + std::to_string(status) + "\n");
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(parent, nullptr, 0);

  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "log") {
      outcome.logs.push_back(value);
    } else if (key == "skip") {
      outcome.skip = value;
    } else if (key == "crash") {
      outcome.crash = value;
    } else {
      outcome.fields[key] = value;
    }
  }
  if (text.empty()) outcome.crash = "the test processes reported nothing";
  return outcome;
}

void dropAndReduce(Report& report) {
  report.add("drop", dropPrivileges() ? "true" : "false");
  report.add("securebits", std::to_string(prctl(PR_GET_SECUREBITS, 0, 0, 0, 0)));
  report.addIdentity("start.");
  reduceCapabilities();
  report.addIdentity("run.");
}

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "changing the user id needs root"

#define SKIP_IF(outcome)                                       \
  if (!(outcome).skip.empty()) GTEST_SKIP() << (outcome).skip; \
  ASSERT_EQ((outcome).crash, "")

TEST(ParentUid, ReadsRealUserOfStatusFile) {
  struct Case {
    const char* content;  // nullptr: no file
    uid_t expected;
  } cases[] = {
      {"Name:\tsh\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n", 1000},
      {"Uid: 42 0 0 0\nUid:\t7\n", 42},
      {"Uid:65534\n", 65534},
      {"Name:\tsh\nGid:\t5\t5\t5\t5\n", 0},
      {"Uid:\tx\n", 0},
      {"", 0},
      {nullptr, 0},
  };
  char dir[] = "/tmp/statusXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/status";
  for (const Case& c : cases) {
    std::remove(path.c_str());
    if (c.content != nullptr) std::ofstream(path) << c.content;
    EXPECT_EQ(parentUid(path), c.expected) << (c.content ? c.content : "no file");
  }
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(Privileges, CoreUnderRootParentKeepsEverything) {
  SKIP_UNLESS_ROOT();
  const std::string caps = statusField("CapEff");
  Family family;
  family.parentUser = 0;
  family.changesIdentity = false;
  Outcome o = runUnderParent(family, dropAndReduce);
  SKIP_IF(o);
  EXPECT_EQ(o["drop"], "true");
  EXPECT_EQ(o["start.Uid"], "0 0 0 0");
  EXPECT_EQ(o["run.Uid"], "0 0 0 0");
  EXPECT_EQ(o["start.CapEff"], caps);
  EXPECT_EQ(o["run.CapEff"], caps);
  EXPECT_EQ(o["run.CapPrm"], statusField("CapPrm"));
  EXPECT_TRUE(o.logs.empty()) << o.logs[0];
}

TEST(Privileges, CoreUnderUserParentBecomesThatUserWithFewCapabilities) {
  SKIP_UNLESS_ROOT();
  const passwd* nobody = getpwuid(kNobody);
  if (nobody == nullptr) GTEST_SKIP() << "no user " << kNobody << " in the user database";
  const gid_t group = nobody->pw_gid;
  std::vector<gid_t> groups(256);
  int count = static_cast<int>(groups.size());
  ASSERT_GE(getgrouplist(nobody->pw_name, group, groups.data(), &count), 0);
  groups.resize(static_cast<size_t>(count));
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::string groupText;
  for (gid_t g : groups) groupText += (groupText.empty() ? "" : " ") + std::to_string(g);
  const std::string g = std::to_string(group);

  Outcome o = runUnderParent(Family{}, dropAndReduce);
  SKIP_IF(o);
  EXPECT_EQ(o["drop"], "true");
  EXPECT_EQ(o["securebits"], "4");
  EXPECT_EQ(o["start.Uid"], "65534 65534 65534 65534");
  EXPECT_EQ(o["start.Gid"], g + " " + g + " " + g + " " + g);
  EXPECT_EQ(o["start.Groups"], groupText);
  EXPECT_EQ(o["start.CapEff"], "0000000000023000");
  EXPECT_EQ(o["start.CapPrm"], "0000000000023000");
  EXPECT_EQ(o["start.CapInh"], "0000000000000000");
  EXPECT_EQ(o["run.Uid"], "65534 65534 65534 65534");
  EXPECT_EQ(o["run.CapEff"], "0000000000003000");
  EXPECT_EQ(o["run.CapPrm"], "0000000000003000");
  EXPECT_EQ(o["run.CapInh"], "0000000000000000");
  EXPECT_TRUE(o.logs.empty()) << o.logs[0];
}

TEST(Privileges, CoreWithoutCapabilitiesWarnsAndRunsOn) {
  SKIP_UNLESS_ROOT();
  Family family;
  family.parentKeepsRoot = false;  // parent and core are nobody through and through
  family.changesIdentity = false;
  Outcome o = runUnderParent(family, dropAndReduce);
  SKIP_IF(o);
  EXPECT_EQ(o["drop"], "true");
  EXPECT_EQ(o["run.Uid"], "65534 65534 65534 65534");
  EXPECT_EQ(o["run.CapEff"], "0000000000000000");
  const std::string warning = "50 capset failed: " + std::string(std::strerror(EPERM));
  EXPECT_EQ(o.logs, (std::vector<std::string>{warning, warning}));
}

// Fatal failures: the identity cannot be taken on, dropPrivileges says so
// after one Critical message and the core is left unchanged or stopped.
TEST(Privileges, ParentUserMissingFromUserDatabaseIsFatal) {
  SKIP_UNLESS_ROOT();
  uid_t missing = 54321;
  while (getpwuid(missing) != nullptr) ++missing;
  Family family;
  family.parentUser = missing;
  family.changesIdentity = false;  // fails before any change
  Outcome o = runUnderParent(family, dropAndReduce);
  SKIP_IF(o);
  EXPECT_EQ(o["drop"], "false");
  EXPECT_EQ(o["start.Uid"], "0 0 0 0");
  ASSERT_EQ(o.logs.size(), 1u);
  EXPECT_EQ(o.logs[0].rfind("100 getpwuid failed: ", 0), 0u) << o.logs[0];
}

TEST(Privileges, RootCoreWithoutCapabilitiesCannotChangeUser) {
  SKIP_UNLESS_ROOT();
  Family family;
  family.prepareCore = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) {
      return std::string("capset unavailable: ") + std::strerror(errno);
    }
    return std::string();
  };
  Outcome o = runUnderParent(family, dropAndReduce);
  SKIP_IF(o);
  EXPECT_EQ(o["drop"], "false");
  EXPECT_EQ(o["start.Uid"], "0 0 0 0");
  EXPECT_EQ(o.logs, std::vector<std::string>{"100 setuid/gid failed: " +
                                             std::string(std::strerror(EPERM))});
}

// A throwaway user with 300 groups, visible only in a private mount namespace
// of the test's processes: /etc/passwd and /etc/group are covered by bind
// mounts of temporary copies, which vanish with the namespace.
TEST(Privileges, ParentUserWithTooManyGroupsIsFatal) {
  SKIP_UNLESS_ROOT();
  constexpr uid_t kUser = 54322;
  if (getpwuid(kUser) != nullptr) GTEST_SKIP() << "uid " << kUser << " is taken here";
  char dir[] = "/tmp/usersXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string passwdPath = std::string(dir) + "/passwd";
  const std::string groupPath = std::string(dir) + "/group";
  {
    std::ofstream passwdFile(passwdPath);
    passwdFile << std::ifstream("/etc/passwd").rdbuf();
    passwdFile << "dvrmanygroups:x:54322:54322::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream groupFile(groupPath);
    groupFile << std::ifstream("/etc/group").rdbuf();
    groupFile << "dvrmanygroups:x:54322:\n";
    for (int i = 0; i < 300; ++i)
      groupFile << "dvrg" << i << ":x:" << 55000 + i << ":dvrmanygroups\n";
  }

  Family family;
  family.parentUser = kUser;
  family.prepare = [&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Private first, so that nothing below reaches the real mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("private mounts: ") + std::strerror(errno);
    }
    if (mount(passwdPath.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount(groupPath.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind mount: ") + std::strerror(errno);
    }
    if (getpwuid(kUser) == nullptr) return "the user database does not show the test user";
    return "";
  };
  Outcome o = runUnderParent(family, dropAndReduce);
  std::remove(passwdPath.c_str());
  std::remove(groupPath.c_str());
  rmdir(dir);
  EXPECT_EQ(getpwuid(kUser), nullptr) << "the test user leaked into the real user database";
  SKIP_IF(o);
  EXPECT_EQ(o["drop"], "false");
  EXPECT_EQ(o.logs, std::vector<std::string>{"100 getgrouplist failed"});
}

}  // namespace
}  // namespace dvr
