// Real Linux trees through compress and extract: links, directories, modes
// and times come back as they were; what cannot be stored is skipped with a
// warning; hostile link entries never let a write leave the destination.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "format/archive_builder.h"
#include "platform/scratch_dir.h"
#include "support/run.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// An instant before most file systems existed, with a fraction of a second
// that only survives at 100 ns resolution.
constexpr time_t kOldSec = 499162800;
constexpr long kOldNsec = 123456700;

void set_times(const std::string& path, time_t sec, long nsec) {
  const timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_file(const std::string& path, const std::string& content, mode_t mode) {
  write_file(path, content);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// What a restored tree must match for one name: its type, permission bits,
// modification time at 100 ns, and its content or link target.
struct Node {
  mode_t type;
  mode_t perms;
  int64_t mtime_100ns;
  std::string data;
  bool operator==(const Node& o) const {
    return type == o.type && perms == o.perms && mtime_100ns == o.mtime_100ns && data == o.data;
  }
};

std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << "type " << std::oct << n.type << " perms " << n.perms << std::dec << " mtime "
            << n.mtime_100ns << " data '" << n.data << "'";
}

// Every name below `root` (relative, "" for root itself excluded), not
// following links.
void scan(const std::string& root, const std::string& rel, std::map<std::string, Node>* out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : names_in(dir)) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string p = root + "/" + r;
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    Node n{static_cast<mode_t>(st.st_mode & S_IFMT), static_cast<mode_t>(st.st_mode & 07777),
           static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100, ""};
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t len = readlink(p.c_str(), target, sizeof target);
      ASSERT_GT(len, 0);
      n.data.assign(target, static_cast<size_t>(len));
    } else if (S_ISREG(st.st_mode)) {
      n.data = read_file(p);
    }
    (*out)[r] = n;
    if (S_ISDIR(st.st_mode)) scan(root, r, out);
  }
}

// The fixture: links of every kind, an empty and a private directory, files
// of unusual modes and an old time, names only Windows cannot hold, a case
// pair, and what cannot be stored (a FIFO, a name that is not UTF-8, a name
// holding a tab).
void make_fixture(const std::string& t) {
  make_dirs(t + "/empty");
  make_dirs(t + "/private");
  make_dirs(t + "/include/soc/arc");
  make_file(t + "/script.sh", "#!/bin/sh\necho hi\n", 0755);
  make_file(t + "/private/secret", "key material", 0600);
  make_file(t + "/locked", "nobody may read", 0000);
  make_file(t + "/old", "from long ago", 0644);
  make_file(t + "/include/soc/arc/aux.h", "#define AUX 1\n", 0644);
  make_file(t + "/a:b", "colon", 0644);
  make_file(t + "/Index.html", "upper", 0644);
  make_file(t + "/index.html", "lower", 0644);
  make_file(t + "/sticky-dir-file", "x", 01644);
  make_symlink("/etc/hostname", t + "/absolute");
  make_symlink("include/soc/arc/aux.h", t + "/relative");
  make_symlink("does/not/exist", t + "/dangling");
  make_symlink("../../outside", t + "/include/up");
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0);
  write_file(t + "/latin\xE9", "not UTF-8");
  write_file(t + "/tab\there", "tab");
  set_times(t + "/old", kOldSec, kOldNsec);
  set_times(t + "/relative", kOldSec + 1, kOldNsec);
  set_times(t + "/dangling", kOldSec + 2, 0);
  ASSERT_EQ(chmod((t + "/private").c_str(), 0700), 0);
  ASSERT_EQ(chmod((t + "/empty").c_str(), 0750), 0);
  // Directory times last: every name made inside moved them.
  set_times(t + "/include/soc/arc", kOldSec + 3, 100);
  set_times(t + "/empty", kOldSec + 4, 0);
  set_times(t + "/private", kOldSec + 5, 0);
  set_times(t, kOldSec + 6, 0);
}

const char* const kSkipped[] = {"fifo", "latin\xE9", "tab\there"};

