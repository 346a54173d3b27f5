// Crafted archives for reader tests, written with the format's own
// serialisers: a valid archive is described by its files, then individual
// parts (header fields, records, index bytes, trailer) are bent as a test
// needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/archive.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "kolm/reader.h"
#include "kolm/record.h"

using Bytes = std::vector<uint8_t>;

inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One record's bytes, written by kolm_write_block_record.
inline Bytes record_bytes(uint8_t type, uint16_t codec, uint16_t flags, uint64_t usize,
                          const Bytes& payload, uint64_t checksum) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* m = open_memstream(&buf, &len);
  kolm_block_t b{type, codec, flags, usize, payload.size(), checksum,
                 const_cast<uint8_t*>(payload.data())};
  if (kolm_write_block_record(m, &b) != 0) std::abort();
  std::fclose(m);
  Bytes r(buf, buf + len);
  std::free(buf);
  return r;
}

inline Bytes stored_record(uint8_t type, const std::string& plain) {
  return record_bytes(type, KOLM_CODEC_STORE, 0, plain.size(), to_bytes(plain),
                      kolm_xxh64(plain.data(), plain.size(), 0));
}

struct BuiltFile {
  std::string path;
  std::string data;
};

struct ArchiveBuilder {
  kolm_archive_header_t hdr;
  Bytes bytes;  // header placeholder, then records
  std::vector<std::string> paths;
  std::vector<kolm_index_meta_t> meta;
  std::vector<uint64_t> record_offsets;  // of every data record, in order
  uint64_t total_blocks = 0;

  explicit ArchiveBuilder(uint32_t flags = 0) : bytes(KOLM_HEADER_SIZE, 0) {
    kolm_init_archive_header(&hdr, flags);
  }

  uint64_t pos() const { return bytes.size(); }
  void append(const Bytes& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }

  // A file stored in blocks of `block` bytes, with the entry the writer
  // would give it.
  void add_file(const std::string& path, const std::string& data, size_t block = 65536) {
    kolm_index_meta_t m{};
    m.uncompressed_size = data.size();
    m.first_block_offset = pos();
    m.attributes = 0x1A4;
    m.modification_time = 1700000000ULL * 1000000000ULL;
    uint64_t h = 0;
    for (size_t off = 0; off < data.size(); off += block) {
      const std::string chunk = data.substr(off, block);
      record_offsets.push_back(pos());
      append(stored_record(KOLM_BLOCK_DATA, chunk));
      h = kolm_xxh64(chunk.data(), chunk.size(), h);
      m.compressed_size += chunk.size();
      ++m.block_count;
      ++total_blocks;
    }
    m.content_hash = h;
    paths.push_back(path);
    meta.push_back(m);
  }

  void add_comment_record(const Bytes& record) {
    hdr.comment_offset = pos();
    append(record);
    ++total_blocks;
  }
  void add_comment(const std::string& text) {
    add_comment_record(stored_record(KOLM_BLOCK_COMMENT, text));
  }

  // The serialized index of the files added so far.
  Bytes index_payload() const {
    std::vector<const char*> p;
    for (const auto& s : paths) p.push_back(s.c_str());
    Bytes out(kolm_index_serialized_bound(p.data(), static_cast<int>(p.size())));
    out.resize(kolm_index_serialize(p.data(), meta.data(), static_cast<int>(p.size()), out.data()));
    return out;
  }

  // Index record, footer and trailer. `trailer` false gives the layout
  // without trailer.
  Bytes finish(bool trailer = true) const { return finish_with_index(index_payload(), trailer); }

  Bytes finish_with_index(const Bytes& index, bool trailer = true) const {
    Bytes out = bytes;
    kolm_serialize_archive_header(&hdr, out.data());
    kolm_footer_t ft{};
    ft.index_offset = out.size();
    const Bytes rec = record_bytes(KOLM_BLOCK_INDEX, KOLM_CODEC_STORE, 0, index.size(), index,
                                   kolm_xxh64(index.data(), index.size(), 0));
    out.insert(out.end(), rec.begin(), rec.end());
    ft.total_blocks = total_blocks;
    ft.archive_checksum = out.size();
    std::memcpy(ft.footer_magic, KOLM_FOOTER_MAGIC, 4);
    ft.footer_version = KOLM_FOOTER_VERSION;
    uint8_t foot[32];
    kolm_serialize_footer(&ft, foot);
    out.insert(out.end(), foot, foot + 32);
    if (trailer) append_trailer(out, hdr, ft);
    return out;
  }

  static void append_trailer(Bytes& out, const kolm_archive_header_t& h, const kolm_footer_t& ft) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* m = open_memstream(&buf, &len);
    kolm_format_ait_write(m, &h, &ft, nullptr);
    std::fclose(m);
    out.insert(out.end(), buf, buf + len);
    std::free(buf);
  }
};

// Recomputes the trailer of a current-layout archive after its header or
// footer bytes were changed on purpose.
inline void refresh_trailer(Bytes& a) {
  kolm_archive_header_t h;
  kolm_footer_t ft;
  deserialize_archive_header(a.data(), &h);
  deserialize_footer(a.data() + a.size() - 64, &ft);
  a.resize(a.size() - 32);
  ArchiveBuilder::append_trailer(a, h, ft);
}

// Raw index bytes for entries whose paths a serialiser would not write
// (NUL bytes): the count, then each entry as the format lays it out.
inline Bytes raw_index(const std::vector<std::string>& paths, uint64_t declared_count) {
  Bytes out(10);
  out.resize(kolm_encode_varint(out.data(), declared_count));
  for (const auto& p : paths) {
    uint8_t v[10];
    const int n = kolm_encode_varint(v, p.size());
    out.insert(out.end(), v, v + n);
    out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), 40, 0);  // sizes, time, hash, first offset
    out.push_back(0);              // block count
    out.insert(out.end(), {0xA4, 0x01, 0, 0});
  }
  return out;
}

inline void save_bytes(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}
