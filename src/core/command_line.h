// The command line of the core: the supervisor socket's descriptor number as
// the only argument, or a help request.
// Thread safety: pure function.

#ifndef DVR_CORE_COMMAND_LINE_H_
#define DVR_CORE_COMMAND_LINE_H_

namespace dvr {

struct CommandLine {
  int ipcDescriptor = -1;  // -1: no supervisor channel
  bool help = false;
};

// Arguments after the program name, in order: the first one not starting
// with '-' is the descriptor (atoi rules) and ends the scan; "-h..." asks for
// help; other dash arguments are skipped.
CommandLine scanCommandLine(int argc, const char* const* argv);

}  // namespace dvr

#endif  // DVR_CORE_COMMAND_LINE_H_
