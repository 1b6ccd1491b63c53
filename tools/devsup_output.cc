#include "devsup_output.h"

namespace devsup {

std::string ColourStripper::filter(const char* data, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const char c = data[i];
    switch (state_) {
      case State::Text:
        if (c == '\x1b') {
          state_ = State::Escape;
        } else {
          out += c;
        }
        break;
      case State::Escape:
        if (c == '[') {
          state_ = State::Sequence;
        } else {  // not a control sequence: keep both bytes
          out += '\x1b';
          if (c == '\x1b') break;
          out += c;
          state_ = State::Text;
        }
        break;
      case State::Sequence:
        // Parameter and intermediate bytes go on; a final byte ends it.
        if (c >= 0x40 && c <= 0x7e) state_ = State::Text;
        break;
    }
  }
  return out;
}

}  // namespace devsup
