// The archive reader on crafted archives: every check of opening, in order,
// with its result and its message, and the block checks seen through test.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "format/archive_builder.h"
#include "format/option_bits.h"
#include "kolm/options.h"
#include "kolm/reader.h"

namespace {

// Crafts archives in memory, damages chosen bytes and checks which result and message the reader
// gives. ArchiveBuilder or raw_index produces the bytes, memfile wraps them as a stream, and
// open_bytes or test_bytes runs the reader with stderr captured. A test that edits a header or
// footer field calls refresh_trailer afterwards, so that the check behind the trailer is the one
// that answers; the cases without that call aim at the trailer itself or at a check made before
// it. The last two tests call the legacy disk map and the legacy disk index parser directly.
struct Opened {
  kolm_error_t err;
  std::string err_text;
  int count = 0;
  std::vector<std::string> paths;
  std::unique_ptr<kolm_options_t> opts;
};

// The stream reads straight from the vector's storage, so the vector must outlive it and must not
// be resized while it is open. Mode "rb" means the bytes are never written through it, which is
// what makes the const_cast acceptable. The caller closes the stream.
FILE* memfile(const Bytes& a) {
  return fmemopen(const_cast<uint8_t*>(a.data()), a.size(), "rb");
}

// Opens the bytes with default options and returns copies of what the tests compare. By default an
// archive without trailer is refused; legacy_allowed lifts that refusal through the internal
// option call.
Opened open_bytes(const Bytes& a, bool legacy_allowed = false) {
  Opened r;
  // The options are returned with the result because open_archive stores the archive comment in
  // them, and CommentSizes reads it after the stream is closed.
  r.opts = std::make_unique<kolm_options_t>();
  kolm_default_options(r.opts.get());
  if (legacy_allowed) kolm_internal_allow_legacy_no_ait(r.opts.get());
  FILE* f = memfile(a);
  kolm_archive_header_t h;
  kolm_footer_t ft;
  // Starts as null so that the free below is harmless when opening fails before an index is
  // allocated.
  kolm_index_entry_t* entries = nullptr;
  testing::internal::CaptureStderr();
  r.err = open_archive(f, r.opts.get(), &h, &ft, &entries, &r.count);
  r.err_text = testing::internal::GetCapturedStderr();
  // The paths are copied into strings here because the entries are freed on the next line.
  for (int i = 0; i < r.count; ++i) r.paths.push_back(entries[i].path);
  std::free(entries);
  std::fclose(f);
  return r;
}

// The two streams are kept apart because the summary line goes to stdout and the FAIL lines go to
// stderr.
struct Tested {
  kolm_error_t err;
  std::string out, err_text;
};

// Runs the full test of the contents, not just the opening, so block and content checks are
// reached too. Both captures end before the stream is closed, and the texts are compared by the
// callers.
Tested test_bytes(const Bytes& a) {
  kolm_options_t o;
  kolm_default_options(&o);
  FILE* f = memfile(a);
  Tested t;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  t.err = kolm_test_archive_stream(f, &o);
  t.err_text = testing::internal::GetCapturedStderr();
  t.out = testing::internal::GetCapturedStdout();
  std::fclose(f);
  return t;
}

// Three entries with different shapes: a short file, one of 70000 bytes, which is more than the
// 65536 that LegacyMapRecordsDataBlocksInOrder counts as one block, and an empty file without
// blocks.
Bytes sample_archive() {
  ArchiveBuilder b;
  b.add_file("a.txt", "alpha");
  b.add_file("dir/b.bin", std::string(70000, 'b'));
  b.add_file("empty", "");
  return b.finish();
}

// This text and the two below are compared with the whole of stderr, so a change of wording,
// indentation or line breaks in the reader has to be repeated here.
const char kNoTrailer[] =
    "Error: archive has no archive-integrity trailer.\n"
    "       Refusing an unauthenticated legacy layout by default;\n"
    "       use --allow-legacy-no-ait only for a trusted old archive.\n";
const char kLegacyWarning[] =
    "Warning: explicitly accepting a trusted legacy archive without\n"
    "         an archive-integrity trailer; metadata is unauthenticated.\n";
const char kTrailerFailed[] =
    "Error: archive-integrity-trailer (XXH64) verification failed.\n"
    "       The archive header or footer has been corrupted or tampered with.\n";

}  // namespace

