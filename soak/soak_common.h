// What the soak plugins share: the payload layout they post and check, the
// settings file the soak program writes for them, the summary file each one
// leaves behind, and a small random generator.
//
// A soak payload is a 16-byte head {kMagic, sender address, sequence number,
// length} followed by pattern bytes: byte i (i >= 16) is (i + sequence) & 0xFF.
// Any reordering, truncation or overwrite of a payload shows in checkPayload.
//
// Thread safety: plain functions and value types; a Rng per thread.

#ifndef DVR_SOAK_SOAK_COMMON_H_
#define DVR_SOAK_SOAK_COMMON_H_

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace soak {

constexpr uint32_t kMagic = 0x4B414F53u;  // "SOAK"
constexpr uint32_t kHeadSize = 16;
constexpr uint32_t kMinPayload = 64;
constexpr uint32_t kMaxPayload = 65536;

// Plugin ids of the soak plugins (LogPI is 0x08).
constexpr uint32_t kProducerIds[] = {0x51, 0x52, 0x53};
constexpr uint32_t kConsumerIds[] = {0x54, 0x55};
constexpr uint32_t kRequesterId = 0x56;
constexpr uint32_t kProviderIds[] = {0x57, 0x58};
constexpr uint32_t kEchoId = 0x59;

// Supervisor packet types: packets to be echoed and checked, and the pings
// that find out when the core is ready.
constexpr uint32_t kEchoType = 0x501;
constexpr uint32_t kPingType = 0x502;

// Files in the core's working folder.
constexpr char kSettingsFile[] = "soak.cfg";
constexpr char kSummaryPrefix[] = "soak-";  // + plugin name + ".txt"
// Made by the soak program once it has read the idle core's memory: the
// load starts then.
constexpr char kGoFile[] = "soak.go";

// Waits until the soak program lets the load start. `wait(limit)` sleeps up
// to `limit` and returns whether the plugin is closing; false then.
template <typename WaitForClose>
bool waitForGo(WaitForClose wait) {
  struct stat st;
  while (::stat(kGoFile, &st) != 0) {
    if (wait(std::chrono::milliseconds(20))) return false;
  }
  return true;
}

// xorshift64*: cheap, good enough to mix sizes and choices.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
  }
  // Uniform in [lo, hi].
  uint32_t range(uint32_t lo, uint32_t hi) {
    return lo + static_cast<uint32_t>(next() % (uint64_t{hi} - lo + 1));
  }
  // Spread evenly over the powers of two between lo and hi, so that small
  // and large sizes are equally common.
  uint32_t logSize(uint32_t lo, uint32_t hi) {
    const double a = std::log2(static_cast<double>(lo));
    const double b = std::log2(static_cast<double>(hi));
    const double x = a + (b - a) * static_cast<double>(next() >> 11) / 9007199254740992.0;
    const uint32_t n = static_cast<uint32_t>(std::exp2(x));
    return n < lo ? lo : (n > hi ? hi : n);
  }

 private:
  uint64_t s_;
};

struct Head {
  uint32_t magic;
  uint32_t sender;
  uint32_t sequence;
  uint32_t length;
};

// The repeating byte pattern, 256 bytes longer than the largest payload so
// that a payload's tail is one memcmp against it.
inline const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(kMaxPayload + 256);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i);
    return v;
  }();
  return p;
}

// Fills `out` (length >= kHeadSize) as a payload of `sender`, number `sequence`.
inline void fillPayload(std::vector<uint8_t>& out, uint32_t length, uint32_t sender,
                        uint32_t sequence) {
  out.resize(length);
  const Head h{kMagic, sender, sequence, length};
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + kHeadSize, pattern().data() + ((kHeadSize + sequence) & 0xFFu),
              length - kHeadSize);
}

// The head of a soak payload, when `data` is one whose every byte is intact.
inline bool checkPayload(const void* data, uint32_t length, Head* head) {
  if (data == nullptr || length < kHeadSize) return false;
  std::memcpy(head, data, sizeof *head);
  if (head->magic != kMagic || head->length != length) return false;
  return std::memcmp(static_cast<const uint8_t*>(data) + kHeadSize,
                     pattern().data() + ((kHeadSize + head->sequence) & 0xFFu),
                     length - kHeadSize) == 0;
}

// "key value" lines.
using Settings = std::map<std::string, std::string>;

inline Settings readSettings(const std::string& path) {
  Settings s;
  std::ifstream in(path);
  std::string key, value;
  while (in >> key >> value) s[key] = value;
  return s;
}

inline uint64_t setting(const Settings& s, const std::string& key, uint64_t fallback) {
  const auto it = s.find(key);
  return it == s.end() ? fallback : std::strtoull(it->second.c_str(), nullptr, 10);
}

// Writes the summary of plugin `name`: one "key value" line per counter.
inline void writeSummary(const std::string& name,
                         const std::vector<std::pair<std::string, uint64_t>>& counters) {
  std::ostringstream text;
  for (const auto& c : counters) text << c.first << ' ' << c.second << '\n';
  const std::string path = std::string(kSummaryPrefix) + name + ".txt";
  std::ofstream out(path, std::ios::trunc);
  out << text.str();
}

}  // namespace soak

#endif  // DVR_SOAK_SOAK_COMMON_H_
