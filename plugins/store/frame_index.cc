/*
 * Packs the index entries of consecutive stored records into a compact blob and unpacks them
 * again. RunEncoder::Add checks a record, writes class bits that name its kind, then writes how
 * far its capture time and length lie from predictions. The predictions and the Rice parameters
 * come from a RunCoderState that both sides build up from the records already coded; none of it is
 * stored in the blob. DecodeRun therefore has to call the same helpers in the same order as Add,
 * first predicting, then coding, then updating. A change to a constant, a rounding or an update
 * step on one side makes the other read different records from the same bits.
 */
#include "frame_index.h"

#include "frame.h"
#include "segment_file.h"

namespace dvr::rec {
namespace {

constexpr uint8_t kRunFormat = 1;
constexpr int kRiceLimit = 24;        // quotient from which a value is written whole
constexpr int64_t kMaxTimeUs = kMaxCaptureUs;

// Time contexts run from 1 to 3 by kind index and length contexts from 4 to 7 by length class,
// which fills the eight slots of riceSum and riceCount.
enum Context { kSeqContext = 0, kTimeContext = 1, kLengthContext = 4 };

// Small distances of either sign become small unsigned numbers, which Rice codes keep short: 0,
// -1, 1, -2 become 0, 1, 2, 3.
uint64_t Zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
// The low bit is the sign: 3 gives 1 ^ -1, which is -2.
int64_t Unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

int KindIndex(uint16_t kind) { return kind == kVideo ? 0 : kind == kAudio ? 1 : kind == kAlarm ? 2 : -1; }
constexpr uint16_t kKindOfIndex[3] = {kVideo, kAudio, kAlarm};

// Video key frames have a class of their own, so their sizes do not disturb the mean that predicts
// the other video frames.
int LengthClass(int kindIndex, uint8_t flags) {
  return kindIndex == 0 ? ((flags & kKeyFrame) != 0 ? 0 : 1) : kindIndex + 1;
}

// Before its first value a context uses a guess.
constexpr int kFirstParameter[8] = {0, 4, 4, 4, 14, 11, 7, 7};

// Finds the smallest k for which 2^k reaches the mean of the context. With a sum of 100 over 4
// values, 4 << 4 is 64 and too small, 4 << 5 is 128, so k is 5. RiceUpdate keeps the count below
// 32, so even the largest shift, 59, stays within 64 bits.
int RiceParameter(const RunCoderState& s, int context) {
  if (s.riceCount[context] == 0) return kFirstParameter[context];
  int k = 0;
  while (k < 60 && (static_cast<uint64_t>(s.riceCount[context]) << k) < s.riceSum[context]) ++k;
  return k;
}

// The mean of the values coded in a context; one outlier (a gap, a late
// frame) adds at most eight times the mean so far, so it does not spoil the
// records after it.
void RiceUpdate(RunCoderState& s, int context, uint64_t value) {
  if (s.riceCount[context] == 0) {
    // There is no mean yet to measure an outlier against, so the first value has a fixed ceiling.
    s.riceSum[context] = value < (uint64_t{1} << 40) ? value : uint64_t{1} << 40;
    s.riceCount[context] = 1;
    return;
  }
  // The + 1 lets a context whose mean is 0 grow again. With a sum of 100 over 4 values the cap is
  // 26 * 8 = 208, so a value of 5000 adds only 208.
  const uint64_t cap = (s.riceSum[context] / s.riceCount[context] + 1) * 8;
  s.riceSum[context] += value < cap ? value : cap;
  // Halving both keeps the mean but makes older values count less, so the parameter follows recent
  // records.
  if (++s.riceCount[context] >= 32) {
    s.riceSum[context] >>= 1;
    s.riceCount[context] >>= 1;
  }
}

// Adds one period to the grid and rounds to whole microseconds, 8 being half of 16. After a single
// record the period is still 0, so the prediction is that record's own time.
int64_t PredictTime(const RunCoderState& s, int kindIndex) {
  const RunCoderState::PerKind& k = s.kinds[kindIndex];
  if (k.seen == 0) return s.previousUs;
  return static_cast<int64_t>((k.grid16 + k.period16 + 8) >> 4);
}

// Audio gets the one-bit class once the run holds more audio than video.
bool AudioFirst(const RunCoderState& s) { return s.records[1] > s.records[0]; }

int64_t Clamp(int64_t v, int64_t limit) { return v > limit ? limit : v < -limit ? -limit : v; }

// The grid follows the steady spacing of a kind (jitter averages out); an
// outlier (a late frame, a gap) moves the grid to it, four in a row (a new
// rate) reset the period.
void UpdateTime(RunCoderState& s, int kindIndex, int64_t us) {
  RunCoderState::PerKind& k = s.kinds[kindIndex];
  const uint64_t at16 = static_cast<uint64_t>(us) << 4;
  if (k.seen == 0) {
    k.grid16 = at16;
    k.period16 = 0;
  } else if (k.seen == 1) {
    // Capture times may go backwards, so this can wrap; it is read back as a signed number below.
    k.period16 = (static_cast<uint64_t>(us) - static_cast<uint64_t>(k.lastUs)) << 4;
    k.grid16 = at16;
  } else {
    // This must come before the grid moves, since it needs the same prediction the record was
    // coded against.
    const int64_t err = static_cast<int64_t>(static_cast<uint64_t>(us) -
                                             static_cast<uint64_t>(PredictTime(s, kindIndex)));
    const int64_t period = static_cast<int64_t>(k.period16) / 16;
    // Half a period either way still counts as jitter: with a period of 33,333 µs, a frame up to
    // 16,666 µs early or late steers the grid, and one further off is an outlier.
    const int64_t room = (period < 0 ? -(period / 2) : period / 2);
    if (err <= room && err >= -room) {
      const int64_t e = Clamp(err, int64_t{1} << 40);
      // The error is in µs and the grid in 1/16 µs, so e * 4 is a quarter and e a 16th. An error
      // of 160 µs moves the grid 40 µs beyond the period and lengthens the period by 10 µs.
      k.grid16 += k.period16 + static_cast<uint64_t>(e * 4);  // a quarter of the error
      k.period16 += static_cast<uint64_t>(e);                  // a 16th
      k.outliers = 0;
    } else {
      // Until the fourth outlier the old period stays, so after a single gap the next prediction
      // is again one normal spacing on.
      if (++k.outliers >= 4) {
        k.period16 = (static_cast<uint64_t>(us) - static_cast<uint64_t>(k.lastUs)) << 4;
        k.outliers = 0;
      }
      k.grid16 = at16;
    }
  }
  // Set last, because the period calculations above need the time of the record before.
  k.lastUs = us;
  if (k.seen < 2) ++k.seen;
  s.previousUs = us;
}

int64_t PredictLength(const RunCoderState& s, int cls) {
  return s.lengthSeen[cls] ? static_cast<int64_t>((s.length16[cls] + 8) >> 4) : 0;
}

// Moves the mean a quarter of the way to the new length: from 6000, a length of 7000 gives 6250.
// The subtraction is signed, as lengths also shrink.
void UpdateLength(RunCoderState& s, int cls, uint32_t length) {
  const int64_t at16 = static_cast<int64_t>(length) << 4;
  if (!s.lengthSeen[cls]) {
    s.length16[cls] = static_cast<uint64_t>(at16);
    s.lengthSeen[cls] = true;
  } else {
    const int64_t mean = static_cast<int64_t>(s.length16[cls]);
    s.length16[cls] = static_cast<uint64_t>(mean + (at16 - mean) / 4);
  }
}

// The caller passes kKeyFrame for version 2 video whatever the frame is, because that flag varies
// from frame to frame and is coded with each record.
bool ValidKindState(int kindIndex, uint8_t version, uint16_t codec, uint8_t flags) {
  if (version == 1) return codec == 0 && flags == kKeyFrame;
  if (version != 2 || kindIndex == 2) return false;
  if (CodecKind(codec) != kKindOfIndex[kindIndex]) return false;
  return kindIndex == 0 || flags == kKeyFrame;
}

// Low seven bits first, with the high bit set while more follow: 300 becomes the bytes AC 02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

class BitReader {
 public:
  BitReader(std::string_view data, size_t at) : data_(data), byte_(at) {}
  bool Bit(int& out) {
    if (byte_ >= data_.size()) return false;
    out = (static_cast<uint8_t>(data_[byte_]) >> bit_) & 1;
    if (++bit_ == 8) {
      bit_ = 0;
      ++byte_;
    }
    return true;
  }
  bool Bits(int count, uint64_t& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      int b;
      if (!Bit(b)) return false;
      out |= static_cast<uint64_t>(b) << i;
    }
    return true;
  }
  // The inverse of PutRice. The parameter is taken before the update, from earlier values only, as
  // the encoder does.
  bool Rice(RunCoderState& s, int context, uint64_t& out, bool learn = true) {
    const int k = RiceParameter(s, context);
    int q = 0, b = 1;
    while (q < kRiceLimit) {
      if (!Bit(b)) return false;
      if (b == 0) break;
      ++q;
    }
    // After 24 ones no closing zero follows; the width comes next. Seven bits can hold up to 127,
    // so a width above 64 is refused before Bits would shift too far.
    if (q == kRiceLimit) {
      uint64_t width;
      if (!Bits(7, width) || width > 64 || !Bits(static_cast<int>(width), out)) return false;
    } else {
      uint64_t low;
      if (!Bits(k, low)) return false;
      // Shifting there and back shows whether high bits were lost: a quotient of 16 with k = 60
      // would become 0.
      if (k < 64 && (static_cast<uint64_t>(q) << k >> k) != static_cast<uint64_t>(q)) return false;
      out = (static_cast<uint64_t>(q) << k) | low;
    }
    if (learn) RiceUpdate(s, context, out);
    return true;
  }
  // Bytes started so far.
  size_t End() const { return byte_ + (bit_ != 0 ? 1 : 0); }

