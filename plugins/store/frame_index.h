// The packed frame index of the recorder's store: the records of one run (up
// to kMaxRunRecords consecutive records of one segment file, each starting
// where the one before it ends) in one blob, a few bits per record instead of
// one SQLite row each.
//
// Blob, format 1:
//
//   u8      format, 1
//   varint  count of records (at least 1)
//   varint  capture time of the first record, µs since 1970
//   u8      kinds present (bit 0 video, 1 audio, 2 alarm), then for each
//           of them a varint: the sequence number of its first record
//   bits    count records, each (bits written from the low end of each byte):
//     class   0 video, not a key frame, 10 audio (the other way round
//             while the run so far holds more audio than video records);
//             110 video key frame;
//             1110 alarm: each with the version and codec of its kind's
//             record before and the next sequence number of its kind
//             1111 any other record: kind (2 bits: 0 video, 1 audio,
//             2 alarm), a new state (1 bit), a sequence (1 bit), then with a
//             new state version 2 (1 bit), key frame (1 bit) and codec (16
//             bits), with a sequence zigzag(sequence - next one), Rice
//     time    zigzag(capture time - prediction), Rice; the prediction of a
//             kind's first record is the record before it, later ones
//             follow the kind's steady spacing (a phase-locked grid in
//             1/16 µs that a few outliers do not move)
//     length  zigzag(body length - smoothed length of the same class: video
//             key frames, other video, audio, alarm), Rice
//
// Every kind starts as version 1, codec 0. Rice codes adapt their parameter
// per context (sequence; time per kind; length per class) to the mean of the
// values coded so far (a fixed guess before the first; the first two of a
// kind's time and the first of a class's length do not count, nor more than eight
// times the mean of one value); a quotient of 24 or more is written as 24 ones, the
// value's bit width (7 bits) and its bits. The offset of each record follows
// from the run's start offset and the lengths before it (record header +
// body), so a run never spans damaged bytes.
//
// A blob read from disk is outside input: DecodeRun checks every field and
// returns an error for a short, long or inconsistent blob; it never reads out
// of bounds and ends after at most a few steps per byte of the blob.
//
// Thread safety: a RunEncoder belongs to one thread; DecodeRun is pure.

#ifndef DVR_STORE_FRAME_INDEX_H_
#define DVR_STORE_FRAME_INDEX_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::rec {

// Records of a run, and bytes of its blob, before the store starts the next.
constexpr uint32_t kMaxRunRecords = 4096;
constexpr size_t kMaxRunBytes = 1900;
// Bit of a run's kinds mask: it holds a video key frame.
constexpr uint32_t kRunHasKeyFrame = 0x100;

// One record as the index knows it.
struct RunRecord {
  int64_t offset = 0;   // of the record header in the segment file
  uint32_t length = 0;  // of the body
  uint16_t kind = 0;    // frame.h Kind: video, audio or alarm
  uint16_t codec = 0;   // frame.h Codec, 0 for version 1 frames
  uint8_t version = 1;  // of the frame, 1 or 2
  uint8_t flags = 0;    // kKeyFrame or 0
  uint32_t sequence = 0;
  int64_t captureUs = 0;

  bool operator==(const RunRecord& o) const {
    return offset == o.offset && length == o.length && kind == o.kind && codec == o.codec &&
           version == o.version && flags == o.flags && sequence == o.sequence &&
           captureUs == o.captureUs;
  }
};

// What the coder remembers between records of a run (encoder and decoder
// alike). Grid and period arithmetic wraps (unsigned) the same way on both
// sides; the decoder checks what comes out.
struct RunCoderState {
  struct PerKind {
    uint8_t version = 1;
    uint16_t codec = 0;
    uint8_t flags = 1;        // kKeyFrame: of the last audio or alarm record
    uint32_t sequence = 0;    // the next one expected
    uint64_t grid16 = 0;      // where the last record was expected, 1/16 µs
    uint64_t period16 = 0;    // steady spacing, 1/16 µs
    int64_t lastUs = 0;
    uint32_t seen = 0;        // records so far, counted to 2
    int outliers = 0;         // in a row
  };
  PerKind kinds[3];          // video, audio, alarm
  uint64_t length16[4] = {};  // smoothed length of video key, other video, audio, alarm
  bool lengthSeen[4] = {};
  uint64_t riceSum[8] = {};    // per context: sequence, time per kind, length per class
  uint32_t riceCount[8] = {};
  int64_t previousUs = 0;  // of the record before, any kind
  uint32_t records[3] = {};  // per kind so far
};

class RunEncoder {
 public:
  explicit RunEncoder(int64_t startOffset) : start_(startOffset), end_(startOffset) {}

  // Appends `r`, which must start at EndOffset(), with a known kind, a
  // length within frame.h's limits, a capture time of at least 0, version 1
  // (codec 0, a key frame) or 2 (a codec of the kind). False (nothing added)
  // for anything else.
  bool Add(const RunRecord& r);

  int64_t StartOffset() const { return start_; }
  int64_t EndOffset() const { return end_; }
  uint32_t Count() const { return count_; }
  int64_t FirstUs() const { return minUs_; }  // earliest capture time
  int64_t LastUs() const { return maxUs_; }   // latest capture time
  // Kind values present, with kRunHasKeyFrame for a video key frame.
  uint32_t Kinds() const { return kinds_; }
  // Full at kMaxRunRecords records or about kMaxRunBytes bytes.
  bool Full() const;
  // The blob of the records added so far.
  std::string Blob() const;

 private:
  void PutBits(uint64_t value, int bits);
  void PutRice(int context, uint64_t value, bool learn = true);

  int64_t start_, end_;
  uint32_t count_ = 0;
  int64_t firstUs_ = 0, minUs_ = 0, maxUs_ = 0;
  uint32_t kinds_ = 0;
  std::string bits_;
  int used_ = 8;  // bits used in the last byte of bits_
  uint32_t firstSequence_[3] = {};
  RunCoderState state_;
};

// The records of `blob`, a run that starts at `startOffset`. False with a
// reason in `error` when the blob is not a well-formed run.
bool DecodeRun(std::string_view blob, int64_t startOffset, std::vector<RunRecord>& out,
               std::string& error);

}  // namespace dvr::rec

#endif  // DVR_STORE_FRAME_INDEX_H_
