#include "events/payload_block.h"

#include "events/brief_mutex.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DVR_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define DVR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define DVR_POISON(p, n) ((void)(p), (void)(n))
#define DVR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace dvr {
namespace {

constexpr uint32_t kLiveCanary = 0x6b6c6276u;
constexpr uint32_t kGoneCanary = 0u;

// Size classes of pooled blocks by payload room: 64 bytes, then four steps
// per power of two (2^c, 1.25, 1.5 and 1.75 times it), so that a payload
// never gets more than a quarter more room than it needs, up to
// kLargestPooledPayload. kUnpooled marks a block of exact size.
constexpr uint32_t kSmallestRoomLog = 6;
constexpr uint32_t kClasses = (18 - kSmallestRoomLog) * 4 + 1;
static_assert(kLargestPooledPayload == 1u << 18, "the last class holds the largest pooled payload");
constexpr uint32_t kUnpooled = 0xFF;

// One allocation: this bookkeeping, then the payload. The last two fields are
// the 8-byte header just below the payload.
struct Block {
  std::atomic<uint32_t> canary;
  uint32_t sizeClass;  // of the payload room, or kUnpooled
  union {
    BlockWaiter* waiter;  // set before the block is shared, read by the last release
    Block* nextPooled;    // while the block is in the pool
    uint64_t align;
  };
  union {
    Block* nextChain;  // in the pool, on the first block of a chain: the next chain
    uint64_t align2;
  };
  // Two bits per module slot, 16 slots per word: holder references.
  std::atomic<uint32_t> holders[16];
  uint32_t totalSize;  // in the pool, on the first block of a chain: the chain's length
  std::atomic<uint32_t> refs;
};
static_assert(sizeof(Block) % 8 == 0, "the payload stays 8-byte aligned");
static_assert(offsetof(Block, refs) + 4 == sizeof(Block), "the header ends at the payload");
static_assert(offsetof(Block, totalSize) + 8 == sizeof(Block), "the header is 8 bytes");

Block* blockOf(void* payload) {
  return reinterpret_cast<Block*>(static_cast<char*>(payload) - sizeof(Block));
}

size_t roomOf(uint32_t sizeClass) {
  const uint32_t log = kSmallestRoomLog + sizeClass / 4;
  return (size_t{1} << log) + (sizeClass % 4) * (size_t{1} << (log - 2));
}

uint32_t sizeClassFor(uint32_t length) {
  if (length > kLargestPooledPayload) return kUnpooled;
  if (length <= (1u << kSmallestRoomLog)) return 0;
  const uint32_t log = 31u - static_cast<uint32_t>(__builtin_clz(length - 1));  // 2^log < length
  const uint32_t step = 1u << (log - 2);
  const uint32_t quarter = (length - (1u << log) + step - 1) / step;      // 1..4
  return (log - kSmallestRoomLog) * 4 + quarter;
}

// Freed blocks by size class: shelves shared by all threads, and for small
// payloads a cache per thread in front of them, so that a thread that frees
// many blocks (the dispatcher) and one that allocates many (a poster) meet
// at a shelf's mutex once per batch instead of once per block.
//
// Bounds: the shelves hold at most kPoolBytes; each thread's cache at most
// 2 * kBatch blocks of a class and kLocalBytes after each release (a batch
// taken from a shelf may add one block more). trim() empties the shelves
// and the calling thread's cache; a thread's cache goes to the shelves when
// the thread ends. A block moves between threads only through a shelf's
// mutex, which orders the last user's accesses before the next owner's.
constexpr uint32_t kLocalClasses = (12 - kSmallestRoomLog) * 4 + 1;  // payload room up to 4 KiB
constexpr size_t kLocalBytes = 32 * 1024;
constexpr uint32_t kBatch = 16;

size_t bytesOf(uint32_t sizeClass) { return sizeof(Block) + roomOf(sizeClass); }

void freeChain(Block* b) {
  while (b != nullptr) {
    Block* next = b->nextPooled;
    DVR_UNPOISON(b + 1, roomOf(b->sizeClass));
    b->~Block();
    std::free(b);
    b = next;
  }
}

// The shelves hold chains of blocks of one class (a block of a class without
// a thread cache is a chain of one).
class BlockPool {
 public:
  // A chain of blocks of the class and its length, or null.
  Block* take(uint32_t sizeClass, uint32_t* count) {
    Shelf& s = shelves_[sizeClass];
    Block* chain;
    {
      std::lock_guard<std::mutex> hold(s.mu);
      chain = s.chains;
      if (chain == nullptr) return nullptr;
      s.chains = chain->nextChain;
    }
    *count = chain->totalSize;
    bytes_.fetch_sub(*count * bytesOf(sizeClass), std::memory_order_relaxed);
    return chain;
  }

