// The dispatcher: takes queued records in order on the main thread and offers
// each to the plugins whose subscriptions match, in plugin list order.

#include <malloc.h>

#include <chrono>
#include <type_traits>

#include "core/dvr_core.h"
#include "events/payload_block.h"
#include "events/routing.h"

namespace dvr {

using namespace lm::core;

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static_assert(std::is_same_v<std::chrono::steady_clock::duration, std::chrono::nanoseconds>,
              "steady clock ticks are nanoseconds");

}  // namespace

void DvrCore::dispatch() {
  DispatchStats stats;
  StatusReporter reporter(
      *this, [this](uint32_t id) { return pluginNameOf(id); },
      [](uint32_t id) { return blockCounters().moduleRefs(id); },
      [] { return blockCounters().liveBlocks(); },
      [] { return blockCounters().liveBytes(); }, statusPeriodNs_);
  reporter.start(steadyNs());

  deliveryTimes_.resize(plugins_.plugins().size());
  std::vector<EventParms> batch;
  batch.reserve(256);
  size_t next = 0;
  // Each delivery is timed from its own start. Within a batch the end of one
  // delivery doubles as the start of the next (only the dispatcher's own
  // bookkeeping lies between them); a new batch, which may follow a wait or
  // the idle work, starts from a fresh clock read.
  auto now = std::chrono::steady_clock::now();
  bool busy = false;  // events taken since the last idle second
  dispatching_.store(true);
  for (;;) {
    if (next == batch.size()) {
      batch.clear();
      next = 0;
      bool waited = false;
      const EventQueue::Take took = queue_.takeAll(batch, stop_, std::chrono::seconds(1), &waited);
      if (took == EventQueue::Take::Stopped) {
        dispatching_.store(false);
        trimBlockPool();
        return;
      }
      if (took == EventQueue::Take::Idle) {
        // A second without events: hand the recycled blocks back, and after a
        // busy spell the heap memory that the payloads of the spell left free
        // (the I/O thread's HeapTrim does the same under load, when the heap
        // outgrows the payloads held).
        trimBlockPool();
        if (busy) malloc_trim(0);
        busy = false;
        ++stats.idleSeconds;
        stats.inQueue = 0;
        reporter.maybeReport(stats, steadyNs());
        continue;
      }
      now = std::chrono::steady_clock::now();
      busy = true;
    }
    const EventParms record = batch[next++];
    stats.inQueue = static_cast<uint32_t>(batch.size() - next);
    ++stats.events;
    deliveryTimes_.taken();
    // A report posts its record and then counts as bookkeeping: the next
    // delivery starts after it.
    if (reporter.maybeReport(stats, now.time_since_epoch().count())) {
      now = std::chrono::steady_clock::now();
    }
    if ((record.type & ~TypeModifier) == ConfigType) {
      if (DeliveryTimes::isRequest(record)) {
        postDeliveryTimes(static_cast<uint32_t>(batch.size() - next));
      } else {
        onConfigDelta(record);
      }
      now = std::chrono::steady_clock::now();
    }
    const auto end = deliver(record, stats, now);
    // A record nobody took leaves no end time; the next one reads the clock.
    now = end != now ? end : std::chrono::steady_clock::now();
    releaseQueueRef(record.data);
  }
}

// Each delivery is timed from the end of the previous one (or from `t0`), so
// one clock read per recipient serves both ends. Returns the end of the last
// delivery (`t0` when there was none).
std::chrono::steady_clock::time_point DvrCore::deliver(const EventParms& record,
                                                       DispatchStats& stats,
                                                       std::chrono::steady_clock::time_point t0) {
  const PluginHost::PluginList& plugins = plugins_.plugins();
  for (size_t index = 0; index < plugins.size(); ++index) {
    const auto& plugin = plugins[index];
    if (!wantsEvent(plugin->moduleAddress(), plugin->info(), record)) continue;
    const uint32_t slot = plugin->pluginId();
    addHolderRef(record.data, slot);
    watchdog_.begin(t0.time_since_epoch().count(), slot, record.type);
    // Plugins are unloaded on this thread, so no guard is needed here.
    if (!plugin->DeliverEventOnUnloadingThread(record)) releaseHolderRef(record.data, slot);
    const auto t1 = std::chrono::steady_clock::now();
    watchdog_.end(t1.time_since_epoch().count());
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    t0 = t1;
    if (deliveryTimesKept_) deliveryTimes_.add(index, ns);
    if (record.type == LogType) {
      if ((record.flags & LiveFlag) != 0) stats.logDeliveryUs += static_cast<uint64_t>(ns / 1000);
    } else if (ns > 5'000'000 && logThreshold(0) <= Debug) {
      logMessage(Debug, "{} took {}ms for {} event from {} [{:L}]", plugin->shortName(),
                 ns / 1'000'000, TypeName(record.type), sourceName(record.source),
                 record.dataLen);
    }
  }
  return t0;
}

void DvrCore::postDeliveryTimes(uint32_t leftInBatch) {
  std::vector<DeliveryTimes::Named> names;
  for (const auto& p : plugins_.plugins()) names.push_back({p->pluginId(), p->shortName()});
  postXml(ConfigType, deliveryTimes_.document(leftInBatch + static_cast<uint32_t>(queue_.size()), names));
}

std::string DvrCore::sourceName(uint32_t source) const {
  if (source == CoreAddress || PluginIdOf(source) == 0) return "Core";
  return pluginNameOf(PluginIdOf(source));
}

std::string DvrCore::pluginNameOf(uint32_t pluginId) const {
  if (pluginId == 0) return "Core";
  for (const auto& p : plugins_.plugins()) {
    if (p->moduleAddress() != CoreAddress && p->pluginId() == pluginId) return p->shortName();
  }
  return "unknown";
}

}  // namespace dvr