TEST(Reader, OpensWhatTheBuilderWrites) {
  Opened r = open_bytes(sample_archive());
  ASSERT_EQ(r.err, KOLM_OK) << r.err_text;
  EXPECT_EQ(r.err_text, "");
  EXPECT_EQ(r.paths, (std::vector<std::string>{"a.txt", "dir/b.bin", "empty"}));
  Tested t = test_bytes(sample_archive());
  EXPECT_EQ(t.err, KOLM_OK) << t.err_text;
  EXPECT_EQ(t.out, "\n  Test: 3 passed, 0 failed (3 files)\n");
}

// Header, size, footer and flags: each refusal with its result and message.
TEST(Reader, HeaderFooterAndFlagChecks) {
  // The cases rely on this layout: a 64-byte header with the version in bytes 6 and 7 and the
  // flags at 8, and at the end a 32-byte footer followed by a 32-byte trailer. The footer
  // therefore starts at size - 64, and cutting the last 32 bytes leaves the layout without
  // trailer.
  const Bytes good = sample_archive();
  struct Case {
    const char* name;
    Bytes bytes;
    kolm_error_t err;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"31 bytes", Bytes(good.begin(), good.begin() + 31), KOLM_ERR_CORRUPT, ""});
  cases.push_back({"header only", Bytes(good.begin(), good.begin() + 64), KOLM_ERR_CORRUPT, ""});
  {
    Bytes a = good;
    // The trailer is not refreshed here, yet the result is a bad magic and not a bad checksum, so
    // the magic has to be checked before the trailer.
    a[3] = 'X';
    cases.push_back({"bad magic", a, KOLM_ERR_BAD_MAGIC, ""});
    a = good;
    a[5] = 1;  // the magic ends in 0x1A 0x00
    cases.push_back({"bad magic tail", a, KOLM_ERR_BAD_MAGIC, ""});
    a = good;
    a[6] = 2;
    a[7] = 0;
    // Without this the changed version byte would also break the trailer, and the case could end
    // in a checksum error.
    refresh_trailer(a);
    cases.push_back({"version 2.0", a, KOLM_ERR_BAD_VERSION, ""});
    a = good;
    a[60] ^= 1;  // a reserved byte: covered by the trailer
    cases.push_back({"header changed", a, KOLM_ERR_BAD_CHECKSUM, kTrailerFailed});
    a = good;
    a[a.size() - 64 + 8] ^= 1;  // footer total_blocks
    cases.push_back({"footer changed", a, KOLM_ERR_BAD_CHECKSUM, kTrailerFailed});
    a = good;
    a[a.size() - 1] ^= 1;  // the trailer's zero tail
    cases.push_back({"trailer tail", a, KOLM_ERR_BAD_CHECKSUM, kTrailerFailed});
    a = good;
    // With the trailer taken for the footer, the last 32 bytes hold a hash and zeros and no footer
    // magic, hence corrupt rather than a checksum error.
    a[a.size() - 64 + 24] = 'X';  // footer magic: falls back to the layout without trailer
    cases.push_back({"footer magic", a, KOLM_ERR_CORRUPT, ""});
    a = Bytes(good.begin(), good.end() - 32);
    // Byte 28 of the footer, its version, now that the footer ends the file. The allowance is not
    // given, so the expected version error also shows that the version is checked before the
    // missing trailer is refused.
    a[a.size() - 4] = 2;
    cases.push_back({"legacy footer version 2", a, KOLM_ERR_BAD_VERSION, ""});
    cases.push_back(
        {"no trailer", Bytes(good.begin(), good.end() - 32), KOLM_ERR_AUTH_FAIL, kNoTrailer});
  }
  for (uint32_t flags : {0x0200u, 0x0201u, 0x0400u, 0x0800u, 0x0681u, 0x0701u}) {
    Bytes a = good;
    kolm_le32_put(a.data() + 8, flags);
    // The trailer covers the flags, so a stale one would give KOLM_ERR_BAD_CHECKSUM instead of the
    // refusal of the flag word.
    refresh_trailer(a);
    cases.push_back({"flags", a, KOLM_ERR_CORRUPT, ""});
  }
  for (const Case& c : cases) {
    Opened r = open_bytes(c.bytes);
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.err_text, c.message) << c.name;
  }
}

TEST(Reader, MinorVersionIsNotChecked) {
  Bytes a = sample_archive();
  // Byte 7 is the minor version. Byte 6 is the major one, where a 2 is refused in the test above.
  a[7] = 9;
  refresh_trailer(a);
  EXPECT_EQ(open_bytes(a).err, KOLM_OK);
}

