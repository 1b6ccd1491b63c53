#include "events/payload_block.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace dvr {
namespace {

struct BlockHeader {
  uint32_t totalSize;
  std::atomic<uint32_t> refs;
};
static_assert(sizeof(BlockHeader) == 8, "block header is 8 bytes");

BlockHeader* headerOf(void* payload) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(payload) - sizeof(BlockHeader));
}

struct Hook {
  std::atomic<BlockFreedHook> fn{nullptr};
  std::atomic<void*> context{nullptr};
};

Hook& freedHook() {
  static Hook hook;
  return hook;
}

void freeBlock(BlockHeader* h) {
  BlockCounters& c = blockCounters();
  c.liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  c.liveBytes.fetch_sub(h->totalSize, std::memory_order_relaxed);
  h->~BlockHeader();
  std::free(h);
}

}  // namespace

BlockCounters& blockCounters() {
  static BlockCounters counters;
  return counters;
}

void* allocateBlock(const void* data, uint32_t length) {
  const size_t total = size_t{length} + sizeof(BlockHeader);
  if (total > UINT32_MAX) return nullptr;
  void* raw = std::malloc(total);
  if (raw == nullptr) return nullptr;
  auto* h = new (raw) BlockHeader{static_cast<uint32_t>(total), {0}};
  BlockCounters& c = blockCounters();
  c.liveBlocks.fetch_add(1, std::memory_order_relaxed);
  c.liveBytes.fetch_add(h->totalSize, std::memory_order_relaxed);
  void* payload = h + 1;
  if (length > 0) std::memcpy(payload, data, length);
  return payload;
}

void discardBlock(void* payload) {
  if (payload != nullptr) freeBlock(headerOf(payload));
}

void addRef(void* payload, uint32_t slot) {
  if (payload == nullptr) return;
  headerOf(payload)->refs.fetch_add(1, std::memory_order_relaxed);
  blockCounters().moduleRefs[slot & 0xFF].fetch_add(1, std::memory_order_relaxed);
}

void release(void* payload, uint32_t slot) {
  if (payload == nullptr) return;
  blockCounters().moduleRefs[slot & 0xFF].fetch_sub(1, std::memory_order_relaxed);
  BlockHeader* h = headerOf(payload);
  // acq_rel: the thread that frees the block sees every other holder's use of it.
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  freeBlock(h);
  Hook& hook = freedHook();
  if (BlockFreedHook fn = hook.fn.load(std::memory_order_acquire)) {
    fn(hook.context.load(std::memory_order_relaxed), payload);
  }
}

void setBlockFreedHook(BlockFreedHook hook, void* context) {
  Hook& h = freedHook();
  h.context.store(context, std::memory_order_relaxed);
  h.fn.store(hook, std::memory_order_release);
}

}  // namespace dvr
