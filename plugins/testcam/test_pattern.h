// The test camera's pictures: a moving test pattern (colour bars sliding
// sideways and a square crossing the picture) with a caption burned in, for
// example "S1 12:00:01.040", encoded as a baseline JPEG with TurboJPEG.
//
// Thread safety: a TestPattern belongs to one thread.

#ifndef DVR_RECORDER_TEST_PATTERN_H_
#define DVR_RECORDER_TEST_PATTERN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace dvr::rec {

class TestPattern {
 public:
  // `width` and `height` at least 16 and even; quality 1..100.
  TestPattern(int width, int height, int quality);
  ~TestPattern();
  TestPattern(const TestPattern&) = delete;
  TestPattern& operator=(const TestPattern&) = delete;

  bool ok() const { return handle_ != nullptr; }
  // Frame number `frame` with `caption` (digits, ':', '.', '-', 'S' and
  // spaces), as JPEG bytes into `out`. False with `error` set when encoding
  // fails.
  bool Encode(uint64_t frame, const std::string& caption, std::string& out, std::string& error);

 private:
  void Render(uint64_t frame, const std::string& caption);

  const int width_, height_, quality_;
  void* handle_ = nullptr;  // tjhandle
  std::vector<uint8_t> rgb_;
  std::vector<uint8_t> jpeg_;
};

}  // namespace dvr::rec

#endif  // DVR_RECORDER_TEST_PATTERN_H_
