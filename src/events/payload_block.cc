#include "events/payload_block.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace dvr {
namespace {

constexpr uint32_t kLiveCanary = 0x6b6c6276u;
constexpr uint32_t kGoneCanary = 0u;

// One allocation: this bookkeeping, then the payload. The last two fields are
// the 8-byte header just below the payload.
struct Block {
  std::atomic<uint32_t> canary;
  uint32_t reserved;
  union {
    BlockWaiter* waiter;  // set before the block is shared, read by the last release
    uint64_t align;
  };
  // Two bits per module slot, 16 slots per word: holder references.
  std::atomic<uint32_t> holders[16];
  uint32_t totalSize;
  std::atomic<uint32_t> refs;
};
static_assert(sizeof(Block) % 8 == 0, "the payload stays 8-byte aligned");
static_assert(offsetof(Block, refs) + 4 == sizeof(Block), "the header ends at the payload");
static_assert(offsetof(Block, totalSize) + 8 == sizeof(Block), "the header is 8 bytes");

Block* blockOf(void* payload) {
  return reinterpret_cast<Block*>(static_cast<char*>(payload) - sizeof(Block));
}

void freeBlock(Block* b) {
  BlockCounters& c = blockCounters();
  c.liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  c.liveBytes.fetch_sub(b->totalSize, std::memory_order_relaxed);
  if (BlockWaiter* w = b->waiter) {
    b->waiter = nullptr;
    w->blockGone(w);
  }
  b->canary.store(kGoneCanary, std::memory_order_relaxed);
  b->~Block();
  std::free(b);
}

void dropRef(Block* b) {
  // acq_rel: the thread that frees the block sees every other holder's use of it.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) freeBlock(b);
}

// Adds one to the slot's two-bit holder count; false when it is full (a
// fourth holder in one slot, which the plugin list rules out).
bool addHolder(Block* b, uint32_t slot) {
  std::atomic<uint32_t>& word = b->holders[(slot >> 4) & 15u];
  const unsigned shift = (slot & 15u) * 2u;
  uint32_t old = word.load(std::memory_order_relaxed);
  do {
    if (((old >> shift) & 3u) == 3u) return false;
  } while (!word.compare_exchange_weak(old, old + (1u << shift), std::memory_order_relaxed));
  return true;
}

// Takes one from the slot's holder count; false when it is 0.
bool takeHolder(Block* b, uint32_t slot) {
  std::atomic<uint32_t>& word = b->holders[(slot >> 4) & 15u];
  const unsigned shift = (slot & 15u) * 2u;
  uint32_t old = word.load(std::memory_order_relaxed);
  do {
    if (((old >> shift) & 3u) == 0u) return false;
  } while (!word.compare_exchange_weak(old, old - (1u << shift), std::memory_order_relaxed));
  return true;
}

}  // namespace

BlockCounters& blockCounters() {
  static BlockCounters counters;
  return counters;
}

void* allocateBlock(const void* data, uint32_t length) {
  const size_t total = size_t{length} + 8;
  if (total > UINT32_MAX) return nullptr;
  void* raw = std::malloc(sizeof(Block) + length);
  if (raw == nullptr) return nullptr;
  Block* b = new (raw) Block;
  b->canary.store(kLiveCanary, std::memory_order_relaxed);
  b->reserved = 0;
  b->waiter = nullptr;
  for (auto& w : b->holders) w.store(0, std::memory_order_relaxed);
  b->totalSize = static_cast<uint32_t>(total);
  b->refs.store(0, std::memory_order_relaxed);
  BlockCounters& c = blockCounters();
  c.liveBlocks.fetch_add(1, std::memory_order_relaxed);
  c.liveBytes.fetch_add(b->totalSize, std::memory_order_relaxed);
  void* payload = b + 1;
  if (length > 0) std::memcpy(payload, data, length);
  return payload;
}

void discardBlock(void* payload) {
  if (payload != nullptr) freeBlock(blockOf(payload));
}

void addRef(void* payload, uint32_t slot) {
  if (payload == nullptr) return;
  blockOf(payload)->refs.fetch_add(1, std::memory_order_relaxed);
  blockCounters().moduleRefs[slot & 0xFF].fetch_add(1, std::memory_order_relaxed);
}

void release(void* payload, uint32_t slot) {
  if (payload == nullptr) return;
  blockCounters().moduleRefs[slot & 0xFF].fetch_sub(1, std::memory_order_relaxed);
  dropRef(blockOf(payload));
}

void addHolderRef(void* payload, uint32_t slot) {
  if (payload == nullptr) return;
  addHolder(blockOf(payload), slot & 0xFF);
  addRef(payload, slot);
}

bool releaseHolderRef(void* payload, uint32_t slot) {
  if (payload == nullptr) return true;
  slot &= 0xFF;
  // A module that holds nothing is refused before its pointer is touched;
  // so is a pointer that cannot be a payload (payloads are 8-byte aligned).
  if (blockCounters().moduleRefs[slot].load(std::memory_order_relaxed) <= 0) return false;
  if ((reinterpret_cast<uintptr_t>(payload) & 7u) != 0) return false;
  Block* b = blockOf(payload);
  if (b->canary.load(std::memory_order_relaxed) != kLiveCanary) return false;
  if (!takeHolder(b, slot)) return false;
  release(payload, slot);
  return true;
}

void setBlockWaiter(void* payload, BlockWaiter* waiter) {
  if (payload != nullptr) blockOf(payload)->waiter = waiter;
}

}  // namespace dvr