  // Keeps a chain of `count` blocks of the class; false when full.
  bool put(uint32_t sizeClass, Block* chain, uint32_t count) {
    if (!reserve(count * bytesOf(sizeClass))) return false;
    chain->totalSize = count;
    Shelf& s = shelves_[sizeClass];
    std::lock_guard<std::mutex> hold(s.mu);
    chain->nextChain = s.chains;
    s.chains = chain;
    return true;
  }

  void trim() {
    for (Shelf& s : shelves_) {
      Block* chains;
      {
        std::lock_guard<std::mutex> hold(s.mu);
        chains = s.chains;
        s.chains = nullptr;
      }
      while (chains != nullptr) {
        Block* next = chains->nextChain;
        bytes_.fetch_sub(chains->totalSize * bytesOf(chains->sizeClass), std::memory_order_relaxed);
        freeChain(chains);
        chains = next;
      }
    }
  }

  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  bool reserve(size_t n) {
    if (bytes_.fetch_add(n, std::memory_order_relaxed) + n <= kPoolBytes) return true;
    bytes_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }

  struct alignas(64) Shelf {
    BriefMutex mu;
    Block* chains = nullptr;  // guarded by mu
  };
  Shelf shelves_[kClasses];
  alignas(64) std::atomic<size_t> bytes_{0};  // on the shelves
};

BlockPool& pool() {
  // Never destroyed: blocks may be freed by threads that outlive static
  // destruction; the memory it holds at exit goes with the process.
  static BlockPool* const p = new BlockPool;
  return *p;
}

// A thread's cache of small blocks: chains by class, linked through
// nextPooled, newest first.
struct LocalCache {
  Block* top[kLocalClasses] = {};
  uint32_t count[kLocalClasses] = {};
  size_t bytes = 0;

  ~LocalCache() { drain(false); }

  Block* take(uint32_t sizeClass) {
    if (top[sizeClass] == nullptr) {
      uint32_t n = 0;
      top[sizeClass] = pool().take(sizeClass, &n);
      count[sizeClass] = n;
      bytes += n * bytesOf(sizeClass);
    }
    Block* b = top[sizeClass];
    if (b == nullptr) return nullptr;
    top[sizeClass] = b->nextPooled;
    --count[sizeClass];
    bytes -= bytesOf(sizeClass);
    return b;
  }

  void put(Block* b) {
    const uint32_t c = b->sizeClass;
    b->nextPooled = top[c];
    top[c] = b;
    ++count[c];
    bytes += bytesOf(c);
    if (count[c] >= 2 * kBatch) spill(c, kBatch);
    // Over the byte bound: down to half of it, largest classes first.
    for (uint32_t k = kLocalClasses; bytes > kLocalBytes && k-- > 0;) {
      while (bytes > kLocalBytes / 2 && top[k] != nullptr) spill(k, kBatch);
    }
  }

  // Hands up to `most` of the newest blocks of a class to the shelves (or
  // frees them when the shelves are full).
  void spill(uint32_t c, uint32_t most) {
    Block* chain = top[c];
    if (chain == nullptr) return;
    uint32_t n = 1;
    Block* last = chain;
    while (n < most && last->nextPooled != nullptr) {
      last = last->nextPooled;
      ++n;
    }
    top[c] = last->nextPooled;
    last->nextPooled = nullptr;
    count[c] -= n;
    bytes -= n * bytesOf(c);
    if (!pool().put(c, chain, n)) freeChain(chain);
  }

