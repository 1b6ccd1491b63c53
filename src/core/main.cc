// Process entry: the command line, the canonical executable path, and the
// run of the one DvrCore. Exit status 0 (help, or a run that shut down),
// 1 (no canonical executable path), 2 (initialisation failed).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/dvr_core.h"
#include "core/command_line.h"
#include "core/crash_report.h"
#include "ipc/ipc_channel.h"

int main(int argc, char** argv) {
  const dvr::CommandLine cl = dvr::scanCommandLine(argc, argv);
  // Before anything can start a process (the identity script runs first):
  // the supervisor channel is the core's alone.
  dvr::closeSocketOnExec(cl.ipcDescriptor);
  if (cl.help) {
    std::fprintf(stderr, "core version %s\nUsage: %s <pipe>\n", DVR_CORE_VERSION,
                 argc > 0 ? argv[0] : "dvrcore");
    return 0;
  }

  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) {
    std::fputs("failed to find canonical path", stderr);
    return 1;
  }

  // Readers of the console (a terminal, a pipe, a file) see each line as it
  // is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A console or supervisor that went away must not kill the core: writes to
  // them fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // A fatal signal names the plugin that was running before the process dies.
  dvr::installCrashReport();

  auto* core = new dvr::DvrCore(exe.string());
  dvr::g_core = core;
  dvr::setLogTarget(core);
  if (!core->Init(cl.ipcDescriptor)) {
    std::fputs("failed to initialize core\n", stderr);
    return 2;
  }
  core->Run();
  delete core;
  return 0;
}
