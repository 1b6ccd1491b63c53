// How long each plugin takes to take an event: per plugin, the count of
// deliveries, their total time and a histogram of fixed buckets, kept by the
// dispatcher as it times each delivery anyway (a few comparisons and three
// additions per delivery, no lock, no allocation).
//
// Plugins read the figures by asking: a config record from a plugin whose
// payload is exactly kDeliveryTimesRequest gets, on the dispatcher's next
// turn, a config record from the core (to every plugin, like the status
// document) with the figures:
//
//   <?xml?><Nvrx><Dispatch Number="3" Queued="12" Taken="98765"
//     BoundsNs="10000 25000 ... 1000000000"><Delivery Plugin="48" Name="admin"
//     Count="5432" SumNs="123456789" Buckets="10 20 ... 0"/>...</Dispatch></Nvrx>
//
// Number counts the documents; Queued is the records waiting for the
// dispatcher when it was written; Taken the records it took since it
// started. One Delivery per loaded plugin that took part in a delivery, in
// plugin list order: Plugin its plugin id (0 for one without an address of
// its own), Buckets the deliveries per bucket (not cumulative), one more
// than BoundsNs: bucket i holds times up to BoundsNs[i], the last one the
// rest. Readers of the status document tell the two apart by the root's
// first child (Modules there, Dispatch here).
//
// Thread safety: the dispatcher thread only.

#ifndef DVR_CORE_DELIVERY_TIMES_H_
#define DVR_CORE_DELIVERY_TIMES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dvrcore/plugin_api.h"

namespace dvr {

inline constexpr char kDeliveryTimesRequest[] = "<?xml?><Nvrx><Dispatch Request=\"1\"/></Nvrx>";

class DeliveryTimes {
 public:
  static constexpr std::array<int64_t, 11> kBoundsNs = {
      10'000,     25'000,     50'000,      100'000,     250'000,      500'000,
      1'000'000,  2'500'000,  10'000'000,  100'000'000, 1'000'000'000};

  // One per plugin of the list, in its order (before the first add()).
  void resize(size_t plugins) { plugins_.assign(plugins, {}); }
  // A delivery to plugin `index` of the list took `ns`.
  void add(size_t index, int64_t ns) {
    if (index >= plugins_.size()) return;
    PerPlugin& p = plugins_[index];
    size_t b = 0;
    while (b < kBoundsNs.size() && ns > kBoundsNs[b]) ++b;
    ++p.buckets[b];
    ++p.count;
    p.sumNs += ns > 0 ? static_cast<uint64_t>(ns) : 0;
  }
  void taken() { ++taken_; }

  struct Named {
    uint32_t pluginId;
    std::string name;
  };
  // The document (see above); `plugins` names the plugins of the list.
  std::string document(uint32_t queued, const std::vector<Named>& plugins);

  // Whether `e` asks for the document.
  static bool isRequest(const lm::core::EventParms& e);

 private:
  struct PerPlugin {
    uint64_t count = 0;
    uint64_t sumNs = 0;
    std::array<uint64_t, kBoundsNs.size() + 1> buckets{};
  };
  std::vector<PerPlugin> plugins_;
  uint64_t taken_ = 0;
  uint64_t number_ = 0;
};

}  // namespace dvr

#endif  // DVR_CORE_DELIVERY_TIMES_H_