  // Frees (or hands to the shelves) every cached block.
  void drain(bool release) {
    for (uint32_t c = 0; c < kLocalClasses; ++c) {
      if (release) {
        freeChain(top[c]);
        top[c] = nullptr;
        bytes -= count[c] * bytesOf(c);
        count[c] = 0;
      } else {
        while (top[c] != nullptr) spill(c, kBatch);
      }
    }
  }
};

thread_local LocalCache t_cache;
// Set on threads that keep no cache of their own (see bypassBlockCache()).
thread_local bool t_bypass = false;

// One block of a chain taken from a shelf by a thread without a cache; the
// rest of the chain goes back.
Block* takeOneShared(uint32_t sizeClass) {
  uint32_t n = 0;
  Block* b = pool().take(sizeClass, &n);
  if (b != nullptr && n > 1 && !pool().put(sizeClass, b->nextPooled, n - 1)) freeChain(b->nextPooled);
  return b;
}

Block* takePooled(uint32_t sizeClass) {
  Block* b = sizeClass < kLocalClasses && !t_bypass ? t_cache.take(sizeClass)
                                                    : takeOneShared(sizeClass);
  if (b != nullptr) DVR_UNPOISON(b + 1, roomOf(sizeClass));
  return b;
}

// Keeps a freed block for reuse; false when it must be freed.
bool putPooled(Block* b) {
  if (b->sizeClass == kUnpooled) return false;
  DVR_POISON(b + 1, roomOf(b->sizeClass));
  if (b->sizeClass < kLocalClasses && !t_bypass) {
    t_cache.put(b);
    return true;
  }
  b->nextPooled = nullptr;
  if (pool().put(b->sizeClass, b, 1)) return true;
  DVR_UNPOISON(b + 1, roomOf(b->sizeClass));
  return false;
}

void freeBlock(Block* b) {
  BlockCounters& c = blockCounters();
  c.gone.fetch_add((uint64_t{1} << 32) + b->totalSize, std::memory_order_relaxed);
  if (BlockWaiter* w = b->waiter) {
    b->waiter = nullptr;
    w->blockGone(w);
  }
  b->canary.store(kGoneCanary, std::memory_order_relaxed);
  if (putPooled(b)) return;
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

BlockCounters g_blockCounters;  // constexpr constructors: initialised before any code runs

void* allocateBlock(const void* data, uint32_t length) {
  const size_t total = size_t{length} + 8;
  if (total > UINT32_MAX) return nullptr;
  const uint32_t sizeClass = sizeClassFor(length);
  Block* b = sizeClass != kUnpooled ? takePooled(sizeClass) : nullptr;
  if (b == nullptr) {
    void* raw = std::malloc(sizeof(Block) + (sizeClass != kUnpooled ? roomOf(sizeClass) : length));
    if (raw == nullptr) return nullptr;
    b = new (raw) Block;
  }
  b->canary.store(kLiveCanary, std::memory_order_relaxed);
  b->sizeClass = sizeClass;
  b->waiter = nullptr;
  for (auto& w : b->holders) w.store(0, std::memory_order_relaxed);
  b->totalSize = static_cast<uint32_t>(total);
  b->refs.store(0, std::memory_order_relaxed);
  BlockCounters& c = blockCounters();
  c.made.fetch_add((uint64_t{1} << 32) + b->totalSize, std::memory_order_relaxed);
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
  blockCounters().slotRefs[slot & 0xFF].fetch_add(1, std::memory_order_relaxed);
}

void release(void* payload, uint32_t slot) {
  if (payload == nullptr) return;
  blockCounters().slotRefs[slot & 0xFF].fetch_sub(1, std::memory_order_relaxed);
  dropRef(blockOf(payload));
}

void addQueueRef(void* payload) {
  if (payload == nullptr) return;
  blockOf(payload)->refs.fetch_add(1, std::memory_order_relaxed);
  blockCounters().queueRefsTaken.fetch_add(1, std::memory_order_relaxed);
}

void releaseQueueRef(void* payload) {
  if (payload == nullptr) return;
  blockCounters().queueRefsGiven.fetch_add(1, std::memory_order_relaxed);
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
  if (blockCounters().slotRefs[slot].load(std::memory_order_relaxed) <= 0) return false;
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

void bypassBlockCache() {
  t_cache.drain(false);
  t_bypass = true;
}

void trimBlockPool() {
  t_cache.drain(true);
  pool().trim();
}

size_t pooledBlockBytes() { return pool().bytes() + t_cache.bytes; }

}  // namespace dvr