TEST(Reader, LayoutWithoutTrailerNeedsTheAllowance) {
  const Bytes good = sample_archive();
  // The same bytes without the allowance are the "no trailer" case above, which ends in
  // KOLM_ERR_AUTH_FAIL.
  const Bytes legacy(good.begin(), good.end() - 32);
  Opened r = open_bytes(legacy, true);
  EXPECT_EQ(r.err, KOLM_OK);
  EXPECT_EQ(r.err_text, kLegacyWarning);
  EXPECT_EQ(r.count, 3);
  // The allowance is refused when any other verbose bit than bit 0 is set.
  kolm_options_t o;
  kolm_default_options(&o);
  kolm_internal_allow_legacy_no_ait(&o);
  o.verbose |= 2;
  EXPECT_FALSE(kolm_internal_legacy_no_ait_allowed(&o));
}

// A password given for an archive that is not encrypted is not silently
// dropped: the archive opens, with a warning that it was not used.
TEST(Reader, PasswordForUnencryptedArchiveIsReported) {
  // The steps of open_bytes are repeated here because the password must be in the options before
  // opening, and the keyring is inspected afterwards.
  const Bytes a = sample_archive();
  kolm_options_t o;
  kolm_default_options(&o);
  std::strcpy(o.password, "secret");
  FILE* f = memfile(a);
  kolm_archive_header_t h;
  kolm_footer_t ft;
  kolm_index_entry_t* entries = nullptr;
  int count = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_archive(f, &o, &h, &ft, &entries, &count), KOLM_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: archive is not encrypted; the password or key file was not used.\n");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(o.keyring.active, 0);
  std::free(entries);
  std::fclose(f);
}

// The encrypted flag makes the reader look for the encryption-header record
// where the header says; offset 0 holds the archive header, not a record.
TEST(Reader, EncryptedArchiveNeedsItsEncryptionHeaderRecord) {
  Bytes a = sample_archive();
  kolm_le32_put(a.data() + 8, 0x0301);
  refresh_trailer(a);
  Opened r = open_bytes(a);
  EXPECT_EQ(r.err, KOLM_ERR_CORRUPT);
  EXPECT_EQ(r.err_text, "");
}

