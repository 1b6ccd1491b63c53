// When two codec parameters of a stream mean the same: what the camera and
// the MP4 export take for "no change".

#include "codec_config.h"

#include <gtest/gtest.h>

#include <string>

#include "frame.h"

namespace dvr::rec {
namespace {

// Takes ints so that values above 0x7f need no cast at the call, and appends them one by one so
// that zero bytes are kept, where a C string would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

const std::string kSc = Bytes({0, 0, 0, 1});
const std::string kSc3 = Bytes({0, 0, 1});
// H.264: an SPS and a PPS, and another SPS (another level).
const std::string kSps = Bytes({0x67, 0x42, 0xc0, 0x0d, 0xda, 0x05, 0x07, 0xec});
// Differs from kSps in the fourth byte alone (0x1f for 0x0d), so a comparison by type or length
// would miss the change.
const std::string kSps2 = Bytes({0x67, 0x42, 0xc0, 0x1f, 0xda, 0x05, 0x07, 0xec});
const std::string kPps = Bytes({0x68, 0xce, 0x3c, 0x80});
// Type 6 (0x06 & 0x1F), which the parameter set filter must drop.
const std::string kSei = Bytes({0x06, 0x05, 0x01, 0x80});
// H.265: VPS, SPS, PPS (types 32, 33, 34).
const std::string kVps5 = Bytes({0x40, 0x01, 0x0c, 0x01, 0xff});
const std::string kSps5 = Bytes({0x42, 0x01, 0x01, 0x01, 0x60});
const std::string kPps5 = Bytes({0x44, 0x01, 0xc1, 0x72});

// For H.264 and H.265 the rows vary order, repetition, start code length and foreign units, then
// the set itself. The AAC rows change one field at a time from 14 08, which reads as type 2, index
// 8 (16000 Hz), channel configuration 1 and three zero flags; 14 0c sets the first of those flags,
// the frame length.
TEST(CodecConfig, SameParametersAreTheSameSetNotTheSameBytes) {
  const std::string once = kSc + kSps + kSc + kPps;
  const struct {
    const char* name;
    uint16_t codec;
    std::string a, b;
    bool same;
  } cases[] = {
      {"h264 repeated in front of an IDR", kCodecH264, once, once + once, true},
      {"h264 other order, 3-byte start codes, trailing zeros", kCodecH264, once,
       kSc3 + kPps + Bytes({0, 0}) + kSc3 + kSps, true},
      {"h264 an SEI is no parameter", kCodecH264, once, kSc + kSei + once, true},
      {"h264 another SPS", kCodecH264, once, kSc + kSps2 + kSc + kPps, false},
      {"h264 an SPS more", kCodecH264, once, once + kSc + kSps2, false},
      {"h264 the PPS missing", kCodecH264, once, kSc + kSps, false},
      {"h264 no parameter sets at all", kCodecH264, kSc + kSei, kSc + kSei + kSc + kSei, false},
      {"h265 shuffled and repeated", kCodecH265, kSc + kVps5 + kSc + kSps5 + kSc + kPps5,
       kSc + kPps5 + kSc + kSps5 + kSc + kVps5 + kSc + kSps5, true},
      {"h265 no VPS", kCodecH265, kSc + kVps5 + kSc + kSps5 + kSc + kPps5, kSc + kSps5 + kSc + kPps5,
       false},
      // AAC-LC 16 kHz mono, then with the explicit "no SBR" extension.
      {"aac explicit no-SBR signal", kCodecAac, Bytes({0x14, 0x08}),
       Bytes({0x14, 0x08, 0x56, 0xe5, 0x00}), true},
      {"aac another rate", kCodecAac, Bytes({0x14, 0x08}), Bytes({0x13, 0x88}), false},
      {"aac stereo", kCodecAac, Bytes({0x14, 0x08}), Bytes({0x14, 0x10}), false},
      {"aac 960 samples a frame", kCodecAac, Bytes({0x14, 0x08}), Bytes({0x14, 0x0c}), false},
      // HE-AAC signalled after the config (SBR at 32 kHz), and hierarchically.
      {"aac SBR present", kCodecAac, Bytes({0x14, 0x08}), Bytes({0x14, 0x08, 0x56, 0xe5, 0xa8}),
       false},
      {"aac SBR both ways", kCodecAac, Bytes({0x14, 0x08, 0x56, 0xe5, 0xa8}),
       Bytes({0x2c, 0x0a, 0x88, 0x00}), true},
      {"aac cut short, other bytes", kCodecAac, Bytes({0x14}), Bytes({0x15}), false},
      {"pcm by bytes", kCodecPcmAlaw, "a", "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameCodecParams(c.codec, c.a, c.b), c.same);
    // Swapped, because the set comparison searches in one direction and must not depend on which
    // side has the extra unit.
    EXPECT_EQ(SameCodecParams(c.codec, c.b, c.a), c.same);
    // Holds even for the cut-short AAC config and the SEI-only buffer, through the byte comparison
    // that comes before parsing.
    EXPECT_TRUE(SameCodecParams(c.codec, c.a, c.a));
  }
}

TEST(CodecConfig, ReadsTheFieldsOfAnAudioSpecificConfig) {
  AacConfig c;
  // After the 16 bits of 14 08 come the sync word 0x2B7 (11 bits), type 5 (5 bits), the SBR flag 1
  // and index 5, which is 32000 Hz. The three bits left are too few for a PS signal.
  ASSERT_TRUE(ParseAacConfig(Bytes({0x14, 0x08, 0x56, 0xe5, 0xa8}), c));
  EXPECT_EQ(c.objectType, 2);
  EXPECT_EQ(c.rate, 16000u);
  EXPECT_EQ(c.channels, 1);
  EXPECT_TRUE(c.sbr);
  EXPECT_EQ(c.sbrRate, 32000u);
  // An explicit rate (index 15), two channels.
  ASSERT_TRUE(ParseAacConfig(Bytes({0x17, 0x80, 0x1f, 0x40, 0x10}), c));
  // 16000 is 0x003E80, spread over the 24 bits after the index, so it starts in the middle of the
  // second byte.
  EXPECT_EQ(c.rate, 16000u);
  EXPECT_EQ(c.channels, 2);
  // Each fails at another step: no object type; three bits left where the rate index needs four;
  // channel configuration 0; index 15 with seven bits left instead of 24.
  for (const std::string& bad : {std::string(), Bytes({0x14}), Bytes({0x10, 0x00}) /* no channels */,
                                 Bytes({0x17, 0x80})}) {
    EXPECT_FALSE(ParseAacConfig(bad, c));
  }
}

TEST(CodecConfig, DistinctParameterSetsKeepsEachOnceInOrder) {
  const std::string once = kSc + kSps + kSc + kPps;
  // The input mixes both start code lengths, has an SEI in the middle and repeats both sets; the
  // result has 4-byte start codes throughout and the first SPS and PPS.
  EXPECT_EQ(DistinctParameterSets(kCodecH264, kSc3 + kSps + kSc + kPps + kSc + kSei + once), once);
  const std::string aac = Bytes({0x14, 0x08});
  // AAC parameters have no start codes and must come back byte for byte.
  EXPECT_EQ(DistinctParameterSets(kCodecAac, aac), aac);
}

}  // namespace
}  // namespace dvr::rec
