// The production supervisor's command line.
//
// Thread safety: plain functions; main thread, at start.

#ifndef DVR_SUPERVISOR_SUPERVISOR_OPTIONS_H_
#define DVR_SUPERVISOR_SUPERVISOR_OPTIONS_H_

#include <string>

namespace dvr::supervisor {

struct Options {
  std::string core;        // the core's path
  std::string dir;         // its working folder; empty: the current one
  double graceS = 20;      // after a stop, before SIGKILL
  double hangS = 30;       // without an answer: hung
  double startS = 120;     // the same from the start to the first answer
  double abortS = 5;       // from SIGABRT of a hung core to SIGKILL; 0: SIGKILL at once
  bool heartbeat = true;   // ping the heartbeat plugin
  double timeScale = 1;    // tests: multiplies the restart waits
};

// Reads the command line into `o`, with the core beside this program by
// default, and checks that the core can be run and the folder is one.
// 0 = run, 1 = help printed, 2 = bad usage (said on standard error).
int parseOptions(int argc, char** argv, Options* o);

}  // namespace dvr::supervisor

#endif  // DVR_SUPERVISOR_SUPERVISOR_OPTIONS_H_
