/*
 * Turns the command line into an Options in one left-to-right pass, then fills in and checks what
 * the pass left open. Values given on the command line overwrite the fields as they are met, so a
 * repeated option keeps its last value and fields not mentioned keep what the caller had in them.
 * The core and folder checks come after the loop, because they need the final paths and the help
 * text must work without a usable core.
 */
#include "supervisor_options.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace dvr::supervisor {
namespace {

constexpr char kName[] = "dvrcore-supervisor";

const char kUsage[] =
    "usage: dvrcore-supervisor [options]\n"
    "  --core PATH       the core (default: dvrcore beside this program's canonical path)\n"
    "  --dir DIR         the core's working folder (default: the current folder)\n"
    "  --grace-s N       after a stop, seconds the core has to end before it is killed\n"
    "                    (default: 20)\n"
    "  --hang-s N        seconds without an answer from the heartbeat plugin after which\n"
    "                    the core counts as hung and is killed and started again\n"
    "                    (default: 30)\n"
    "  --start-s N       the same limit from the core's start to its first answer, while\n"
    "                    its plugins load and open (default: 120)\n"
    "  --abort-s N       a hung core gets SIGABRT (its crash report and a core dump),\n"
    "                    then SIGKILL after this many seconds; 0: SIGKILL at once\n"
    "                    (default: 5)\n"
    "  --no-heartbeat    send no pings: no hang detection, ready as soon as started\n"
    "  --time-scale F    for tests: multiply the restart waits (1 .. 30 s) and the run\n"
    "                    that counts as healthy (60 s) by F (default: 1)\n"
    "  -h, --help        this text\n"
    "SIGTERM and SIGINT stop the core (stop packet, SIGKILL after --grace-s) and end\n"
    "the supervisor with status 0. Status 2: bad usage or no usable core or folder.\n";

// Resolves links first, so a link to the supervisor still finds the core in the real program's
// folder: /opt/dvr/dvrcore-supervisor gives /opt/dvr/ plus `name`. If that fails, the bare name is
// returned, which access() looks up in the current folder.
std::string besideSelf(const char* name) {
  char self[PATH_MAX];
  if (realpath("/proc/self/exe", self) == nullptr) return name;
  std::string path(self);
  return path.substr(0, path.rfind('/') + 1) + name;
}

bool parseSeconds(const char* text, double min, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // The whole text must be a number: "5s" leaves `end` at the "s" and fails. Writing !(v >= min)
  // instead of v < min also rejects NaN, and the upper bound rejects infinity. On failure `*out`
  // is untouched.
  if (*text == '\0' || *end != '\0' || !(v >= min) || v > 1e6) return false;
  *out = v;
  return true;
}

}  // namespace

int parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    if (a == "--no-heartbeat") {
      o->heartbeat = false;
      continue;
    }
    // Every option from here on takes a value, so a misspelt flag in last place ends up here too.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: unknown option or missing value: %s\n%s", kName, a.c_str(), kUsage);
      return 2;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--core") {
      o->core = v;
    } else if (a == "--dir") {
      o->dir = v;
    } else if (a == "--grace-s") {
      ok = parseSeconds(v, 0, &o->graceS);
    } else if (a == "--hang-s") {
      // Zero is refused here, unlike for --grace-s and --abort-s, where it means no delay.
      ok = parseSeconds(v, 0.1, &o->hangS);
    } else if (a == "--start-s") {
      ok = parseSeconds(v, 0.1, &o->startS);
    } else if (a == "--abort-s") {
      ok = parseSeconds(v, 0, &o->abortS);
    } else if (a == "--time-scale") {
      ok = parseSeconds(v, 0.001, &o->timeScale);
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n%s", kName, a.c_str(), kUsage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad value for %s: %s\n", kName, a.c_str(), v);
      return 2;
    }
  }
  if (o->core.empty()) o->core = besideSelf("dvrcore");
  if (access(o->core.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: cannot run the core %s: %s\n", kName, o->core.c_str(),
                 std::strerror(errno));
    return 2;
  }
  struct stat st {};
  // st_mode is read only once stat() has succeeded; an empty folder skips the check.
  if (!o->dir.empty() && (stat(o->dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    std::fprintf(stderr, "%s: --dir %s is not a folder\n", kName, o->dir.c_str());
    return 2;
  }
  return 0;
}

}  // namespace dvr::supervisor
