// What codec parameters mean (see codec_config.h for the contract).

#include "codec_config.h"

#include <algorithm>
#include <vector>

#include "frame.h"

namespace dvr::rec {
namespace {

// The parameter set NAL units of an Annex B buffer, without start codes and
// trailing zero bytes, in order (duplicates kept).
std::vector<std::string_view> ParameterSetUnits(uint16_t codec, std::string_view b) {
  std::vector<std::string_view> units;
  // Trims and files one unit: zero bytes before the next start code are dropped first, so an empty
  // stretch, such as that before a leading start code, vanishes. The views kept point into `b` and
  // live no longer than its buffer.
  auto take = [&](size_t begin, size_t end) {
    while (end > begin && b[end - 1] == 0) --end;
    if (end <= begin) return;
    const std::string_view nal = b.substr(begin, end - begin);
    const auto first = static_cast<uint8_t>(nal[0]);
    bool params = false;
    if (codec == kCodecH264) {
      // The low five bits hold the type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS).
      const int type = first & 0x1F;
      params = type == 7 || type == 8;
    } else if (codec == kCodecH265) {
      // H.265 has a two-byte unit header with the type in bits 1 to 6 of the first byte: 0x40
      // gives 32 (VPS), 0x42 gives 33, 0x44 gives 34. A one-byte unit has no full header and is
      // dropped.
      const int type = (first >> 1) & 0x3F;
      params = nal.size() >= 2 && type >= 32 && type <= 34;
    }
    if (params) units.push_back(nal);
  };
  // Start codes are 00 00 01 (a fourth, leading zero byte is a trailing
  // zero of the unit before and is stripped with those).
  size_t begin = 0;
  // Written as i + 3 <= size, since size - 3 would wrap around for buffers under three bytes.
  for (size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // Ends the unit before this start code. In 00 00 00 01 67 the match is at i = 1, so take(0,
      // 1) strips the lone zero and adds nothing, and the next unit begins at 4.
      take(begin, i);
      begin = i + 3;
      i += 2;
    }
  }
  // The last unit has no start code after it. A buffer without start codes is taken here as a
  // single unit.
  take(begin, b.size());
  return units;
}

std::vector<std::string_view> Distinct(uint16_t codec, std::string_view params) {
  std::vector<std::string_view> units = ParameterSetUnits(codec, params);
  std::vector<std::string_view> out;
  for (std::string_view u : units) {
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
  return out;
}

class Bits {
 public:
  explicit Bits(std::string_view b) : b_(b) {}
  size_t left() const { return b_.size() * 8 - at_; }
  // The next `n` bits (n <= 32); false when fewer are left.
  bool get(int n, uint32_t& v) {
    // Checked before anything moves, so a failed read leaves both the position and `v` as they
    // were, and at_ never passes the end.
    if (static_cast<size_t>(n) > left()) return false;
    v = 0;
    for (int i = 0; i < n; ++i, ++at_) {
      // Most significant bit first: the first five bits of 0x14 (00010100) read as 2.
      v = (v << 1) | ((static_cast<uint8_t>(b_[at_ / 8]) >> (7 - at_ % 8)) & 1u);
    }
    return true;
  }

 private:
  std::string_view b_;
  size_t at_ = 0;
};

bool ObjectType(Bits& bits, int& type) {
  uint32_t v = 0;
  if (!bits.get(5, v)) return false;
  // 31 is an escape: six more bits follow, giving types 32 to 95.
  if (v == 31) {
    uint32_t ext = 0;
    if (!bits.get(6, ext)) return false;
    v = 32 + ext;
  }
  type = static_cast<int>(v);
  return true;
}

bool SamplingRate(Bits& bits, uint32_t& rate) {
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  uint32_t index = 0;
  if (!bits.get(4, index)) return false;
  // Index 15 means the rate itself follows in 24 bits. Indexes 13 and 14 have no entry in the
  // table and are refused, which also keeps the lookup inside its 13 entries.
  if (index == 15) return bits.get(24, rate);
  if (index >= 13) return false;
  rate = kRates[index];
  return true;
}

// Fields that are not kept are still read, because ParseAacConfig goes on from the bit where this
// stops: one skipped wrongly would shift epConfig and the extension after it.
bool GeneralAudio(Bits& bits, AacConfig& c) {
  uint32_t v = 0;
  if (!bits.get(1, v)) return false;
  c.frameLength = static_cast<int>(v);
  if (!bits.get(1, v)) return false;
  if (v != 0) {
    uint32_t delay = 0;
    if (!bits.get(14, delay)) return false;
    c.coreCoderDelay = static_cast<int>(delay);
  }
  if (!bits.get(1, v)) return false;
  c.extensionFlag = static_cast<int>(v);
  if (c.objectType == 6 || c.objectType == 20) {
    if (!bits.get(3, v)) return false;  // layerNr
  }
  if (c.extensionFlag != 0) {
    if (c.objectType == 22) {
      if (!bits.get(16, v)) return false;  // numOfSubFrame, layer_length
    }
    if (c.objectType == 17 || c.objectType == 19 || c.objectType == 20 || c.objectType == 23) {
      if (!bits.get(3, v)) return false;  // resilience flags
    }
    if (!bits.get(1, v)) return false;  // extensionFlag3
  }
  return true;
}

}  // namespace

bool ParseAacConfig(std::string_view config, AacConfig& out) {
  // Clears what an earlier call left in `out`. After a false return it may be partly filled and
  // must not be used.
  out = AacConfig{};
  Bits bits(config);
  uint32_t v = 0;
  if (!ObjectType(bits, out.objectType) || !SamplingRate(bits, out.rate) || !bits.get(4, v)) {
    return false;
  }
  out.channels = static_cast<int>(v);
  if (out.channels == 0) return false;  // a program config element: not read here
  bool explicitSbr = false;
  if (out.objectType == 5 || out.objectType == 29) {
    // Hierarchical signalling: SBR (and PS) over the core object type.
    explicitSbr = true;
    out.sbr = true;
    out.ps = out.objectType == 29;
    // The second ObjectType overwrites 5 or 29 with the core type, so `ps` has to be set before
    // it. 2c 0a 88 00 reads as type 5, 16000 Hz, one channel, SBR rate 32000, core type 2: the
    // same fields as 14 08 56 e5 a8 gives.
    if (!SamplingRate(bits, out.sbrRate) || !ObjectType(bits, out.objectType)) return false;
  }
  switch (out.objectType) {
    case 1: case 2: case 3: case 4: case 6: case 7:
    case 17: case 19: case 20: case 21: case 22: case 23:
      if (!GeneralAudio(bits, out)) return false;
      break;
    default:
      return false;
  }
  if (out.objectType >= 17) {
    if (!bits.get(2, v)) return false;  // epConfig
    if (v != 0) return false;           // error protection: not read here
  }
  // Backward compatible signalling after the config.
  if (!explicitSbr && bits.left() >= 16) {
    // The 16 bits asked for are this 11-bit sync word and a 5-bit object type. Other trailing bits
    // are ignored and the config still counts as read.
    if (!bits.get(11, v)) return false;
    if (v == 0x2B7) {
      int ext = 0;
      if (!ObjectType(bits, ext)) return false;
      if (ext == 5) {
        if (!bits.get(1, v)) return false;
        out.sbr = v != 0;
        if (out.sbr) {
          if (!SamplingRate(bits, out.sbrRate)) return false;
          // Room for the second sync word (11 bits) and the PS flag (1 bit); with fewer bits left,
          // PS stays false.
          if (bits.left() >= 12) {
            if (!bits.get(11, v)) return false;
            if (v == 0x548) {
              if (!bits.get(1, v)) return false;
              out.ps = v != 0;
            }
          }
        }
      }
    }
  }
  return true;
}

bool SameCodecParams(uint16_t codec, std::string_view a, std::string_view b) {
  // Comes first so that parameters that cannot be parsed still equal themselves.
  if (a == b) return true;
  if (codec == kCodecH264 || codec == kCodecH265) {
    const std::vector<std::string_view> x = Distinct(codec, a), y = Distinct(codec, b);
    // Neither list holds duplicates, so with equal sizes, finding each unit of `x` in `y` proves
    // the sets equal. Two differing buffers without parameter sets are not the same.
    if (x.empty() || x.size() != y.size()) return false;
    for (std::string_view u : x) {
      if (std::find(y.begin(), y.end(), u) == y.end()) return false;
    }
    return true;
  }
  if (codec == kCodecAac) {
    AacConfig x, y;
    if (!ParseAacConfig(a, x) || !ParseAacConfig(b, y)) return false;
    return x.objectType == y.objectType && x.rate == y.rate && x.channels == y.channels &&
           x.frameLength == y.frameLength && x.coreCoderDelay == y.coreCoderDelay &&
           x.extensionFlag == y.extensionFlag && x.sbr == y.sbr &&
           (!x.sbr || x.sbrRate == y.sbrRate) && x.ps == y.ps;
  }
  return false;
}

std::string DistinctParameterSets(uint16_t codec, std::string_view params) {
  if (codec != kCodecH264 && codec != kCodecH265) return std::string(params);
  std::string out;
  for (std::string_view u : Distinct(codec, params)) {
    // The length is given because the literal starts with NUL bytes.
    out.append("\0\0\0\1", 4);
    out.append(u);
  }
  // When no parameter set is found, the input is passed on unchanged rather than as an empty
  // string.
  return out.empty() ? std::string(params) : out;
}

}  // namespace dvr::rec
