// Where the console is built without FFmpeg's libavformat: no live video
// (every frame is left out, so viewers get no init).

#include "live_mux.h"

namespace admin {

std::string VideoCodecString(uint16_t, std::string_view) { return {}; }

LiveMuxer::~LiveMuxer() = default;

void LiveMuxer::assume(uint16_t, std::string, std::string, uint32_t, uint8_t) {}

void LiveMuxer::add(const dvr::rec::MediaFrame&, std::vector<LivePiece>&) {
  ++skipped_;
  error_ = "this console is built without libavformat: no live video";
}

}  // namespace admin
