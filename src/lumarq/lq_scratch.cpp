// The per-thread scratch block: a stack of handed-out pieces over one kept
// allocation, with the heap behind it.
#include "lq_scratch.h"

#include <cstdlib>

namespace lumarq {

namespace {

// What a thread keeps at most; larger calls take the excess from the heap.
constexpr size_t kKeepMax = size_t{48} << 20;
// The block a thread starts with.
constexpr size_t kFirstBlock = size_t{8} << 20;
// Pieces tracked at once; more are plain heap allocations.
constexpr int kMaxPieces = 48;

struct piece_t {
  size_t off;     // in the block (pieces from the heap: unused)
  size_t vend;    // where the piece would end were every piece in the block
  uint8_t* heap;  // the piece's own allocation, or nullptr when in the block
  bool back;      // given back, waiting for the pieces above it
};

struct scratch_t {
  uint8_t* base = nullptr;
  size_t cap = 0;
  size_t top = 0;   // end of the block's pieces in use
  size_t vtop = 0;  // end of all pieces, as if the block held them all
  size_t want = 0;  // largest vtop seen: the block size the calls need
  int n = 0;
  piece_t pieces[kMaxPieces];
  ~scratch_t() { std::free(base); }
};

thread_local scratch_t ws;

}  // namespace

uint8_t* scratch_alloc(size_t n) {
  scratch_t& s = ws;
  n = (n + 15) & ~size_t{15};
  if (n == 0) n = 16;
  if (s.n == kMaxPieces) return static_cast<uint8_t*>(std::malloc(n));
  size_t target = s.want < kKeepMax ? s.want : kKeepMax;
  if (s.cap == 0 && target < kFirstBlock) target = kFirstBlock;
  if (s.n == 0 && target > s.cap) {
    // Nothing is handed out: the block can be replaced by one of the size
    // the calls so far needed.
    std::free(s.base);
    const size_t size = target;
    s.base = static_cast<uint8_t*>(std::malloc(size));
    s.cap = s.base != nullptr ? size : 0;
    s.top = s.vtop = 0;
  }
  piece_t& p = s.pieces[s.n];
  p.back = false;
  p.vend = s.vtop + n;
  if (s.cap - s.top >= n) {
    p.off = s.top;
    p.heap = nullptr;
    s.top += n;
  } else {
    p.off = s.top;
    p.heap = static_cast<uint8_t*>(std::malloc(n));
    if (p.heap == nullptr) return nullptr;
  }
  s.vtop = p.vend;
  if (s.vtop > s.want) s.want = s.vtop;
  ++s.n;
  return p.heap != nullptr ? p.heap : s.base + p.off;
}

void scratch_free(uint8_t* ptr) {
  if (ptr == nullptr) return;
  scratch_t& s = ws;
  int i = s.n - 1;
  for (; i >= 0; --i) {
    const piece_t& p = s.pieces[i];
    if (!p.back && (p.heap != nullptr ? p.heap == ptr : s.base + p.off == ptr)) break;
  }
  if (i < 0) {  // one of the untracked heap pieces
    std::free(ptr);
    return;
  }
  piece_t& p = s.pieces[i];
  if (p.heap != nullptr) std::free(p.heap);
  p.back = true;
  while (s.n > 0 && s.pieces[s.n - 1].back) {
    const piece_t& q = s.pieces[--s.n];
    if (q.heap == nullptr) s.top = q.off;
    s.vtop = s.n > 0 ? s.pieces[s.n - 1].vend : 0;
  }
}

size_t scratch_kept() { return ws.cap; }

size_t scratch_high_water() { return ws.want; }

}  // namespace lumarq
