// Payload blocks: the core's reference-counted copy of an event payload.
//
// Records point at the payload. Just below it sits the 8-byte header of the
// block (a u32 total size, dataLen + 8, and a u32 reference count); below
// that, out of every record's sight, the core keeps its own bookkeeping: a
// canary that tells a live block from anything else, the references each
// module slot holds as a plugin (two bits per slot), and the waiter to tell
// when the block goes.
//
// Reference contract:
// - allocateBlock() returns a block with count 0, already counted as live.
//   A block that never gets a reference is freed with discardBlock().
// - The core takes one reference (slot 0) when it queues the record, with
//   addRef(), and gives it back with release() after the last recipient.
// - Each recipient gets a holder reference for its slot just before delivery
//   (addHolderRef). One that declines gives it back at once, one that keeps
//   it gives it back later by posting a decref naming the payload; both go
//   through releaseHolderRef(), which checks that the slot holds a reference
//   on that block and changes nothing when it does not.
// - Whichever release brings the count to 0 tells the block's waiter (if
//   one was set) and then frees the block.
// Every counter is atomic; reference operations may come from any thread.
//
// Freed blocks of up to kLargestPooledPayload bytes go to a small pool by
// size class (powers of two) and are handed out again by allocateBlock(), so
// the posting thread does not pay malloc and the dispatcher does not pay free
// for every event. Small blocks pass through a cache per thread and reach
// the shared shelves in batches, so a freeing and an allocating thread meet
// at a lock once per batch. The shelves never hold more than kPoolBytes and
// each thread's cache about 32 KiB; trimBlockPool() gives the shelves and
// the calling thread's cache back (the dispatcher calls it when idle and when
// it stops), and a thread's cache goes to the shelves when the thread ends.
// A pooled block is not live: it is not counted in BlockCounters, its canary
// is cleared, and in ASan builds its payload is poisoned, so a plugin that
// touches a payload it gave back is still caught.
//
// A slot holds at most three references on one block: the dispatcher offers
// a record once to each listed plugin, the plugin ids of listed plugins are
// unique apart from the logging plugin's, and slot 0 is shared by at most the
// plugin at CoreAddress, a plugin with id 0 and the logging plugin. (The
// core's own references are not holder references.)
//
// Thread safety: any thread.

#ifndef DVR_EVENTS_PAYLOAD_BLOCK_H_
#define DVR_EVENTS_PAYLOAD_BLOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dvr {

// A counter on a cache line of its own: module slots are written by
// different threads (the dispatcher, posters, plugins' own threads).
struct alignas(64) SlotRefs : std::atomic<int32_t> {
  constexpr SlotRefs() : std::atomic<int32_t>(0) {}
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "block counters need 64-bit atomics");

// Live blocks and bytes are counted as made (by allocating threads) and gone
// (by freeing threads) on separate cache lines, so that a poster and the
// dispatcher do not write one line for every event; likewise the core's
// reference on each queued record, which a poster takes and the dispatcher
// gives back, is counted apart from the rest of slot 0's.
struct BlockCounters {
  // Each block adds 2^32 + its total size (header included) to `made` when
  // it is made and to `gone` when it goes; modulo 2^64 the difference is the
  // live blocks in the high word and their bytes in the low word.
  alignas(64) std::atomic<uint64_t> made{0};
  alignas(64) std::atomic<uint64_t> gone{0};
  alignas(64) std::atomic<uint32_t> queueRefsTaken{0};
  alignas(64) std::atomic<uint32_t> queueRefsGiven{0};
  SlotRefs slotRefs[256];  // references held per module slot, queue references aside

  // A block goes only after it was made, so reading what went first never
  // shows fewer made than gone.
  uint64_t live() const {
    const uint64_t g = gone.load();
    return made.load() - g;
  }
  uint32_t liveBlocks() const { return static_cast<uint32_t>(live() >> 32); }
  uint32_t liveBytes() const { return static_cast<uint32_t>(live()); }
  // References held by a module slot.
  int32_t moduleRefs(uint32_t slot) const {
    const int32_t refs = slotRefs[slot & 0xFF].load();
    if ((slot & 0xFF) != 0) return refs;
    const uint32_t given = queueRefsGiven.load();
    return refs + static_cast<int32_t>(queueRefsTaken.load() - given);
  }
};

constexpr uint32_t kLargestPooledPayload = 256 * 1024;
constexpr size_t kPoolBytes = 4 * 1024 * 1024;

// The process's counters (constant-initialised: no guard on each use).
extern BlockCounters g_blockCounters;
inline BlockCounters& blockCounters() { return g_blockCounters; }

// Told when a block it waits for goes (its last reference released, or the
// block discarded), on the thread that lets it go, before its memory can be
// used again. Set with setBlockWaiter().
struct BlockWaiter {
  void (*blockGone)(BlockWaiter* self);
};

// Payload pointer of a new block holding a copy of `length` bytes of `data`,
// or null when the allocation fails.
void* allocateBlock(const void* data, uint32_t length);
// Frees a block that never had a reference. Null does nothing.
void discardBlock(void* payload);
// The core's own references (slot 0, or any slot whose holder the core
// itself accounts for). Null does nothing.
void addRef(void* payload, uint32_t slot);
void release(void* payload, uint32_t slot);
// The core's reference on a queued record (slot 0): taken when it is queued,
// given back after its last delivery. Null does nothing.
void addQueueRef(void* payload);
void releaseQueueRef(void* payload);
// A reference held by the plugin(s) of a module slot. Null does nothing.
void addHolderRef(void* payload, uint32_t slot);
// Gives back a reference that `slot` holds. False, and nothing changes, when
// the slot holds no reference on this block or `payload` is not a live block
// (as far as can be told without a lookup: a module that holds no reference
// at all is refused before the pointer is touched). Null: true.
bool releaseHolderRef(void* payload, uint32_t slot);
// Sets the waiter of a block that no other thread has seen yet.
void setBlockWaiter(void* payload, BlockWaiter* waiter);

// From now on the calling thread allocates from and frees to the shelves
// directly, keeping no cache of its own (for short-lived threads).
void bypassBlockCache();
// Frees every block on the shelves and in the calling thread's cache.
void trimBlockPool();
// Bytes of memory on the shelves and in the calling thread's cache (blocks
// with their bookkeeping).
size_t pooledBlockBytes();

}  // namespace dvr

#endif  // DVR_EVENTS_PAYLOAD_BLOCK_H_
