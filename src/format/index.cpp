// The index payload: one entry per archived file, serialized by the writers
// and parsed, with every limit checked before anything is allocated, by the
// reader.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "kolm/bytes.h"
#include "kolm/filelist.h"
#include "kolm/pathsafe.h"
#include "kolm/reader.h"

namespace {

// The longest path accepted. take_path stores a terminating NUL at index len, so entry->path must
// have room for at least 4096 bytes.
constexpr size_t kMaxPathLen = 4095;
// Bytes after the path: five 64-bit fields, then the varint block count
// (1-5 bytes) and the 32-bit attributes.
constexpr size_t kFixedAfterPath = 40 + 5 + 4;

// Null counts as an empty path and a longer one is cut at 4095 bytes. The bound and the serializer
// both measure with this, so they agree on each path's size.
size_t bounded_len(const char* p) { return p == nullptr ? 0 : strnlen(p, kMaxPathLen); }

// A cursor over untrusted bytes; every read checks what is left.
struct cursor {
  const uint8_t* p;
  size_t left;

  // The decoder returns the number of bytes used, or a negative value on failure. The cursor moves
  // only on success.
  bool varint(uint64_t* v) {
    const int n = kolm_decode_varint(p, left, v);
    if (n < 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
    return true;
  }
  bool u64(uint64_t* v) {
    if (left < 8) return false;
    *v = kolm_le64_get(p);
    p += 8;
    left -= 8;
    return true;
  }
  bool u32(uint32_t* v) {
    if (left < 4) return false;
    *v = kolm_le32_get(p);
    p += 4;
    left -= 4;
    return true;
  }
};

// Copies a path of `len` bytes to *text (which has room for it and its
// terminator), points entry->path at it and moves *text past it, after
// checking it: no NUL, well-formed UTF-8 without display controls.
bool take_path(cursor* c, uint64_t len, kolm_index_entry_t* entry, char** text) {
  if (len < 1 || len > kMaxPathLen || len > c->left) return false;
  const size_t n = static_cast<size_t>(len);
  if (std::memchr(c->p, 0, n) != nullptr) return false;
  entry->path = *text;
  std::memcpy(entry->path, c->p, n);
  entry->path[n] = '\0';
  *text += n + 1;
  c->p += n;
  c->left -= n;
  return kolm_path_has_unsafe_text(entry->path) == 0;
}

// The && chain reads the fields in stored order, the same order kolm_index_serialize writes. A
// failed read stops the chain and leaves the later fields untouched.
bool take_fixed_fields(cursor* c, kolm_index_entry_t* e) {
  return c->u64(&e->uncompressed_size) && c->u64(&e->compressed_size) &&
         c->u64(&e->modification_time) && c->u64(&e->content_hash) &&
         c->u64(&e->first_block_offset);
}

}  // namespace

uint64_t kolm_index_payload_size(const char* const* paths, int count) {
  uint8_t scratch[10];
  uint64_t total = static_cast<uint64_t>(kolm_encode_varint(scratch, count < 0 ? 0 : count));
  for (int i = 0; i < count; ++i) {
    const size_t len = bounded_len(paths[i]);
    total += static_cast<uint64_t>(kolm_encode_varint(scratch, len)) + len + kFixedAfterPath;
  }
  return total;
}

// An upper bound, not the exact size: each varint is counted at its longest. One 5-byte path gives
// 10 + (10 + 5 + 49) = 74.
size_t kolm_index_serialized_bound(const char* const* paths, int count) {
  size_t total = 10;
  for (int i = 0; i < count; ++i) total += 10 + bounded_len(paths[i]) + kFixedAfterPath;
  return total;
}

// There is no capacity argument, so out must have room for kolm_index_serialized_bound of the same
// paths and count. A negative count writes a zero count and no entries. Returns the bytes actually
// written.
size_t kolm_index_serialize(const char* const* paths, const kolm_index_meta_t* meta, int count,
                            uint8_t* out) {
  uint8_t* p = out;
  p += kolm_encode_varint(p, static_cast<uint64_t>(count < 0 ? 0 : count));
  for (int i = 0; i < count; ++i) {
    const size_t len = bounded_len(paths[i]);
    const kolm_index_meta_t& m = meta[i];
    p += kolm_encode_varint(p, len);
    std::memcpy(p, paths[i], len);
    p += len;
    for (uint64_t v : {m.uncompressed_size, m.compressed_size, m.modification_time,
                       m.content_hash, m.first_block_offset}) {
      kolm_le64_put(p, v);
      p += 8;
    }
    p += kolm_encode_varint(p, m.block_count);
    kolm_le32_put(p, m.attributes);
    p += 4;
  }
  return static_cast<size_t>(p - out);
}

kolm_error_t kolm_parse_index(const uint8_t* data, size_t len, kolm_index_entry_t** entries,
                              int* count) {
  *entries = nullptr;
  *count = 0;
  cursor c{data, data != nullptr ? len : 0};
  uint64_t n = 0;
  if (!c.varint(&n)) return KOLM_ERR_CORRUPT;
  if (n > KOLM_INDEX_MAX_DECLARED) return KOLM_ERR_OVERFLOW;
  if (c.left / KOLM_INDEX_MIN_ENTRY_BYTES < n) return KOLM_ERR_CORRUPT;
  if (n == 0) return c.left == 0 ? KOLM_OK : KOLM_ERR_CORRUPT;

  // One allocation holds the entries and, after them, their paths: each path
  // with its terminator takes at most the payload bytes its entry came
  // from (a path, then at least 44 more bytes), so the payload length bounds
  // them all.
  const size_t num = static_cast<size_t>(n);
  const size_t array_bytes = num * sizeof(kolm_index_entry_t);
  kolm_index_entry_t* list = static_cast<kolm_index_entry_t*>(std::calloc(1, array_bytes + c.left));
  const char** paths = static_cast<const char**>(std::malloc(num * sizeof(const char*)));
  char* text = reinterpret_cast<char*>(list) + array_bytes;
  if (list == nullptr || paths == nullptr) {
    std::free(list);
    std::free(paths);
    return KOLM_ERR_NOMEM;
  }
  kolm_error_t err = KOLM_OK;
  for (size_t i = 0; i < num && err == KOLM_OK; ++i) {
    kolm_index_entry_t* e = &list[i];
    uint64_t plen = 0, blocks = 0;
    if (!c.varint(&plen) || !take_path(&c, plen, e, &text) || c.left < 44 ||
        !take_fixed_fields(&c, e) ||
        !c.varint(&blocks) || blocks > 0xFFFFFFFFULL || !c.u32(&e->attributes)) {
      err = KOLM_ERR_CORRUPT;
      break;
    }
    e->block_count = static_cast<uint32_t>(blocks);
    paths[i] = e->path;
  }
  if (err == KOLM_OK && c.left != 0) err = KOLM_ERR_CORRUPT;
  if (err == KOLM_OK) err = kolm_validate_archive_destinations(paths, static_cast<int>(num), 0);
  std::free(paths);
  if (err != KOLM_OK) {
    std::free(list);
    return err;
  }
  *entries = list;
  *count = static_cast<int>(num);
  return KOLM_OK;
}

kolm_error_t kolm_parse_legacy_disk_index(const uint8_t* data, size_t len,
                                          kolm_index_entry_t** entries, int* count) {
  *entries = nullptr;
  *count = 0;
  if (data == nullptr || len < 4 || kolm_le32_get(data) != 1) return KOLM_ERR_CORRUPT;
  cursor c{data + 4, len - 4};
  uint64_t plen = 0;
  if (!c.varint(&plen) || plen < 1 || plen > kMaxPathLen || plen > c.left) {
    return KOLM_ERR_CORRUPT;
  }
  const size_t varint_len = static_cast<size_t>(c.p - (data + 4));
  if (len != 4 + varint_len + plen + 48) return KOLM_ERR_CORRUPT;
  kolm_index_entry_t* e =
      static_cast<kolm_index_entry_t*>(std::calloc(1, sizeof *e + static_cast<size_t>(plen) + 1));
  if (e == nullptr) return KOLM_ERR_NOMEM;
  char* text = reinterpret_cast<char*>(e + 1);
  if (!take_path(&c, plen, e, &text) || !take_fixed_fields(&c, e) || !c.u32(&e->block_count) ||
      !c.u32(&e->attributes)) {
    std::free(e);
    return KOLM_ERR_CORRUPT;
  }
  *entries = e;
  *count = 1;
  return KOLM_OK;
}

namespace {

bool ends_in_separator(const char* path) {
  const size_t n = std::strlen(path);
  return n > 0 && (path[n - 1] == '/' || path[n - 1] == '\\');
}

}  // namespace

kolm_entry_kind_t kolm_entry_kind(const kolm_index_entry_t* entry) {
  constexpr uint32_t kTypeMask = 0170000, kTypeLink = 0120000, kTypeDir = 0040000;
  const uint32_t type = entry->attributes & kTypeMask;
  const size_t n = std::strlen(entry->path);
  if (type == kTypeDir) {
    if (n < 2 || !ends_in_separator(entry->path)) return KOLM_ENTRY_UNSAFE;
    char name[kMaxPathLen + 1];
    std::memcpy(name, entry->path, n - 1);
    name[n - 1] = '\0';
    return !ends_in_separator(name) && kolm_path_is_safe(name) ? KOLM_ENTRY_DIRECTORY
                                                                 : KOLM_ENTRY_UNSAFE;
  }
  if (!kolm_path_is_safe(entry->path)) return KOLM_ENTRY_UNSAFE;
  // Any other type (a device, a FIFO) is never made: its content is
  // restored as a regular file, as a reader that ignores attributes does.
  return type == kTypeLink ? KOLM_ENTRY_LINK : KOLM_ENTRY_FILE;
}
