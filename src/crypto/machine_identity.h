// The machine identity text: what the first identity script that prints
// anything writes to its standard output, unchanged (a trailing newline
// included), or else the built-in fallback identity. The machine key is
// derived from it, so it is never logged.
//
// Thread safety: getMachineIdentity and getCommandOutput run child processes
// through popen; call them from the main thread during start-up. The other
// functions: any thread.

#ifndef DVR_CRYPTO_MACHINE_IDENTITY_H_
#define DVR_CRYPTO_MACHINE_IDENTITY_H_

#include <string>
#include <vector>

namespace dvr {

// The identity scripts, tried in order; relative to the working directory.
const std::vector<std::string>& identityCommands();

// Runs `command` through the shell and returns its standard output; empty
// when it cannot be started or reading its output fails. Its exit status is
// not examined.
std::string getCommandOutput(const std::string& command);

// The output of the first of identityCommands() that prints anything, else
// fallbackIdentity(). A command starting with "sudo " is skipped, as if it
// printed nothing, when there is no sudo on the search path, so that a
// machine without sudo shows no shell error for it.
std::string getMachineIdentity();
// As getMachineIdentity, trying `commands` instead.
std::string getMachineIdentity(const std::vector<std::string>& commands);

// True when an executable `name` is in one of the folders of PATH (the
// shell's default path when PATH is not set).
bool programOnPath(const std::string& name);

// The built-in identity: 64 lower-case hex digits from the build settings,
// then one LF. The same on every machine whose scripts fail.
const std::string& fallbackIdentity();

// True when the 64 digits of the fallback identity occur anywhere in `id`.
bool isFallbackIdentity(const std::string& id);

}  // namespace dvr

#endif  // DVR_CRYPTO_MACHINE_IDENTITY_H_