// raw_index writes the declared count independently of the paths it is given, so the two can
// disagree. Each index is wrapped in an otherwise valid archive, which leaves the index as the one
// thing to refuse.
TEST(Reader, IndexLimitsBeforeAllocation) {
  struct Case {
    const char* name;
    Bytes index;
    kolm_error_t err;
  };
  // The expected overflow, not corrupt, shows that the limit on the count is applied before the
  // count is compared with the bytes left.
  Bytes huge = raw_index({}, 2000001);  // nothing follows the count
  Bytes short_by_one = raw_index({"a", "b"}, 2);
  short_by_one.pop_back();
  Bytes one_left = raw_index({"a"}, 1);
  one_left.push_back(0);
  // Damage inside the payload gives KOLM_ERR_CORRUPT, while well-formed paths that clash give
  // KOLM_ERR_INVALID: "doc//a" counts as "doc/a", and "a" cannot be both a file and the directory
  // of "a/b". For the size check, two declared entries need at least 2 * 47 = 94 bytes, and a
  // single entry "a" is shorter.
  const std::vector<Case> cases = {
      {"2000001 declared", huge, KOLM_ERR_OVERFLOW},
      {"fewer than 47 bytes per entry", raw_index({"a"}, 2), KOLM_ERR_CORRUPT},
      {"entries end one byte early", one_left, KOLM_ERR_CORRUPT},
      {"last entry cut", short_by_one, KOLM_ERR_CORRUPT},
      {"empty payload", Bytes{}, KOLM_ERR_CORRUPT},
      {"zero entries then a byte", Bytes{0, 0}, KOLM_ERR_CORRUPT},
      {"NUL in a path", raw_index({std::string("a\0b", 3)}, 1), KOLM_ERR_CORRUPT},
      {"invalid UTF-8", raw_index({"a\xFF"}, 1), KOLM_ERR_CORRUPT},
      {"overlong UTF-8", raw_index({"\xC0\xAF"}, 1), KOLM_ERR_CORRUPT},
      {"right-to-left override", raw_index({"evil\xE2\x80\xAEtxt.exe"}, 1), KOLM_ERR_CORRUPT},
      {"escape character", raw_index({"a\x1B[2Jb"}, 1), KOLM_ERR_CORRUPT},
      {"empty path", raw_index({""}, 1), KOLM_ERR_CORRUPT},
      {"path of 4096 bytes", raw_index({std::string(4096, 'p')}, 1), KOLM_ERR_CORRUPT},
      {"the same path twice", raw_index({"doc/a", "doc//a"}, 2), KOLM_ERR_INVALID},
      // Names that differ only in case are two files here (a warning).
      {"case pair", raw_index({"Doc/a", "doc/A"}, 2), KOLM_OK},
      {"file and directory", raw_index({"a", "a/b"}, 2), KOLM_ERR_INVALID},
  };
  for (const Case& c : cases) {
    ArchiveBuilder b;
    Opened r = open_bytes(b.finish_with_index(c.index));
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  ArchiveBuilder b;
  Opened none = open_bytes(b.finish_with_index(Bytes{0}));
  EXPECT_EQ(none.err, KOLM_OK);
  EXPECT_EQ(none.count, 0);
  // 4095 bytes is the longest accepted path; the table above refuses 4096.
  Opened longest = open_bytes(b.finish_with_index(raw_index({std::string(4095, 'p')}, 1)));
  EXPECT_EQ(longest.err, KOLM_OK);
  // A block count above 32 bits is refused.
  Bytes big_count = raw_index({"a"}, 1);
  // The block count of the entry is a one-byte varint followed by four more bytes, so it sits five
  // bytes from the end. It is removed, and the five-byte varint goes in at the same place, before
  // those four bytes.
  big_count.erase(big_count.end() - 5);
  // Four groups of seven zero bits, then 0x10 shifted left by 28: 16 * 2^28 = 2^32, one more than
  // 32 bits can hold.
  const uint8_t five[] = {0x80, 0x80, 0x80, 0x80, 0x10};  // 2^32
  big_count.insert(big_count.end() - 4, five, five + 5);
  EXPECT_EQ(open_bytes(b.finish_with_index(big_count)).err, KOLM_ERR_CORRUPT);
}

TEST(Reader, IndexRecordChecks) {
  ArchiveBuilder b;
  b.add_file("a", "data");
  Bytes a = b.finish();
  // An index offset past the end of the file.
  Bytes past = a;
  // The first eight bytes of the footer hold the index offset, so all three cases write at size -
  // 64 and then refresh the trailer.
  kolm_le64_put(past.data() + past.size() - 64, past.size() + 1);
  refresh_trailer(past);
  EXPECT_EQ(open_bytes(past).err, KOLM_ERR_CORRUPT);
  // An index offset that points at a data record.
  Bytes wrong = a;
  // 64 is the first byte after the archive header, where the data record of "a" begins; 65 in the
  // next case falls inside that record.
  kolm_le64_put(wrong.data() + wrong.size() - 64, 64);
  refresh_trailer(wrong);
  EXPECT_EQ(open_bytes(wrong).err, KOLM_ERR_CORRUPT);
  // An index offset that points at no record.
  Bytes nothing = a;
  kolm_le64_put(nothing.data() + nothing.size() - 64, 65);
  refresh_trailer(nothing);
  EXPECT_EQ(open_bytes(nothing).err, KOLM_ERR_CORRUPT);
}

TEST(Reader, CommentSizes) {
  struct Case {
    size_t len;
    kolm_error_t err;
  };
  // An empty comment record is refused, although an archive without any comment is fine. 4096
  // bytes is the largest accepted size, but the options keep just 4095 of them.
  for (const Case& c : {Case{0, KOLM_ERR_CORRUPT}, Case{1, KOLM_OK}, Case{4095, KOLM_OK},
                        Case{4096, KOLM_OK}, Case{4097, KOLM_ERR_CORRUPT}}) {
    ArchiveBuilder b;
    b.add_file("a", "x");
    std::string text(c.len, 'c');
    // A different last character makes the cut visible: of 4096 bytes the 'z' is lost and 4095 'c'
    // remain, while at 4095 the 'z' must still be there.
    if (!text.empty()) text.back() = 'z';
    b.add_comment(text);
    Opened r = open_bytes(b.finish());
    EXPECT_EQ(r.err, c.err) << c.len;
    if (r.err == KOLM_OK) {
      EXPECT_EQ(r.opts->has_comment, 1);
      EXPECT_EQ(std::string(r.opts->comment), text.substr(0, 4095)) << c.len;
    }
  }
  // A comment offset that names a record of another type.
  ArchiveBuilder b;
  b.add_file("a", "x");
  // Set before finish, which writes the header. Offset 64 is the data record of "a".
  b.hdr.comment_offset = 64;
  EXPECT_EQ(open_bytes(b.finish()).err, KOLM_ERR_CORRUPT);
  // A comment whose checksum is wrong fails the whole archive.
  ArchiveBuilder c;
  // The last argument is the stored checksum; 1 is not the hash of "hi".
  c.add_comment_record(record_bytes(KOLM_BLOCK_COMMENT, 0, 0, 2, to_bytes("hi"), 1));
  EXPECT_EQ(open_bytes(c.finish()).err, KOLM_ERR_BAD_CHECKSUM);
}

// Block checks as test meets them: each failing file is reported and the
// others still pass.
TEST(Reader, BlockChecksFailOnlyTheirFile) {
  struct Case {
    const char* name;
    Bytes record;
    const char* reason;
  };
  const std::string data = "payload";
  const uint64_t sum = kolm_xxh64(data.data(), data.size(), 0);
  // The arguments of record_bytes are type, codec, flags, original size, payload and checksum.
  // Each record departs from a valid one in the point its name gives; in the last, eight zero
  // bytes are a reference to offset 0.
  const std::vector<Case> cases = {
      {"codec 11", record_bytes(0, 11, 0, data.size(), to_bytes(data), sum), "Unsupported"},
      {"short stored payload", record_bytes(0, 0, 0, data.size(), to_bytes("pay"), sum),
       "Archive is corrupt"},
      {"wrong checksum", record_bytes(0, 0, 0, data.size(), to_bytes(data), sum ^ 1),
       "Checksum mismatch"},
      {"sealed without a keyring", record_bytes(0, 0, 1, data.size(), to_bytes(data), sum),
       "Authentication failed (wrong password?)"},
      {"index record in a file", record_bytes(2, 0, 0, data.size(), to_bytes(data), sum),
       "Archive is corrupt"},
      {"more data than declared", stored_record(0, data + "!"), "Overflow"},
      {"reference to the archive header", record_bytes(4, 0, 0, data.size(), Bytes(8, 0), sum),
       "Archive is corrupt"},
  };
  for (const Case& c : cases) {
    ArchiveBuilder b;
    b.add_file("first", "one");
    kolm_index_meta_t m{};
    m.uncompressed_size = data.size();
    m.compressed_size = c.record.size();
    // Taken before the append, because pos() is where the next record will start.
    m.first_block_offset = b.pos();
    // The hash of the intended contents stays right in every case, so the failure comes from the
    // record and not from the index entry.
    m.content_hash = sum;
    m.block_count = 1;
    b.append(c.record);
    // paths and meta run in parallel, so both get their element here, between those of "first" and
    // "last".
    b.paths.push_back("bad");
    b.meta.push_back(m);
    b.add_file("last", "three");
    Tested t = test_bytes(b.finish());
    // The overall result is the same whatever the reason was; the reason itself appears in the
    // FAIL line.
    EXPECT_EQ(t.err, KOLM_ERR_BAD_CHECKSUM) << c.name;
    EXPECT_NE(t.err_text.find(std::string("  FAIL: bad (") + c.reason + ")\n"), std::string::npos)
        << c.name << ": " << t.err_text;
    EXPECT_EQ(t.out, "\n  Test: 2 passed, 1 failed (3 files)\n") << c.name;
  }
}

// The opposite of the "short stored payload" case: six payload bytes with a declared size of 3
// decode to "abc", and both checksums are over those three bytes. compressed_size stays 0 here,
// and the test still passes.
TEST(Reader, StoredPayloadLongerThanItsSizeDecodesToTheSize) {
  ArchiveBuilder b;
  const uint64_t sum = kolm_xxh64("abc", 3, 0);
  kolm_index_meta_t m{};
  m.uncompressed_size = 3;
  m.first_block_offset = b.pos();
  m.content_hash = sum;
  m.block_count = 1;
  b.append(record_bytes(0, 0, 0, 3, to_bytes("abcdef"), sum));
  b.paths.push_back("f");
  b.meta.push_back(m);
  EXPECT_EQ(test_bytes(b.finish()).err, KOLM_OK);
}

TEST(Reader, EntryWithoutBlocksNeedsSizeAndHashZero) {
  ArchiveBuilder b;
  b.add_file("empty", "");
  // Changed before finish writes the index. The size is still 0, so the hash alone makes the entry
  // fail.
  b.meta[0].content_hash = 5;
  Tested t = test_bytes(b.finish());
  EXPECT_EQ(t.err, KOLM_ERR_BAD_CHECKSUM);
  EXPECT_EQ(t.err_text, "  FAIL: empty (Checksum mismatch)\n");
}

// Five records follow one another: three data blocks, a reference and "tail". The map gets four
// entries, with sequences 0, 1, 2 and 4, because the reference uses up a number without getting an
// entry.
TEST(Reader, LegacyMapRecordsDataBlocksInOrder) {
  ArchiveBuilder b;
  b.add_file("disk.img", std::string(3 * 65536, 'd'));
  const uint64_t first = b.meta[0].first_block_offset;
  // A reference record takes the place of a fourth block.
  b.append(record_bytes(4, 0, 0, 65536, Bytes(8, 0), 0));
  b.append(stored_record(0, "tail"));
  Bytes a = b.finish();
  FILE* f = memfile(a);
  // An arbitrary position, to show that building the map puts the stream back where it was.
  std::fseek(f, 10, SEEK_SET);
  kolm_legacy_disk_aad_map_t map{};
  ASSERT_EQ(kolm_legacy_disk_aad_map_build(f, first, 5, &map), KOLM_OK);
  EXPECT_EQ(std::ftell(f), 10);
  ASSERT_EQ(map.count, 4u);
  // A value no lookup should return, so a lookup that leaves it unwritten is noticed.
  uint64_t seq = 99;
  EXPECT_EQ(kolm_legacy_disk_aad_map_lookup(&map, b.record_offsets[1], &seq), 1);
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(kolm_legacy_disk_aad_map_lookup(&map, map.entries[3].offset, &seq), 1);
  EXPECT_EQ(seq, 4u);  // the reference consumed sequence 3
  // An offset must match the start of a record exactly; one byte further finds nothing.
  EXPECT_EQ(kolm_legacy_disk_aad_map_lookup(&map, b.record_offsets[1] + 1, &seq), 0);
  kolm_legacy_disk_aad_map_free(&map);
  EXPECT_EQ(map.entries, nullptr);
  // An index record among the blocks is corrupt; the map stays empty.
  EXPECT_EQ(kolm_legacy_disk_aad_map_build(f, first, 7, &map), KOLM_ERR_CORRUPT);
  EXPECT_EQ(map.count, 0u);
  // 2^63 does not fit a signed 64-bit file offset, and it is refused as an invalid argument rather
  // than as a corrupt archive.
  EXPECT_EQ(kolm_legacy_disk_aad_map_build(f, 1ULL << 63, 1, &map), KOLM_ERR_INVALID);
  std::fclose(f);
}

TEST(Reader, LegacyDiskIndex) {
  // Builds a one-entry index: a four-byte word holding 1, the path length as a varint, the path,
  // then tail zero bytes. A valid entry has exactly 48 bytes after the path, so 47 and 49 serve as
  // bad lengths.
  auto legacy = [](const std::string& path, size_t tail) {
    Bytes d = {1, 0, 0, 0};
    // Ten bytes are enough for any 64-bit varint at seven bits a byte.
    uint8_t v[10];
    const int n = kolm_encode_varint(v, path.size());
    d.insert(d.end(), v, v + n);
    d.insert(d.end(), path.begin(), path.end());
    d.insert(d.end(), tail, 0);
    return d;
  };
  kolm_index_entry_t* e = nullptr;
  int count = 0;
  Bytes good = legacy("sda1", 48);
  kolm_le32_put(good.data() + good.size() - 8, 12);  // block count
  ASSERT_EQ(kolm_parse_legacy_disk_index(good.data(), good.size(), &e, &count), KOLM_OK);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(e->path, "sda1");
  EXPECT_EQ(e->block_count, 12u);
  std::free(e);
  for (const Bytes& bad : {legacy("sda1", 47), legacy("sda1", 49), legacy("", 48),
                           legacy("a\xE2\x80\xAE", 48), Bytes{1, 0, 0}}) {
    EXPECT_EQ(kolm_parse_legacy_disk_index(bad.data(), bad.size(), &e, &count), KOLM_ERR_CORRUPT);
    // After the free above, e still holds the old address, so this also checks that a failing
    // parse resets the pointer and the caller has nothing to free.
    EXPECT_EQ(e, nullptr);
  }
  Bytes version2 = legacy("sda1", 48);
  version2[0] = 2;
  EXPECT_EQ(kolm_parse_legacy_disk_index(version2.data(), version2.size(), &e, &count),
            KOLM_ERR_CORRUPT);
}
