// Document files in the working directory, replaced atomically: a new
// content is written to NAME.pending with synchronous writes and then
// renamed over NAME, so a crash never leaves a half-written NAME. The reader
// finishes a replacement that was completely written but not yet renamed,
// and removes one that was cut off.
//
// Every failure is a std::runtime_error whose text names the file and the
// system error ("Failed to open core.xml.pending - No space left on device").
// Nothing here logs.
//
// Thread safety: not thread-safe for the same NAME; callers serialise
// (the core reads at start-up and writes under the event queue mutex).

#ifndef DVR_CONFIG_FILE_STORE_H_
#define DVR_CONFIG_FILE_STORE_H_

#include <string>
#include <string_view>

namespace dvr {

// The whole content of a file; an empty file gives an empty string.
std::string readWholeFile(const std::string& name);

// Writes bytes to NAME.pending (mode 0644 before the creation mask) and
// renames it to NAME. After a failure NAME keeps its previous content.
void writeFileAtomic(const std::string& name, std::string_view bytes);

// writeFileAtomic for a text that starts with "<?xml"; any other text is
// refused with "Failed - not xml content" and nothing is written.
void writeXmlFile(const std::string& name, std::string_view text);

// The text of a well-formed document stored under NAME: a well-formed
// NAME.pending wins and is renamed to NAME; otherwise NAME is read and
// checked, and NAME.pending is removed.
std::string readXmlFile(const std::string& name);

}  // namespace dvr

#endif  // DVR_CONFIG_FILE_STORE_H_
