// What the camera plugin parses of a network peer's media, and the version 2
// frame header the recorder reads back: the first byte picks the codec, the
// rest is at once a frame, an access unit, codec extradata and a URL text.
// Every view must stay inside the input, a parsed frame must rebuild to the
// same bytes, parameter sets must split back into parameter-set units,
// "the same parameters" must be reflexive and symmetric, the input cut into
// packets must come out of the access unit splitter whole (each unit opening
// with a start code), and masking must be idempotent.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access_unit.h"
#include "camera_config.h"
#include "codec_config.h"
#include "codec_params.h"
#include "frame.h"

namespace {

using namespace dvr;

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckFrame(std::string_view bytes) {
  rec::FrameHeader h;
  const bool header = rec::ParseFrame(bytes.data(), bytes.size(), h);
  rec::MediaFrame m;
  if (!rec::ParseMediaFrame(bytes.data(), bytes.size(), m)) return;
  if (!header || m.frame.version != rec::kMediaFrameVersion) std::abort();
  if (!Inside(m.params, bytes) || !Inside(m.data, bytes)) std::abort();
  if (rec::CodecKind(m.media.codec) != m.frame.kind) std::abort();
  const std::string again = rec::MakeMediaFrame(m.frame.stream, m.frame.sequence,
                                                m.frame.captureUs, m.media, m.params, m.data);
  // The same bytes, up to the checksum, which the input need not have right.
  if (again.size() != bytes.size() || again.compare(32, std::string::npos, bytes.substr(32)) != 0 ||
      again.compare(0, 28, bytes.substr(0, 28)) != 0) {
    std::abort();
  }
  if (!rec::FrameIntact(again.data(), again.size())) std::abort();
}

void CheckParameterSets(rec::Codec codec, const std::string& sets) {
  for (std::string_view nal : cam::SplitAnnexB(sets)) {
    const int t = cam::NalType(codec, nal);
    const bool ok = codec == rec::kCodecH264 ? (t == 7 || t == 8) : (t >= 32 && t <= 34);
    if (!ok) std::abort();
  }
}

// The input as packets of 1..64 bytes (the sizes from `seed`) through the
// splitter: what it hands out, then what it holds, is the input from some
// point on, unchanged.
void CheckAccessUnits(rec::Codec codec, std::string_view bytes, uint8_t seed) {
  cam::AccessUnitSplitter splitter(codec);
  std::string out;
  size_t at = 0;
  int64_t pts = 0;
  while (at < bytes.size()) {
    const size_t n = std::min<size_t>(bytes.size() - at, 1 + (seed + at) % 64);
    splitter.Push(bytes.substr(at, n), pts++, 0, [&](const cam::AccessUnitSplitter::Unit& u) {
      size_t codeLen = 0;
      if (cam::NextStartCode(u.data, 0, codeLen) != 0) std::abort();  // a unit opens with one
      out.append(u.data);
    });
    at += n;
  }
  if (out.size() + splitter.PendingSize() > bytes.size()) std::abort();
  const size_t from = bytes.size() - out.size() - splitter.PendingSize();
  if (bytes.substr(from, out.size()) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const rec::Codec codec = (data[0] & 1) != 0 ? rec::kCodecH265 : rec::kCodecH264;
  const std::string copy(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view bytes(copy);

  CheckFrame(bytes);

  for (std::string_view nal : cam::SplitAnnexB(bytes)) {
    if (nal.empty() || !Inside(nal, bytes)) std::abort();
    (void)cam::NalType(codec, nal);
  }
  (void)cam::IsKeyFrame(codec, bytes);
  CheckParameterSets(codec, cam::ParameterSets(codec, bytes));
  CheckAccessUnits(codec, bytes, data[0]);
  std::string why;
  const std::string fromExtra = cam::ParameterSetsFromExtradata(codec, bytes, &why);
  if (fromExtra.empty() == why.empty()) std::abort();
  for (std::string_view nal : cam::SplitAnnexB(fromExtra)) {
    if (nal.empty()) std::abort();
  }

  // The input's halves as two codec parameters of the video codec and of AAC.
  const std::string_view a = bytes.substr(0, bytes.size() / 2), b = bytes.substr(bytes.size() / 2);
  for (uint16_t c : {static_cast<uint16_t>(codec), static_cast<uint16_t>(rec::kCodecAac)}) {
    if (!rec::SameCodecParams(c, a, a) ||
        rec::SameCodecParams(c, a, b) != rec::SameCodecParams(c, b, a)) {
      std::abort();
    }
  }
  rec::AacConfig config;
  (void)rec::ParseAacConfig(bytes, config);
  (void)rec::DistinctParameterSets(codec, bytes);

  const std::string masked = cam::MaskCredentials(bytes);
  if (cam::MaskCredentials(masked) != masked) std::abort();
  return 0;
}
