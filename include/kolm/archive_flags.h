// The bits of an archive header's global_flags. The block layer reads them
// too: they decide how the blocks of an archive are numbered.
#pragma once

#include <cstdint>

// global_flags bits.
constexpr uint32_t KOLM_FLAG_ENCRYPTED = 0x0001;
constexpr uint32_t KOLM_FLAG_SOLID = 0x0002;
constexpr uint32_t KOLM_FLAG_PARALLEL = 0x0004;
constexpr uint32_t KOLM_FLAG_KEYFILE = 0x0008;
constexpr uint32_t KOLM_FLAG_DISK = 0x0040;
constexpr uint32_t KOLM_FLAG_DEDUP = 0x0080;
constexpr uint32_t KOLM_FLAG_ENC_CURRENT = 0x0100;
constexpr uint32_t KOLM_FLAG_PREFACE_AAD = 0x0200;
constexpr uint32_t KOLM_FLAG_SEALED_REFS = 0x0400;
constexpr uint32_t KOLM_FLAG_DISK_INDEX_V2 = 0x0800;

// The flags each writer puts in a new header.
constexpr uint32_t KOLM_FLAGS_ENCRYPTED =
    KOLM_FLAG_ENCRYPTED | KOLM_FLAG_ENC_CURRENT | KOLM_FLAG_PREFACE_AAD;  // 0x0301
constexpr uint32_t KOLM_FLAGS_ENCRYPTED_DEDUP =
    KOLM_FLAGS_ENCRYPTED | KOLM_FLAG_DEDUP | KOLM_FLAG_SEALED_REFS;                      // 0x0781
constexpr uint32_t KOLM_FLAGS_SOLID_ENCRYPTED = KOLM_FLAGS_ENCRYPTED | KOLM_FLAG_SOLID;  // 0x0303
