// Per-thread scratch memory of the encoder. A call's working buffers come
// from one block the thread keeps between calls, handed out in stack order,
// so that workers encoding one block after another reuse the same memory
// instead of each allocating and freeing several megabytes per call (which
// the heap keeps around per thread in pieces). A call whose buffers do not
// fit gets the rest from the heap; the next call that starts with nothing
// handed out finds the block grown to what the last one needed (up to a
// limit, past which the heap serves); a thread's first block is 8 MiB,
// enough for most calls, of which only the pages a call uses are ever
// touched. The thread frees the block when it ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarq {

// n bytes (16-byte aligned, contents undefined); nullptr when the memory
// cannot be had.
uint8_t* scratch_alloc(size_t n);
// Gives back p (nullptr does nothing). Buffers may be given back in any
// order; their memory is reused once everything handed out after them is
// back too. Bytes that held input-derived data must be zeroed first.
void scratch_free(uint8_t* p);
// Bytes the calling thread keeps for its scratch (allocated; pages that
// no call has needed are never touched).
size_t scratch_kept();
// The most scratch the calling thread's calls have had in use at once.
size_t scratch_high_water();

}  // namespace lumarq
