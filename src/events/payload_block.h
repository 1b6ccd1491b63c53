// Payload blocks: the core's reference-counted copy of an event payload.
//
// A block is one heap allocation of dataLen + 8 bytes: a u32 total size, a
// u32 reference count, then the payload. Records point at the payload
// (offset 8), never at the block start.
//
// Reference contract:
// - allocateBlock() returns a block with count 0, already counted as live.
//   A block that never gets a reference is freed with discardBlock().
// - The core takes one reference (slot 0) when it queues the record, and one
//   per recipient (the recipient's slot) just before delivery. A recipient
//   that declines gives its reference back at once; one that keeps it gives
//   it back later by posting a decref naming the payload.
// - The core releases its own reference after the last recipient.
// - release() that brings the count to 0 frees the block and then calls the
//   freed hook (search flow control waits on it) with the payload pointer.
// Every counter is atomic; reference operations may come from any thread.
//
// Thread safety: any thread.

#ifndef DVR_EVENTS_PAYLOAD_BLOCK_H_
#define DVR_EVENTS_PAYLOAD_BLOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dvr {

struct BlockCounters {
  std::atomic<uint32_t> liveBlocks{0};
  std::atomic<uint32_t> liveBytes{0};          // total sizes, headers included
  std::atomic<int32_t> moduleRefs[256] = {};   // references held per module slot
};

BlockCounters& blockCounters();

// Payload pointer of a new block holding a copy of `length` bytes of `data`,
// or null when the allocation fails.
void* allocateBlock(const void* data, uint32_t length);
// Frees a block that never had a reference. Null does nothing.
void discardBlock(void* payload);
// Adds one reference for a module slot. Null does nothing.
void addRef(void* payload, uint32_t slot);
// Gives one reference of a module slot back. Null does nothing.
void release(void* payload, uint32_t slot);

// Called with the payload pointer after a block was freed by release().
// Set before any block exists; cleared after the last one is gone.
using BlockFreedHook = void (*)(void* context, const void* payload);
void setBlockFreedHook(BlockFreedHook hook, void* context);

}  // namespace dvr

#endif  // DVR_EVENTS_PAYLOAD_BLOCK_H_
