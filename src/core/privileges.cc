#include "core/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "log/log.h"

namespace dvr {
namespace {

constexpr int kMaxGroups = 256;

// strerror is not safe once other threads run; this is.
std::string errorText(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

// Sets the calling thread's effective and permitted sets to `mask`
// (capabilities 0..31) and empties everything else. On failure errno is set.
bool setCapabilities(uint32_t mask) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = mask;
  data[0].permitted = mask;
  data[0].inheritable = 0;
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

uid_t parentUid() { return parentUid("/proc/" + std::to_string(getppid()) + "/status"); }

uid_t parentUid(const std::string& statusPath) {
  std::ifstream file(statusPath);
  std::string line;
  while (std::getline(file, line)) {
    unsigned int uid = 0;
    if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1) return uid;
  }
  return 0;
}

bool dropPrivileges() {
  // Keep the capability sets across the change of user id below. Without
  // this the change clears them and setting the group id fails.
  prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);

  const uid_t parent = parentUid();
  if (parent != getuid()) {
    errno = 0;
    const passwd* entry = getpwuid(parent);
    if (entry == nullptr) {
      logMessage(Critical, "getpwuid failed: {}", errorText(errno));
      return false;
    }
    // Copied: the entry lives in storage that later lookups may reuse.
    const std::string name = entry->pw_name;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;

    if (setuid(uid) != 0 || setgid(gid) != 0) {
      logMessage(Critical, "setuid/gid failed: {}", errorText(errno));
      return false;
    }
    gid_t groups[kMaxGroups];
    int count = kMaxGroups;
    if (getgrouplist(name.c_str(), gid, groups, &count) < 0) {
      logMessage(Critical, "getgrouplist failed");
      return false;
    }
    if (setgroups(static_cast<size_t>(count), groups) != 0) {
      logMessage(Critical, "setgroups failed: {}", errorText(errno));
      return false;
    }
  }

  if (parent != 0 && !setCapabilities(kStartupCapabilities)) {
    logMessage(Warning, "capset failed: {}", errorText(errno));
  }
  return true;
}

void reduceCapabilities() {
  if (getuid() == 0) return;
  if (!setCapabilities(kRunningCapabilities)) {
    logMessage(Warning, "capset failed: {}", errorText(errno));
  }
}

}  // namespace dvr
