// The core's console output as devsup passes it on. The core always writes
// colour codes; devsup leaves them in on a terminal and takes them out when
// its own output is a file or a pipe, so that logs and test output read as
// plain text.
//
// Thread safety: a ColourStripper is used by one thread.

#ifndef DVR_TOOLS_DEVSUP_OUTPUT_H_
#define DVR_TOOLS_DEVSUP_OUTPUT_H_

#include <cstddef>
#include <string>

namespace devsup {

// Removes ANSI control sequences (ESC '[' ... final byte) from a byte stream
// that arrives in pieces; a sequence may be split between pieces.
class ColourStripper {
 public:
  // The bytes of `data` outside control sequences.
  std::string filter(const char* data, size_t length);

 private:
  enum class State { Text, Escape, Sequence };
  State state_ = State::Text;
};

}  // namespace devsup

#endif  // DVR_TOOLS_DEVSUP_OUTPUT_H_
