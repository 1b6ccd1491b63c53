#include "codec_params.h"

#include <cstring>

namespace dvr::cam {

// It looks for the 01 byte with memchr (rare in coded data) and then at the
// two bytes before it.
size_t NextStartCode(std::string_view b, size_t from, size_t& codeLen) {
  const char* data = b.data();
  size_t j = from + 2;
  while (j < b.size()) {
    const void* one = std::memchr(data + j, 1, b.size() - j);
    if (one == nullptr) break;
    j = static_cast<size_t>(static_cast<const char*>(one) - data);
    if (data[j - 1] == 0 && data[j - 2] == 0) {
      const size_t i = j - 2;
      codeLen = 3;
      if (i > from && data[i - 1] == 0) {
        codeLen = 4;
        return i - 1;
      }
      return i;
    }
    ++j;
  }
  return std::string_view::npos;
}

namespace {

const std::string_view kStartCode("\0\0\0\1", 4);

// Calls `f` with each NAL unit of `b` (as SplitAnnexB gives them) until it
// returns false.
template <typename F>
void ForEachNal(std::string_view b, F f) {
  size_t codeLen = 0;
  size_t at = NextStartCode(b, 0, codeLen);
  if (at != 0) {
    // Bytes before the first start code (all of them when there is none)
    // are a unit too, less their trailing zero bytes, as below: written out
    // with a start code, each unit splits back into itself.
    size_t last = at == std::string_view::npos ? b.size() : at;
    while (last > 0 && b[last - 1] == 0) --last;
    if (last > 0 && !f(b.substr(0, last))) return;
  }
  while (at != std::string_view::npos) {
    const size_t begin = at + codeLen;
    size_t nextLen = 0;
    const size_t next = NextStartCode(b, begin, nextLen);
    const size_t end = next == std::string_view::npos ? b.size() : next;
    // Trailing zero bytes belong to no unit.
    size_t last = end;
    while (last > begin && b[last - 1] == 0) --last;
    if (last > begin && !f(b.substr(begin, last - begin))) return;
    at = next;
    codeLen = nextLen;
  }
}

bool IsParameterSet(rec::Codec codec, int type) {
  if (codec == rec::kCodecH264) return type == 7 || type == 8;
  if (codec == rec::kCodecH265) return type >= 32 && type <= 34;
  return false;
}

uint32_t Read16(std::string_view b, size_t at) {
  return (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
}

}  // namespace

std::vector<std::string_view> SplitAnnexB(std::string_view b) {
  std::vector<std::string_view> units;
  ForEachNal(b, [&](std::string_view nal) {
    units.push_back(nal);
    return true;
  });
  return units;
}

int NalType(rec::Codec codec, std::string_view nal) {
  if (nal.empty()) return -1;
  const auto first = static_cast<uint8_t>(nal[0]);
  if (codec == rec::kCodecH264) return first & 0x1F;
  if (codec == rec::kCodecH265) return nal.size() < 2 ? -1 : (first >> 1) & 0x3F;
  return -1;
}

int FirstSliceType(rec::Codec codec, std::string_view accessUnit) {
  // Every slice of a picture has the type of its first one: the scan ends
  // there, after the few bytes of parameter sets and SEI before it.
  int type = -1;
  ForEachNal(accessUnit, [&](std::string_view nal) {
    const int t = NalType(codec, nal);
    if ((codec == rec::kCodecH264 && t >= 1 && t <= 5) ||
        (codec == rec::kCodecH265 && t >= 0 && t <= 31)) {
      type = t;
      return false;
    }
    return true;
  });
  return type;
}

bool IsKeyFrame(rec::Codec codec, std::string_view accessUnit) {
  const int t = FirstSliceType(codec, accessUnit);
  return codec == rec::kCodecH264 ? t == 5 : t >= 16 && t <= 21;
}

std::string ParameterSets(rec::Codec codec, std::string_view accessUnit) {
  std::string sets;
  ForEachNal(accessUnit, [&](std::string_view nal) {
    if (IsParameterSet(codec, NalType(codec, nal))) {
      sets += kStartCode;
      sets += nal;
    }
    return true;
  });
  return sets;
}

std::string ParameterSetsFromExtradata(rec::Codec codec, std::string_view x, std::string* why) {
  auto fail = [why](const char* text) {
    if (why != nullptr) *why = text;
    return std::string();
  };
  if (x.empty()) return fail("no codec parameters");
  if (x.size() >= 3 && x[0] == 0 && x[1] == 0 && (x[2] == 1 || (x[2] == 0 && x.size() >= 4))) {
    std::string sets = ParameterSets(codec, x);
    if (sets.empty()) return fail("no parameter sets in the codec parameters");
    return sets;
  }
  std::string sets;
  auto take = [&](size_t& at) {
    if (at + 2 > x.size()) return false;
    const uint32_t len = Read16(x, at);
    at += 2;
    if (len == 0 || len > x.size() - at) return false;
    sets += kStartCode;
    sets += x.substr(at, len);
    at += len;
    return true;
  };
  if (codec == rec::kCodecH264) {
    // avcC: version, profile, compat, level, lengthSize, numSps, SPS..., numPps, PPS...
    if (x.size() < 7 || x[0] != 1) return fail("malformed avcC record");
    size_t at = 5;
    const int sps = static_cast<uint8_t>(x[at++]) & 0x1F;
    for (int i = 0; i < sps; ++i) {
      if (!take(at)) return fail("avcC record cut short");
    }
    if (at >= x.size()) return fail("avcC record cut short");
    const int pps = static_cast<uint8_t>(x[at++]);
    for (int i = 0; i < pps; ++i) {
      if (!take(at)) return fail("avcC record cut short");
    }
  } else if (codec == rec::kCodecH265) {
    // hvcC: 22 bytes of header, numArrays, then arrays of (type, count, units).
    if (x.size() < 23 || x[0] != 1) return fail("malformed hvcC record");
    size_t at = 22;
    const int arrays = static_cast<uint8_t>(x[at++]);
    for (int a = 0; a < arrays; ++a) {
      if (at + 3 > x.size()) return fail("hvcC record cut short");
      at += 1;
      const uint32_t count = Read16(x, at);
      at += 2;
      for (uint32_t i = 0; i < count; ++i) {
        if (!take(at)) return fail("hvcC record cut short");
      }
    }
  } else {
    return fail("not a video codec");
  }
  if (sets.empty()) return fail("no parameter sets in the codec parameters");
  return sets;
}

}  // namespace dvr::cam
