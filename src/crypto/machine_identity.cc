#include "crypto/machine_identity.h"

#include <cerrno>
#include <cstdio>

#include "crypto/hex_constant.h"
#include "log/log.h"

namespace dvr {
namespace {

static_assert(hex::isLowerHex(DVR_FALLBACK_IDENTITY, 64),
              "DVR_FALLBACK_IDENTITY must be 64 lower-case hexadecimal digits");

constexpr size_t kReadChunk = 4096;

}  // namespace

const std::vector<std::string>& identityCommands() {
  static const std::vector<std::string> commands = {"sudo -n ./scripts/get_id.sh",
                                                    "./scripts/get_id.sh"};
  return commands;
}

std::string getCommandOutput(const std::string& command) {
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
  return id.find(DVR_FALLBACK_IDENTITY) != std::string::npos;
}

}  // namespace dvr
