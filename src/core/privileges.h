// Process identity and Linux capabilities of the core.
//
// The core may be started with more privilege than the daemon that starts it.
// At start-up it takes on its parent's identity (user, primary group and
// supplementary groups) while keeping CAP_NET_ADMIN, CAP_NET_RAW and
// CAP_SYS_RAWIO for the plugins' network and device access; once every plugin
// is open it gives up CAP_SYS_RAWIO.
//
// Outcomes:
//   parent root (or unknown), core root: nothing changes, ever;
//   parent user X, core root: the core becomes X with X's groups, start-up
//     capabilities, running capabilities after the plugins are open;
//   parent X, core X: no identity change; both capability sets are requested
//     (they succeed only if the core holds those capabilities).
//
// Thread note: dropPrivileges() on the main thread before any other thread
// exists, so every later thread inherits the start-up set.
// reduceCapabilities() on the main thread; capabilities belong to threads, so
// it changes the main thread and the threads it starts afterwards only.

#ifndef DVR_CORE_PRIVILEGES_H_
#define DVR_CORE_PRIVILEGES_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dvr {

// Effective and permitted capabilities 0..31; all others and the inheritable
// set are empty.
constexpr uint32_t kStartupCapabilities = 0x23000;  // NET_ADMIN, NET_RAW, SYS_RAWIO
constexpr uint32_t kRunningCapabilities = 0x3000;   // NET_ADMIN, NET_RAW

// The parent process's real user id from "/proc/<ppid>/status"; 0 when the
// file cannot be read or has no "Uid:" line.
uid_t parentUid();
// The same from the given status file.
uid_t parentUid(const std::string& statusPath);

// Takes on the parent's identity and sets the start-up capabilities. Returns
// false, after a Critical message, when the identity cannot be taken on (the
// caller must then stop); a capability failure is only a Warning.
bool dropPrivileges();

// Sets the running capabilities unless the core's real user is root. A
// failure is logged as a Warning.
void reduceCapabilities();

}  // namespace dvr

#endif  // DVR_CORE_PRIVILEGES_H_
