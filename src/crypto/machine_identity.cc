/*
 * Obtains the identity text by running the scripts one after another and keeping the first
 * non-empty output, with a built-in text as the last resort. getMachineIdentity passes over sudo
 * commands when programOnPath finds no sudo, and hands the others to getCommandOutput, which
 * reports failure and silence alike as an empty string. Emptiness is therefore the signal that
 * moves the search on to the next command.
 */
#include "crypto/machine_identity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "crypto/hex_constant.h"
#include "log/log.h"

namespace dvr {
namespace {

static_assert(hex::isLowerHex(DVR_FALLBACK_IDENTITY, 64),
              "DVR_FALLBACK_IDENTITY must be 64 lower-case hexadecimal digits");

constexpr size_t kReadChunk = 4096;

// The shell's search path when PATH is not set.
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A command that runs its script through sudo needs sudo on the search path;
// without it the shell would only print "sudo: not found" on the console.
bool runsWhereSudoIsMissing(const std::string& command) {
  // The trailing space limits the match to the word sudo itself, so a command such as "sudoedit x"
  // is not skipped.
  constexpr std::string_view kSudo = "sudo ";
  return command.compare(0, kSudo.size(), kSudo) == 0 && !programOnPath("sudo");
}

}  // namespace

bool programOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : kDefaultPath;
  size_t start = 0;
  for (;;) {
    // For the last entry find gives npos, which min turns into the end of the text; a path ending
    // in a colon still yields one empty entry.
    const size_t end = std::min(path.find(':', start), path.size());
    std::string dir(path.substr(start, end - start));
    // An empty entry in a search path means the current directory.
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == path.size()) return false;
    start = end + 1;
  }
}

const std::vector<std::string>& identityCommands() {
  static const std::vector<std::string> commands = {"sudo -n ./scripts/get_id.sh",
                                                    "./scripts/get_id.sh"};
  return commands;
}

std::string getCommandOutput(const std::string& command) {
  // The e flag keeps other child processes from inheriting the pipe.
  FILE* stream = ::popen(command.c_str(), "re");
  if (stream == nullptr) return {};

  std::string output;
  for (;;) {
    const size_t old_size = output.size();
    output.resize(old_size + kReadChunk);
    const size_t got = std::fread(&output[old_size], 1, kReadChunk, stream);
    output.resize(old_size + got);
    if (got == kReadChunk) continue;
    if (std::ferror(stream)) {
      if (errno == EINTR) {
        std::clearerr(stream);
        continue;
      }
      // Part of an identity would lead to another key, so a failed read drops what came before it.
      output.clear();
    }
    break;  // end of file, or a read error
  }
  ::pclose(stream);
  return output;
}

std::string getMachineIdentity() { return getMachineIdentity(identityCommands()); }

std::string getMachineIdentity(const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    if (runsWhereSudoIsMissing(command)) {
      logMessage(Debug, "No sudo on the search path; skipping \"{}\"", command);
      continue;
    }
    std::string output = getCommandOutput(command);
    if (!output.empty()) {
      logMessage(Debug, "Machine identity from \"{}\"", command);
      return output;
    }
  }
  logMessage(Debug, "No identity script answered; using the built-in machine identity");
  return fallbackIdentity();
}

const std::string& fallbackIdentity() {
  static const std::string identity = std::string(DVR_FALLBACK_IDENTITY) + "\n";
  return identity;
}

bool isFallbackIdentity(const std::string& id) {
  // The line feed is left out of the search, so a trimmed copy matches too.
  return id.find(DVR_FALLBACK_IDENTITY) != std::string::npos;
}

}  // namespace dvr
