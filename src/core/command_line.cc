/*
 * Walks the arguments after the program name until a descriptor or a help request stops it,
 * keeping defaults otherwise.
 */
#include "core/command_line.h"

#include <cstdlib>

namespace dvr {

CommandLine scanCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      cl.ipcDescriptor = std::atoi(arg);
      break;
    }
    if (arg[1] == 'h') {
      cl.help = true;
      break;
    }
  }
  return cl;
}

}  // namespace dvr