TEST(Trees, EveryAttributeRoundTrips) {
  const bool root = geteuid() == 0;
  for (const bool solid : {false, true}) {
    ScratchDir d;
    make_dirs(d / "t");
    make_fixture(d / "t");
    if (!root) {
      ASSERT_EQ(chmod((d / "t/locked").c_str(), 0400), 0);  // readable to compress
    }
    make_file(d / "t/setuid", "runs as its owner", 04755);
    set_times(d / "t", kOldSec + 6, 0);
    CwdGuard cwd(d.path());
    std::vector<std::string> args{"compress"};
    if (solid) args.push_back("--solid");
    args.insert(args.end(), {"t.kolm", "t"});
    RunResult c = run_kolm(args);
    ASSERT_EQ(c.status, 0) << c.err;
    for (const char* w : {"  Warning: cannot be extracted on Windows: t/a:b (a colon)\n",
                          "  Warning: cannot be extracted on Windows: t/include/soc/arc/aux.h (a "
                          "reserved device name)\n",
                          "  Warning: cannot be extracted on Windows: t/index.html (differs from "
                          "another path only in case)\n",
                          "  Warning: skipped, cannot be stored faithfully: t/fifo (not a regular "
                          "file, link or directory)\n",
                          "  Warning: skipped, name cannot be stored faithfully: t/latin\\xE9 (not "
                          "well-formed UTF-8)\n",
                          "  Warning: skipped, name cannot be stored faithfully: t/tab\\x09here "
                          "(holds a display-control character)\n",
                          "  Skipped 3 item(s) that cannot be stored faithfully\n"}) {
      EXPECT_TRUE(contains(c.err, w)) << w << c.err;
    }
    RunResult t = run_kolm({"test", "t.kolm"});
    EXPECT_EQ(t.status, 0) << t.err << t.out;

    RunResult x = run_kolm({"extract", "-o", "out", "t.kolm"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(contains(x.err, "  Note: setuid/setgid bits not restored on 1 file(s)")) << x.err;

    std::map<std::string, Node> want, got;
    scan(d / "t", "", &want);
    scan(d / "out/t", "", &got);
    for (const char* s : kSkipped) {
      EXPECT_EQ(want.erase(s), 1u) << s;
      EXPECT_EQ(got.count(s), 0u) << s;
    }
    want["setuid"].perms = 0755;  // dropped, with the note
    EXPECT_EQ(got, want) << (solid ? "solid" : "per file");
    // The top directory itself is an entry too.
    struct stat a, b;
    ASSERT_EQ(lstat((d / "t").c_str(), &a), 0);
    ASSERT_EQ(lstat((d / "out/t").c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_TRUE(temp_leftovers(d.path()).empty());
  }
}

// Hostile link entries: an entry below a link, a link over an existing
// file and links pointing anywhere; no write may leave the destination.
TEST(Trees, LinkEntriesNeverLetAWriteLeaveTheDestination) {
  ScratchDir d;
  make_dirs(d / "victim");
  make_dirs(d / "out");
  write_file(d / "out/taken", "kept");
  auto archive = [](const std::vector<std::vector<std::string>>& entries) {
    ArchiveBuilder b;
    for (const auto& e : entries) {
      b.add_file(e[0], e[1]);
      b.meta.back().attributes = static_cast<uint32_t>(std::stoul(e[2], nullptr, 8));
    }
    return b.finish();
  };
  // In one archive an entry below a link is an exact clash: refused whole.
  save_bytes(d / "below.kolm", archive({{"up", d / "victim", "120777"},
                                        {"up/planted", "through the link", "100644"}}));
  CwdGuard cwd(d.path());
  RunResult x = run_kolm({"extract", "-o", "out", "below.kolm"});
  EXPECT_EQ(x.status, 1);
  EXPECT_TRUE(contains(x.err, "Error: archive paths collide after portable normalization: "
                              "up/planted\n"))
      << x.err;
  EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{"taken"});

  // A link made by one archive is never followed by the next one, and a
  // link never replaces a file.
  save_bytes(d / "link.kolm", archive({{"up", d / "victim", "120777"},
                                       {"taken", "/etc/passwd", "120777"},
                                       {"abs", "/", "120777"},
                                       {"ok", "fine", "100600"}}));
  x = run_kolm({"extract", "-o", "out", "link.kolm"});
  EXPECT_EQ(x.status, 1);
  EXPECT_TRUE(contains(x.err, "  Error: taken: File exists\n")) << x.err;
  EXPECT_TRUE(contains(x.err, "  Extracted 3 file(s), ")) << x.err;
  EXPECT_TRUE(contains(x.err, ", 1 error(s)\n")) << x.err;
  save_bytes(d / "next.kolm", archive({{"up/planted", "through the link", "100644"}}));
  x = run_kolm({"extract", "-o", "out", "next.kolm"});
  EXPECT_EQ(x.status, 1);
  EXPECT_TRUE(contains(x.err, "  Error: out/up/planted: Permission denied\n"))
      << x.err;
  EXPECT_TRUE(names_in(d / "victim").empty());
  EXPECT_EQ(read_file(d / "out/taken"), "kept");
  char target[4096];
  const ssize_t n = readlink((d / "out/up").c_str(), target, sizeof target);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), d / "victim");
  struct stat st;
  ASSERT_EQ(lstat((d / "out/ok").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

// An archive argument that is not a regular file is refused at once (a FIFO
// would block every reader forever), and something that is not an archive
// is named with the reason.
TEST(Trees, ArchiveArgumentsAreRegularFiles) {
  ScratchDir d;
  CwdGuard cwd(d.path());
  ASSERT_EQ(mkfifo("x.kolm", 0600), 0);
  make_dirs("dir.kolm");
  for (const char* name : {"x.kolm", "dir.kolm"}) {
    for (const char* cmd : {"list", "test", "extract"}) {
      RunResult r = run_kolm({cmd, name});
      EXPECT_EQ(r.status, 1) << cmd;
      EXPECT_TRUE(contains(r.err, std::string("Error: '") + name + "' is not a regular file\n" +
                                      "Error: Cannot open '" + name + "'\n"))
          << cmd << r.err;
    }
    RunResult i = run_kolm({"info", name});
    EXPECT_EQ(i.status, 1);
    EXPECT_EQ(i.err, std::string("Error: Cannot open '") + name + "': not a regular file\n");
  }
  write_file("notes.txt", "not an archive at all, but long enough to hold a header and more");
  RunResult l = run_kolm({"list", "notes.txt"});
  EXPECT_EQ(l.status, 1);
  EXPECT_TRUE(contains(l.err, "Error: cannot list 'notes.txt': ")) << l.err;
}

// test names every entry that extract would refuse and fails, so a passing
// test means a complete extraction.
TEST(Trees, TestReportsWhatExtractWouldRefuse) {
  ScratchDir d;
  ArchiveBuilder b;
  auto add = [&b](const std::string& path, const std::string& data, uint32_t attributes) {
    b.add_file(path, data);
    b.meta.back().attributes = attributes;
  };
  add("fine", "data", 0x1A4);
  add("../up", "data", 0x1A4);
  add("dir/", "", 0100644);        // a directory path without directory attributes
  add("plain", "", 0040755);       // directory attributes without the final "/"
  add("emptylink", "", 0120777);   // a link without a target
  add("sub/", "", 0040700);
  save_bytes(d / "t.kolm", b.finish());
  CwdGuard cwd(d.path());
  RunResult t = run_kolm({"test", "t.kolm"});
  EXPECT_EQ(t.status, 1);
  for (const char* p : {"../up", "dir/", "plain"}) {
    EXPECT_TRUE(contains(t.err, std::string("  FAIL: ") + p + " (unsafe path, extract refuses it)\n"))
        << p << t.err;
  }
  EXPECT_TRUE(contains(t.err, "  FAIL: emptylink (not a valid link target, extract refuses it)\n"))
      << t.err;
  EXPECT_TRUE(contains(t.out, "  Test: 2 passed, 4 failed (6 files)\n")) << t.out;
  RunResult x = run_kolm({"extract", "-o", "out", "t.kolm"});
  EXPECT_EQ(x.status, 1);
  EXPECT_TRUE(contains(x.err, ", 4 error(s)\n")) << x.err;
  EXPECT_EQ(read_file(d / "out/fine"), "data");
  struct stat st;
  ASSERT_EQ(lstat((d / "out/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// When the directory sync after the rename fails, the new archive has
// replaced the old one and is complete: the message says so, and what could
// not be made durable, instead of claiming nothing was published.
TEST(Trees, AFailedDirectorySyncAfterPublicationTellsTheTruth) {
  for (const char* err : {"5", "28"}) {  // EIO, ENOSPC
    ScratchDir d;
    write_file(d / "f", "new content");
    write_file(d / "a.kolm", "the old archive");
    CwdGuard cwd(d.path());
    RunResult c = run_program({KOLM_BIN, "compress", "a.kolm", "f"}, "/dev/null",
                              {std::string("LD_PRELOAD=") + KOLM_FAIL_DIRSYNC_LIB,
                               std::string("KOLM_TEST_DIRSYNC_ERRNO=") + err,
                               "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(c.status, 1);
    const std::string text = std::string(err) == "5" ? "Input/output error" : "No space left on device";
    EXPECT_TRUE(contains(c.err, "Error: the new archive is in place, but its directory could not "
                                "be synced (" + text + "):\n"
                                "       the new name may not survive a crash.\n"))
        << c.err;
    EXPECT_FALSE(contains(c.err, "no partial archive was published")) << c.err;
    EXPECT_EQ(run_kolm({"test", "a.kolm"}).status, 0);
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a.kolm", "f"}));
  }
}

// Archives written before links, modes and directories were kept (three
// 0644 files given by name, per file and solid, both KOLM-LZHP; and a small
// tree) extract as before, with their times; and the same files given by
// name are written byte for byte as then, apart from the creation time and
// identifier in the header and the trailer that covers them.
void make_legacy_inputs(const ScratchDir& d) {
  std::string alpha;
  for (int n = 0; n < 300; ++n) alpha += "line " + std::to_string(n) + "\n";
  std::string beta(5000, '\0');
  for (size_t i = 0; i < beta.size(); ++i) beta[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  make_file(d / "alpha.txt", alpha, 0644);
  make_file(d / "beta.bin", beta, 0644);
  make_file(d / "empty", "", 0644);
  for (const char* f : {"alpha.txt", "beta.bin", "empty"}) set_times(d / f, 1600000000, 123456789);
}

constexpr int64_t kLegacyMtime100ns = 16000000001234567;

Bytes load(const std::string& path) {
  const std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

TEST(Trees, ArchivesFromBeforeExtractAsBeforeAndFilesAreWrittenTheSame) {
  ScratchDir d;
  make_legacy_inputs(d);
  const std::string fixtures = std::string(KOLM_FIXTURES_DIR) + "/cli/legacy/";
  CwdGuard cwd(d.path());
  for (const char* name : {"legacy-files.kolm", "legacy-solid.kolm"}) {
    const std::string out = std::string("out-") + name;
    RunResult x = run_kolm({"extract", "-o", out, fixtures + name});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(contains(x.err, "  Extracted 3 file(s), 7.4 KB (")) << x.err;
    for (const char* f : {"alpha.txt", "beta.bin", "empty"}) {
      EXPECT_EQ(read_file(out + "/" + f), read_file(d / f)) << f;
      struct stat st;
      ASSERT_EQ(lstat((out + "/" + f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0644)) << f;
      EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100,
                kLegacyMtime100ns)
          << f;
    }
    // The same inputs now, on one thread (more would add the engine flag):
    // the same bytes outside the header's random fields and the trailer.
    std::vector<std::string> args{"compress", "--lzhp", "-t", "1"};
    if (std::string(name) == "legacy-solid.kolm") args.push_back("--solid");
    args.insert(args.end(), {std::string("new-") + name, "alpha.txt", "beta.bin", "empty"});
    ASSERT_EQ(run_kolm(args).status, 0);
    Bytes before = load(fixtures + name), now = load(d / (std::string("new-") + name));
    ASSERT_EQ(before.size(), now.size()) << name;
    for (Bytes* b : {&before, &now}) {
      std::fill(b->begin() + 12, b->begin() + 36, 0);  // creation time, archive id
      std::fill(b->end() - 32, b->end(), 0);           // trailer
    }
    EXPECT_TRUE(before == now) << name;
  }
  // A tree archived then: its files come back below directories made on the
  // way, as before.
  RunResult x = run_kolm({"extract", "-o", "tree-out", fixtures + "legacy-tree.kolm"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(d / "tree-out/tree/sub/x"), "x in a tree\n");
  EXPECT_EQ(read_file(d / "tree-out/tree/top"), "top\n");
  EXPECT_TRUE(contains(x.err, "  Extracted 2 file(s), 16 B (")) << x.err;
}

// An archive written into the tree it backs up is found there on the next
// run: it is left out with a note instead of failing that run.
TEST(Trees, TheArchiveInsideItsOwnInputTreeIsSkipped) {
  ScratchDir d;
  make_dirs(d / "home/docs");
  write_file(d / "home/docs/a", "a");
  CwdGuard cwd(d.path());
  ASSERT_EQ(run_kolm({"compress", "home/backup.kolm", "home"}).status, 0);
  RunResult again = run_kolm({"compress", "home/backup.kolm", "home"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "  Note: skipping the archive being written: home/backup.kolm\n"))
      << again.err;
  RunResult l = run_kolm({"list", "home/backup.kolm"});
  EXPECT_FALSE(contains(l.out, "backup.kolm ")) << l.out;
  EXPECT_TRUE(contains(l.out, " 3 file(s)\n")) << l.out;  // home/, home/docs/, home/docs/a
  // Named as an input itself it is still refused.
  RunResult named = run_kolm({"compress", "home/backup.kolm", "./home/backup.kolm"});
  EXPECT_EQ(named.status, 1);
}

}  // namespace
