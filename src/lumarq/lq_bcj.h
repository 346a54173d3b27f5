// Lumarq branch filters: relative x86 and ARM64 branch targets become absolute
// before compression and are turned back after decoding. In place, stateless,
// exactly reversible for the same ip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarq {

enum lq_filter_kind_t : int {
  LQ_FILTER_NONE = 0,
  LQ_FILTER_X86 = 1,
  LQ_FILTER_ARM64 = 2,
};

// encoding 1: relative -> absolute; 0: back. Return the bytes examined.
size_t lq_bcj_x86(uint8_t* data, size_t size, uint32_t ip, int encoding);
size_t lq_bcj_arm64(uint8_t* data, size_t size, uint32_t ip, int encoding);

// Recognises ELF, PE and Mach-O headers of x86 and ARM64 executables.
lq_filter_kind_t lq_bcj_detect(const uint8_t* data, size_t size);

}  // namespace lumarq