 private:
  std::string_view data_;
  size_t byte_;
  int bit_ = 0;
};

bool GetVarint(std::string_view data, size_t& at, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= data.size()) return false;
    const uint8_t b = static_cast<uint8_t>(data[at++]);
    // The tenth byte has room for one bit only, bit 63; a larger value is refused instead of being
    // cut off.
    if (shift == 63 && (b & 0x7E) != 0) return false;
    out |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

// A byte is opened only when there is a bit to put in it, so bits_ never ends in an unused byte.
// DecodeRun relies on this when it checks where the blob ends.
void RunEncoder::PutBits(uint64_t value, int bits) {
  for (int i = 0; i < bits; ++i) {
    if (used_ == 8) {
      bits_ += '\0';
      used_ = 0;
    }
    if ((value >> i) & 1) bits_.back() = static_cast<char>(bits_.back() | (1 << used_));
    ++used_;
  }
}

// With k = 5 the value 100 has the quotient 3 and the remainder 4, so it takes four bits for the
// quotient and five for the rest, nine in all.
void RunEncoder::PutRice(int context, uint64_t value, bool learn) {
  const int k = RiceParameter(state_, context);
  const uint64_t q = k >= 64 ? 0 : value >> k;
  if (q < static_cast<uint64_t>(kRiceLimit)) {
    PutBits((uint64_t{1} << q) - 1, static_cast<int>(q) + 1);  // q ones, a zero
    PutBits(value, k);
  } else {
    // Bounds the cost of a far outlier: 24 ones, 7 bits of width and at most 64 bits of value,
    // where plain Rice coding would write a one for each step of the quotient.
    PutBits((uint64_t{1} << kRiceLimit) - 1, kRiceLimit);
    int width = 0;
    while (width < 64 && (value >> width) != 0) ++width;
    PutBits(static_cast<uint64_t>(width), 7);
    PutBits(value, width);
  }
  if (learn) RiceUpdate(state_, context, value);
}

// All checks come before the first change of state, so a refused record leaves the run as it was
// and the next one can still be added.
bool RunEncoder::Add(const RunRecord& r) {
  const int ki = KindIndex(r.kind);
  if (ki < 0 || r.offset != end_ || r.length < kFrameHeaderSize || r.length > kMaxFrameSize ||
      r.captureUs < 0 || r.captureUs >= kMaxTimeUs || (r.flags & ~kKeyFrame) != 0 ||
      !ValidKindState(ki, r.version, r.codec,
                      ki == 0 && r.version == 2 ? uint8_t{kKeyFrame} : r.flags)) {
    return false;
  }
  if (count_ == 0) {
    firstUs_ = minUs_ = maxUs_ = r.captureUs;
    // Makes the prediction for the very first record exact, so its time is coded as 0; DecodeRun
    // sets the same value from the header.
    state_.previousUs = r.captureUs;
  }
  RunCoderState::PerKind& k = state_.kinds[ki];
  // With the header's number as the expected one, the first record of a kind needs no sequence
  // jump.
  if ((kinds_ & r.kind) == 0) {
    firstSequence_[ki] = r.sequence;  // in the header
    k.sequence = r.sequence;
  }
  const bool key = (r.flags & kKeyFrame) != 0;
  bool same = k.version == r.version && k.codec == r.codec;
  // Video is left out because its key flag has class bits of its own and does not force the long
  // form.
  if (ki != 0) same = same && k.flags == r.flags;
  const bool nextSequence = r.sequence == k.sequence;
  if (!same || !nextSequence) {
    PutBits(0xF, 4);  // 1111
    PutBits(static_cast<uint64_t>(ki), 2);
    PutBits(same ? 0 : 1, 1);
    PutBits(nextSequence ? 0 : 1, 1);
    if (!same) {
      PutBits(r.version == 2 ? 1 : 0, 1);
      PutBits(key ? 1 : 0, 1);
      PutBits(r.codec, 16);
      k.version = r.version;
      k.codec = r.codec;
      k.flags = r.flags;
    } else if (ki == 0) {
      PutBits(key ? 1 : 0, 1);
    }
    if (!nextSequence) {
      // The 32-bit difference wraps, so a restart is a short step back: 92 expected and 0 found
      // gives -92, coded as 183.
      PutRice(kSeqContext, Zigzag(static_cast<int32_t>(r.sequence - k.sequence)));
    }
  } else if (ki == 0 && key) {
    PutBits(0x3, 3);  // 110
  } else if (ki <= 1) {
    // 0 for the kind seen more often so far in the run, 10 for the other
    const bool first = (ki == 1) == AudioFirst(state_);
    // Bits go out from the low end, so 0x1 in two bits is read as 1, then 0.
    PutBits(first ? 0x0 : 0x1, first ? 1 : 2);
  } else {
    PutBits(0x7, 4);  // 1110
  }
  k.sequence = r.sequence + 1;
  // Counted only after the class bits are written, since AudioFirst must give the decoder the same
  // answer before it knows this record's kind.
  ++state_.records[ki];
  // The first of a kind or class tells nothing of the ones after it.
  PutRice(kTimeContext + ki,
          Zigzag(static_cast<int64_t>(static_cast<uint64_t>(r.captureUs) -
                                      static_cast<uint64_t>(PredictTime(state_, ki)))),
          k.seen > 1);
  // Must follow PutRice, which codes against the prediction from before this record.
  UpdateTime(state_, ki, r.captureUs);
  const int cls = LengthClass(ki, r.flags);
  PutRice(kLengthContext + cls, Zigzag(static_cast<int64_t>(r.length) - PredictLength(state_, cls)),
          state_.lengthSeen[cls]);
  UpdateLength(state_, cls, r.length);
  ++count_;
  // The only offset the next record may have; the blob stores no offsets, so a hole between
  // records could not be expressed.
  end_ += static_cast<int64_t>(kRecordHeaderSize) + r.length;
  if (r.captureUs < minUs_) minUs_ = r.captureUs;
  if (r.captureUs > maxUs_) maxUs_ = r.captureUs;
  kinds_ |= r.kind | (ki == 0 && key ? kRunHasKeyFrame : 0u);
  return true;
}

// Add does not look at this, so the caller asks before each record. Only bits_ is measured, and
// the 24 is an allowance on top of it: bits_ counts as full from 1876 bytes.
bool RunEncoder::Full() const {
  return count_ >= kMaxRunRecords || bits_.size() + 24 >= kMaxRunBytes;
}

// Changes nothing in the encoder, so records can still be added afterwards and a longer blob
// taken.
std::string RunEncoder::Blob() const {
  std::string out;
  out.reserve(bits_.size() + 16);
  out += static_cast<char>(kRunFormat);
  PutVarint(out, count_);
  PutVarint(out, static_cast<uint64_t>(firstUs_));
  // The mask drops kRunHasKeyFrame, which lies above the eight bits stored here.
  out += static_cast<char>(kinds_ & kAllKinds);
  for (int ki = 0; ki < 3; ++ki) {
    if ((kinds_ & kKindOfIndex[ki]) != 0) PutVarint(out, firstSequence_[ki]);
  }
  out += bits_;
  return out;
}

// On failure `out` is left empty, even when some records were already decoded; on success `error`
// is not touched.
bool DecodeRun(std::string_view blob, int64_t startOffset, std::vector<RunRecord>& out,
               std::string& error) {
  out.clear();
  const auto fail = [&](const std::string& why) {
    error = "damaged index run at offset " + std::to_string(startOffset) + ": " + why;
    out.clear();
    return false;
  };
  size_t at = 1;
  uint64_t count = 0, first = 0;
  if (blob.empty() || static_cast<uint8_t>(blob[0]) != kRunFormat) {
    return fail(blob.empty() ? "empty" : "unknown format " + std::to_string(static_cast<uint8_t>(blob[0])));
  }
  if (!GetVarint(blob, at, count) || !GetVarint(blob, at, first)) return fail("short header");
  RunCoderState s;
  if (at >= blob.size()) return fail("short header");
  const uint8_t present = static_cast<uint8_t>(blob[at++]);
  if ((present & ~kAllKinds) != 0 || present == 0) return fail("bad kinds");
  for (int ki = 0; ki < 3; ++ki) {
    uint64_t seq = 0;
    if ((present & kKindOfIndex[ki]) == 0) continue;
    if (!GetVarint(blob, at, seq) || seq > 0xFFFFFFFFu) return fail("bad first sequence");
    s.kinds[ki].sequence = static_cast<uint32_t>(seq);
  }
  // Every record takes at least 3 bits.
  if (count == 0 || count > (blob.size() - at) * 8 / 3) return fail("bad count " + std::to_string(count));
  // Compared while still unsigned, so a value too large for int64_t is caught before the cast.
  if (first >= static_cast<uint64_t>(kMaxTimeUs)) return fail("bad time");
  if (startOffset < 0) return fail("bad offset");
  s.previousUs = static_cast<int64_t>(first);
  BitReader in(blob, at);
  int64_t offset = startOffset;
  // The check on count above limits this allocation by the size of the blob: 100 bytes of records
  // allow at most 266 entries.
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    RunRecord r;
    r.offset = offset;
    int b = 0, ki = -1, ones = 0;
    // The loop ends at a zero or after the fourth one, which has no zero behind it.
    while (ones < 4) {
      if (!in.Bit(b)) return fail("short");
      if (b == 0) break;
      ++ones;
    }
    bool key = false;
    uint64_t v;
    if (ones == 0) {
      // Asked before the record is counted below, at the same point as in Add.
      ki = AudioFirst(s) ? 1 : 0;
    } else if (ones == 1) {
      ki = AudioFirst(s) ? 0 : 1;
    } else if (ones == 2) {
      ki = 0;
      key = true;
    } else if (ones == 3) {
      ki = 2;
    } else {
      uint64_t kind, change, jump;
      if (!in.Bits(2, kind) || !in.Bits(1, change) || !in.Bits(1, jump)) return fail("short");
      // Two bits can also hold 3, which would index past the three kinds.
      if (kind > 2) return fail("bad kind");
      ki = static_cast<int>(kind);
      RunCoderState::PerKind& k = s.kinds[ki];
      if (change != 0) {
        uint64_t v2, keyBit, codec;
        if (!in.Bits(1, v2) || !in.Bits(1, keyBit) || !in.Bits(16, codec)) return fail("short");
        const uint8_t version = v2 != 0 ? 2 : 1;
        const uint8_t flags = keyBit != 0 ? kKeyFrame : 0;
        if (!ValidKindState(ki, version, static_cast<uint16_t>(codec),
                            ki == 0 && version == 2 ? uint8_t{kKeyFrame} : flags)) {
          return fail("bad codec " + std::to_string(codec) + " for its kind");
        }
        k.version = version;
        k.codec = static_cast<uint16_t>(codec);
        k.flags = flags;
        key = keyBit != 0;
      } else if (ki == 0) {
        uint64_t keyBit;
        if (!in.Bits(1, keyBit)) return fail("short");
        key = keyBit != 0;
      }
      if (jump != 0) {
        if (!in.Rice(s, kSeqContext, v)) return fail("short");
        if (v > 0xFFFFFFFFu) return fail("bad sequence");
        k.sequence += static_cast<uint32_t>(Unzigzag(v));
      }
    }
    // Such a kind has had no first sequence number read for it.
    if ((present & kKindOfIndex[ki]) == 0) return fail("a kind the header does not list");
    RunCoderState::PerKind& k = s.kinds[ki];
    r.kind = kKindOfIndex[ki];
    r.version = k.version;
    r.codec = k.codec;
    if (ki == 0) {
      // Version 1 video is a key frame whichever class bits it came with.
      r.flags = k.version == 1 || key ? kKeyFrame : 0;
    } else {
      r.flags = k.flags;
    }
    r.sequence = k.sequence++;
    ++s.records[ki];
    if (!in.Rice(s, kTimeContext + ki, v, k.seen > 1)) return fail("short");
    // The sum wraps as unsigned, so a time below 0 turns into a huge one and the single comparison
    // below catches both ends.
    const uint64_t t = static_cast<uint64_t>(PredictTime(s, ki)) + static_cast<uint64_t>(Unzigzag(v));
    if (t >= static_cast<uint64_t>(kMaxTimeUs)) return fail("bad time");
    r.captureUs = static_cast<int64_t>(t);
    // The first time is in the blob twice, in the header and as a distance from it, and the two
    // must agree.
    if (i == 0 && t != first) return fail("first time does not match");
    UpdateTime(s, ki, r.captureUs);
    const int cls = LengthClass(ki, r.flags);
    if (!in.Rice(s, kLengthContext + cls, v, s.lengthSeen[cls])) return fail("short");
    const int64_t length = PredictLength(s, cls) + Unzigzag(v);
    if (length < static_cast<int64_t>(kFrameHeaderSize) || length > kMaxFrameSize) {
      return fail("bad length");
    }
    r.length = static_cast<uint32_t>(length);
    UpdateLength(s, cls, r.length);
    offset += static_cast<int64_t>(kRecordHeaderSize) + length;
    out.push_back(r);
  }
  // A partly read last byte counts as used, so this finds whole bytes left over.
  if (in.End() != blob.size()) return fail("bytes after the last record");
  return true;
}

}  // namespace dvr::rec
