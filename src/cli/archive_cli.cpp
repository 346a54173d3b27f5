// The argument grammar of the archive commands: compress, extract, list,
// test, info and disk. Every usage error is reported before anything is
// created.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive_cli.h"
#include "cli.h"
#include "kolm/disk.h"
#include "kolm/filelist.h"
#include "format/option_bits.h"
#include "kolm/operations.h"
#include "kolm/platform.h"

namespace {

// Which commands accept an option.
constexpr unsigned kCompress = 1, kExtract = 2, kListTest = 4, kBackup = 8, kRestore = 16;
constexpr unsigned kListOnly = 32;  // set beside kListTest for list
constexpr unsigned kDisk = kBackup | kRestore;
constexpr unsigned kAll = kCompress | kExtract | kListTest | kDisk;

enum opt_kind {
  OPT_LEVEL,
  OPT_BLOCK,
  OPT_STORE,
  OPT_FAST,
  OPT_LUMARQ,
  OPT_LZHP,
  OPT_PASSWORD,
  OPT_VERBOSE,
  OPT_SOLID,
  OPT_THREADS,
  OPT_PQ,
  OPT_PQ_ONLY,
  OPT_PQ_SDK,
  OPT_PQ_BOX,
  OPT_DEDUP,
  OPT_COMMENT,
  OPT_COMMENT_FILE,
  OPT_KDF,
  OPT_FORCE,
  OPT_OUTPUT,
  OPT_LEGACY_NO_AIT,
  OPT_QUIET,
  OPT_HELP,
  OPT_TO_STDOUT,
  OPT_LONG,
  OPT_JSON,
  OPT_EXCLUDE,
  OPT_EXCLUDE_FROM,
};

struct opt_def {
  const char* name;
  const char* alias;  // or null
  opt_kind kind;
  bool takes_value;  // "-p" takes an optional value and is handled apart
  unsigned where;
};

const opt_def kOptions[] = {
    {"-l", "--level", OPT_LEVEL, true, kCompress | kDisk},
    {"-b", "--block", OPT_BLOCK, true, kCompress | kDisk},
    {"-s", "--store", OPT_STORE, false, kCompress | kDisk},
    {"-f", "--fast", OPT_FAST, false, kCompress},
    {"--lq", "--lumarq", OPT_LUMARQ, false, kCompress | kDisk},
    {"--lzhp", nullptr, OPT_LZHP, false, kCompress | kDisk},
    {"-p", "--password", OPT_PASSWORD, false, kAll},
    {"-v", "--verbose", OPT_VERBOSE, false, kAll},
    {"--solid", "-S", OPT_SOLID, false, kCompress},
    {"-t", "--threads", OPT_THREADS, true, kCompress | kExtract | kDisk},
    {"--pq", nullptr, OPT_PQ, true, kAll},
    {"--pq-only", nullptr, OPT_PQ_ONLY, true, kAll},
    {"--pq-sdk", nullptr, OPT_PQ_SDK, true, kCompress | kExtract | kListTest},
    {"--pq-box", nullptr, OPT_PQ_BOX, true, kCompress | kExtract | kListTest},
    {"--dedup", "-D", OPT_DEDUP, false, kCompress | kDisk},
    {"-c", "--comment", OPT_COMMENT, true, kCompress | kDisk},
    {"--comment-file", nullptr, OPT_COMMENT_FILE, true, kCompress | kDisk},
    {"--kdf", nullptr, OPT_KDF, true, kCompress | kDisk},
    {"-y", "--force", OPT_FORCE, false, kCompress},
    {"-o", "--output", OPT_OUTPUT, true, kExtract},
    {"--allow-legacy-no-ait", nullptr, OPT_LEGACY_NO_AIT, false, kExtract | kListTest | kRestore},
    {"-q", "--quiet", OPT_QUIET, false, kAll},
    {"-h", "--help", OPT_HELP, false, kAll},
    {"-O", "--to-stdout", OPT_TO_STDOUT, false, kExtract},
    {"-l", "--long", OPT_LONG, false, kListOnly},
    {"--json", nullptr, OPT_JSON, false, kListOnly},
    {"--exclude", nullptr, OPT_EXCLUDE, true, kCompress},
    {"--exclude-from", nullptr, OPT_EXCLUDE_FROM, true, kCompress},
};

void print_unknown_option(unsigned cmd, const char* a) {
  if (cmd & (kCompress | kDisk))
    std::fprintf(stderr, "Error: Unknown option '%s'\n", a);
  else
    std::fprintf(stderr, "Unknown option '%s'\n", a);
}

// The exclude patterns of compress: arguments of --exclude (pointing into
// argv) and the lines of --exclude-from files (owned here).
struct exclude_list {
  const char** patterns = nullptr;
  bool* owned = nullptr;
  int count = 0;
  int capacity = 0;

  exclude_list() = default;
  exclude_list(const exclude_list&) = delete;
  exclude_list& operator=(const exclude_list&) = delete;
  ~exclude_list() {
    for (int i = 0; i < count; ++i) {
      if (owned[i]) std::free(const_cast<char*>(patterns[i]));
    }
    std::free(patterns);
    std::free(owned);
  }
  // False when memory runs out (an owned pattern is then freed).
  bool add(const char* p, bool own) {
    if (count == capacity) {
      const int cap = capacity == 0 ? 16 : capacity * 2;
      const char** np =
          static_cast<const char**>(std::realloc(patterns, static_cast<size_t>(cap) * sizeof *np));
      if (np != nullptr) patterns = np;
      bool* no = np != nullptr ? static_cast<bool*>(std::realloc(owned, static_cast<size_t>(cap)))
                               : nullptr;
      if (no != nullptr) owned = no;
      if (np == nullptr || no == nullptr) {
        if (own) std::free(const_cast<char*>(p));
        return false;
      }
      capacity = cap;
    }
    patterns[count] = p;
    owned[count] = own;
    ++count;
    return true;
  }
};

struct cli_run {
  kolm_options_t* o;
  unsigned cmd;
  int force;
  const char* outdir;
  exclude_list* excludes = nullptr;  // compress only
};

// Adds every non-empty line of FILE (without its line end) as an exclude
// pattern. 0, or -1 after printing an error.
int read_exclude_file(exclude_list* list, const char* path) {
  FILE* f = kolm_fopen_path(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "Error: --exclude-from: cannot open '%s'\n", path);
    return -1;
  }
  char line[4096];
  int result = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    size_t n = std::strlen(line);
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      std::fprintf(stderr, "Error: --exclude-from: line too long in '%s'\n", path);
      result = -1;
      break;
    }
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (n == 0) continue;
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy != nullptr) std::memcpy(copy, line, n + 1);
    if (copy == nullptr || !list->add(copy, true)) {
      std::fputs("Error: out of memory\n", stderr);
      result = -1;
      break;
    }
  }
  if (result == 0 && std::ferror(f)) {
    std::fprintf(stderr, "Error: --exclude-from: cannot read '%s'\n", path);
    result = -1;
  }
  std::fclose(f);
  return result;
}

// The command word whose usage "-h" prints.
const char* command_word(unsigned cmd, const char* read_cmd) {
  if (cmd == kCompress) return "compress";
  if (cmd & kDisk) return "disk";
  return read_cmd;
}

// One option argument as written: "--name=value" is the option "--name"
// with an attached value; so is "-l9" for a short option that takes a
// value ("-l", "-b", "-t", "-c", "-o"). "-p" never takes an attached value:
// "-p" followed by text stays an unknown option.
struct opt_token {
  char name[32];
  const char* value;  // the attached value, or null
};

void split_option(const char* a, opt_token* t) {
  t->value = nullptr;
  const char* eq = a[0] == '-' && a[1] == '-' ? std::strchr(a, '=') : nullptr;
  size_t n = std::strlen(a);
  if (eq != nullptr) {
    n = static_cast<size_t>(eq - a);
    t->value = eq + 1;
  } else if (a[0] == '-' && a[1] != '-' && a[1] != '\0' && a[2] != '\0') {
    for (const opt_def& od : kOptions) {
      if (od.takes_value && od.name[1] == a[1] && od.name[2] == '\0') {
        n = 2;
        t->value = a + 2;
        break;
      }
    }
  }
  if (n >= sizeof t->name) {
    // No option is this long: the whole argument stays the (unknown) name.
    n = 0;
    t->value = nullptr;
  }
  std::memcpy(t->name, a, n);
  t->name[n] = '\0';
}

// "--pass-file=FILE" and the other password sources with an attached
// value: the source parser sees the two words it expects. 0 when the name
// is not a source, 1 when handled, -1 after an error (a source that takes
// no value is given one: unknown option).
int parse_attached_password_source(const cli_run& r, const opt_token& t, const char* a) {
  // The prompt takes no value: refused before anything is asked.
  if (streq(t.name, "--password-prompt")) {
    print_unknown_option(r.cmd, a);
    return -1;
  }
  char* words[3] = {const_cast<char*>(t.name), const_cast<char*>(t.value), nullptr};
  int k = 0;
  const int ps =
      parse_password_source(2, words, &k, r.o, (r.cmd & (kCompress | kBackup)) ? 1 : 0);
  if (ps == 1 && k != 1) {
    print_unknown_option(r.cmd, a);
    return -1;
  }
  return ps;
}

// Copies at most cap - 1 bytes and terminates.
void copy_bounded(char* dst, size_t cap, const char* src) {
  // cap must be at least 1: cap - 1 is unsigned and would wrap at 0, letting the copy run past
  // dst.
  size_t n = std::strlen(src);
  if (n > cap - 1) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Reads a whole option value: decimal digits, with `suffixes` also one K, M
// or G (1024, 1024^2, 1024^3; either case). A value too large for 64 bits
// reads as the largest one, so it is clamped like any other large value.
// False for anything else (empty, a sign, other characters), which the
// caller refuses rather than guess what was meant.
bool parse_count(const char* v, bool suffixes, uint64_t* out) {
  if (v == nullptr || *v < '0' || *v > '9') return false;
  uint64_t n = 0;
  bool saturated = false;
  for (; *v >= '0' && *v <= '9'; ++v) {
    const uint64_t digit = static_cast<uint64_t>(*v - '0');
    if (n > (UINT64_MAX - digit) / 10) saturated = true;
    if (!saturated) n = n * 10 + digit;
  }
  int shift = 0;
  if (suffixes && *v != '\0') {
    switch (*v) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: return false;
    }
    ++v;
  }
  if (*v != '\0') return false;
  if (saturated || (shift > 0 && n > (UINT64_MAX >> shift))) {
    n = UINT64_MAX;
  } else {
    n <<= shift;
  }
  *out = n;
  return true;
}

// The value as an int for clamping: anything above INT_MAX reads as INT_MAX.
int as_int(uint64_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(v); }

int invalid_value(const char* v, const char* option) {
  std::fprintf(stderr, "Error: invalid value '%s' for %s\n", v, option);
  return -1;
}

// Reads at most 4095 bytes of FILE as the comment, without its trailing line
// ends. Returns 0, or -1 after printing an error.
int read_comment_file(kolm_options_t* o, const char* path) {
  FILE* f = kolm_fopen_path(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "Error: --comment-file: cannot open '%s'\n", path);
    return -1;
  }
  // One byte is held back for the terminator, so n is a valid index into comment even when the
  // file is longer.
  size_t n = std::fread(o->comment, 1, sizeof o->comment - 1, f);
  std::fclose(f);
  o->comment[n] = 0;
  while (n > 0 && (o->comment[n - 1] == '\r' || o->comment[n - 1] == '\n')) o->comment[--n] = 0;
  if (n > 0) o->has_comment = 1;
  return 0;
}

void print_unknown(const cli_run& r, const char* a) { print_unknown_option(r.cmd, a); }

// Parses the option at argv[*i]. Returns 1 when handled (*i at the last
// argument consumed), 2 after printing the command's usage for "-h", -1
// after printing an error.
int parse_option(cli_run& r, int argc, char** argv, int* i, const char* read_cmd = nullptr) {
  kolm_options_t* o = r.o;
  int ps = parse_password_source(argc, argv, i, o, (r.cmd & (kCompress | kBackup)) ? 1 : 0);
  if (ps != 0) return ps;

  const char* a = argv[*i];
  opt_token tok;
  split_option(a, &tok);
  if (tok.value != nullptr && tok.name[1] == '-') {
    ps = parse_attached_password_source(r, tok, a);
    if (ps != 0) return ps;
  }
  const opt_def* d = nullptr;
  for (const opt_def& od : kOptions) {
    if ((od.where & r.cmd) && (streq(tok.name, od.name) || (od.alias && streq(tok.name, od.alias)))) {
      d = &od;
      break;
    }
  }
  // An attached value belongs to an option that takes one; "--password="
  // is the long form of "-p" with its value.
  if (d != nullptr && tok.value != nullptr && !d->takes_value && d->kind != OPT_PASSWORD) {
    d = nullptr;
  }
  if (d == nullptr && r.cmd == kBackup && streq(a, "--allow-legacy-no-ait")) {
    std::fputs("Error: --allow-legacy-no-ait is valid only for disk restore.\n", stderr);
    return -1;
  }
  if (d == nullptr || (d->takes_value && tok.value == nullptr && *i + 1 >= argc)) {
    print_unknown(r, a);
    return -1;
  }
  const char* v = !d->takes_value ? nullptr : tok.value != nullptr ? tok.value : argv[++*i];
  uint64_t n = 0;
  switch (d->kind) {
    case OPT_LEVEL:
      if (!parse_count(v, false, &n)) return invalid_value(v, tok.name);
      o->level = clamp_int(as_int(n), 1, 9);
      break;
    case OPT_BLOCK: {
      if (!parse_count(v, true, &n)) return invalid_value(v, tok.name);
      if (n < 65536) n = 65536;
      if (n > 268435456) n = 268435456;
      o->block_size = static_cast<uint32_t>(n);
      break;
    }
    case OPT_STORE: o->codec_id = KOLM_CODEC_STORE; break;
    case OPT_FAST: o->codec_id = KOLM_CODEC_LZ; break;
    case OPT_LUMARQ: o->codec_id = KOLM_CODEC_LUMARQ; break;
    case OPT_LZHP: o->codec_id = KOLM_CODEC_LZHP; break;
    case OPT_PASSWORD:
      o->encrypt = 1;
      // "--password=PW" carries its value; "-p" takes the next argument
      // unless it looks like an option.
      if (tok.value != nullptr || (*i + 1 < argc && !isopt(argv[*i + 1]))) {
        const char* pw = tok.value != nullptr ? tok.value : argv[++*i];
        // An empty password would seal an archive that no reader accepts.
        if (pw[0] == '\0') {
          std::fputs("Error: password cannot be empty.\n", stderr);
          return -1;
        }
        copy_bounded(o->password, sizeof o->password, pw);
      } else if (prompt_for_password(o, (r.cmd & (kCompress | kBackup)) ? 1 : 0) != 0) {
        return -1;
      }
      break;
    case OPT_VERBOSE: kolm_internal_set_verbose(o); break;
    case OPT_SOLID: o->solid = 1; break;
    case OPT_THREADS:
      if (!parse_count(v, false, &n)) return invalid_value(v, tok.name);
      o->threads = as_int(n);
      if (r.cmd & (kCompress | kExtract)) o->threads = clamp_int(o->threads, 0, 64);
      break;
    case OPT_PQ:
    case OPT_PQ_ONLY:
    case OPT_PQ_SDK:
    case OPT_PQ_BOX:
      if (d->kind == OPT_PQ_ONLY)
        o->pqonly_mode = 1;
      else
        o->pq_mode = 1;
      if (d->kind == OPT_PQ_SDK) o->sdk_mode = 1;
      if (d->kind == OPT_PQ_BOX) o->box_mode = 1;
      o->encrypt = 1;
      copy_bounded(o->keyfile, sizeof o->keyfile, v);
      break;
    case OPT_DEDUP: o->dedup = 1; break;
    case OPT_COMMENT:
      copy_bounded(o->comment, sizeof o->comment, v);
      o->has_comment = 1;
      break;
    case OPT_COMMENT_FILE:
      if (read_comment_file(o, v) != 0) return -1;
      break;
    case OPT_KDF:
      if (streq(v, "pbkdf2")) {
        o->kdf_legacy_pbkdf2 = 1;
      } else if (streq(v, "argon2id") || streq(v, "argon2")) {
        std::fputs("Error: --kdf argon2id requires a WITH_SDK=1 build with system libmarqsdk.\n",
                   stderr);
        return -1;
      } else {
        std::fprintf(stderr, "Error: unsupported --kdf value '%s'.\n", v);
        return -1;
      }
      break;
    case OPT_FORCE: r.force = 1; break;
    case OPT_OUTPUT: r.outdir = v; break;
    case OPT_LEGACY_NO_AIT: kolm_internal_allow_legacy_no_ait(o); break;
    case OPT_QUIET: o->quiet = 1; break;
    case OPT_TO_STDOUT: o->to_stdout = 1; break;
    case OPT_LONG: o->list_format = KOLM_LIST_LONG; break;
    case OPT_JSON: o->list_format = KOLM_LIST_JSON; break;
    case OPT_EXCLUDE:
      if (!r.excludes->add(v, false)) {
        std::fputs("Error: out of memory\n", stderr);
        return -1;
      }
      break;
    case OPT_EXCLUDE_FROM:
      if (read_exclude_file(r.excludes, v) != 0) return -1;
      break;
    case OPT_HELP:
      kolm_print_command_help(command_word(r.cmd, read_cmd), stdout);
      return 2;
  }
  return 1;
}

void password_strength_warning(const char* pw) {
  const size_t len = std::strlen(pw);
  if (len < 8) {
    std::fprintf(stderr,
                 "  WARNING: Password is very short (%zu chars). Use 12+ chars for security.\n",
                 len);
    return;
  }
  // Between 8 and 11 characters the four flags count kinds of character: "abcdef12" has two and
  // draws the warning, "Abcdef12" has three and does not. Bytes outside ASCII letters and digits
  // count as other.
  if (len > 11) return;
  int lower = 0, upper = 0, digit = 0, other = 0;
  for (size_t k = 0; k < len; k++) {
    const unsigned char c = static_cast<unsigned char>(pw[k]);
    if (c >= 'a' && c <= 'z')
      lower = 1;
    else if (c >= 'A' && c <= 'Z')
      upper = 1;
    else if (c >= '0' && c <= '9')
      digit = 1;
    else
      other = 1;
  }
  if (lower + upper + digit + other <= 2)
    std::fputs("  WARNING: Weak password. Use 12+ chars with mixed case, digits, and symbols.\n",
               stderr);
}

bool ends_with_kolm(const char* s) {
  const size_t n = std::strlen(s);
  // The length test keeps s + n - 5 inside the string. The match is case-sensitive, and ".kolm"
  // alone passes.
  return n >= 5 && std::strcmp(s + n - 5, ".kolm") == 0;
}

// The options of one command hold the password, the keyring and the
// decoded comment: they are wiped on every way out of the command.
struct options_guard {
  kolm_options_t* o;
  // The guard is declared after the options it points to, so it is destroyed first and the wipe
  // still finds them alive.
  ~options_guard() { kolm_secure_wipe(o, sizeof *o); }
};

int status_of(kolm_error_t e) { return e == KOLM_OK ? 0 : 1; }

// The member arguments of extract, list and test.
struct member_list {
  const char** names;
  int count = 0;
  explicit member_list(int argc)
      : names(static_cast<const char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)))) {}
  ~member_list() { std::free(names); }
  member_list(const member_list&) = delete;
  member_list& operator=(const member_list&) = delete;
  bool ok() const { return names != nullptr; }
  void add(const char* name) { names[count++] = name; }
};

}  // namespace

int kolm_cmd_compress(int argc, char** argv) {
  static const char kRequires[] = "Error: compress requires <output.kolm> <files/dirs...>\n";
  if (argc < 3) {
    std::fputs(kRequires, stderr);
    return 1;
  }
  kolm_options_t o;
  kolm_default_options(&o);
  options_guard guard{&o};
  exclude_list excludes;
  cli_run r{&o, kCompress, 0, nullptr, &excludes};
  int i = 2;
  for (; i < argc && isopt(argv[i]); i++) {
    const int rc = parse_option(r, argc, argv, &i);
    if (rc != 1) return rc < 0 ? 1 : 0;
  }
  if (i >= argc - 1) {
    std::fputs(kRequires, stderr);
    return 1;
  }
  const char* output = argv[i];
  const int first_input = i + 1;
  for (int k = first_input; k < argc && !streq(argv[k], "--"); k++) {
    if (is_help_word(argv[k])) return kolm_print_command_help("compress", stdout) == 0 ? 0 : 1;
    if (isopt(argv[k])) {
      std::fprintf(stderr,
                   "Error: option '%s' appears after the output archive.\n"
                   "       In compress, all options (including -p/--pq) must come BEFORE\n"
                   "       the output archive name. Example:\n"
                   "         kolm compress -p PASSWORD %s %s ...\n",
                   argv[k], output, k == first_input ? "<files>" : argv[first_input]);
      return 1;
    }
  }
  if (!r.force && !ends_with_kolm(output) && kolm_is_regular_file(output)) {
    std::fprintf(stderr,
                 "Error: refusing to overwrite existing file '%s' as the output archive\n"
                 "       (it does not end in .kolm). If you meant to set a password, use\n"
                 "       '-p<password>' or put '-p PASSWORD' BEFORE the archive name.\n"
                 "       Pass -y/--force to overwrite '%s' anyway.\n",
                 output, output);
    return 1;
  }

  kolm_filelist_t list;
  kolm_filelist_init(&list);
  list.excludes = excludes.patterns;
  list.exclude_count = excludes.count;
  list.quiet = o.quiet;
  kolm_filelist_skip_output(&list, output);
  int k = first_input;
  if (k < argc && streq(argv[k], "--")) k++;
  for (; k < argc; k++) {
    if (streq(argv[k], output)) {
      std::fprintf(stderr, "Error: input '%s' is the same as the output archive.\n", argv[k]);
      kolm_filelist_free(&list);
      return 1;
    }
    kolm_collect_files(&list, argv[k], argv[k]);
    if (kolm_internal_filelist_failed(&list)) break;
  }
  kolm_collect_finish(&list);
  if (kolm_internal_filelist_failed(&list)) {
    std::fputs("Error: input collection was incomplete; archive was not created.\n", stderr);
    kolm_filelist_free(&list);
    return 1;
  }
  const int excluded = list.excluded;
  if (list.count == 0) {
    std::fputs("Error: No files found.\n", stderr);
    kolm_filelist_free(&list);
    return 1;
  }
  if (!o.quiet) banner();
  if (o.encrypt && o.password[0] != 0) password_strength_warning(o.password);

  // Solid streams run on the worker pool too: their blocks are cut from
  // the one stream and encoded independently, with the same records.
  o.threads = kolm_resolve_threads(o.threads);
  if (!o.quiet) {
    std::fprintf(stderr, "  Collected %d file(s) for compression%s\n", list.count,
                 o.solid ? " (SOLID MODE)" : "");
    if (list.skipped > 0) {
      std::fprintf(stderr, "  Skipped %d item(s) that cannot be stored faithfully\n", list.skipped);
    }
    if (excluded > 0) std::fprintf(stderr, "  Excluded %d item(s) by --exclude\n", excluded);
    if (o.threads >= 2) std::fprintf(stderr, "  Threads: %d\n", o.threads);
    if (o.encrypt) std::fputs("  Encryption: ENABLED\n", stderr);
    std::fputs("\n", stderr);
  }

  kolm_error_t e = o.solid ? kolm_compress_solid(output, list.arc_paths, list.paths, list.count, &o)
                           : kolm_compress_files(output, list.arc_paths, list.paths, list.count, &o);
  kolm_filelist_free(&list);
  // The writers give no message of their own when memory runs out.
  if (e == KOLM_ERR_NOMEM) std::fputs("Error: Out of memory\n", stderr);
  return status_of(e);
}

int kolm_cmd_read(int argc, char** argv, const char* cmd) {
  const unsigned kind = streq(cmd, "extract") ? kExtract
                        : streq(cmd, "list")  ? (kListTest | kListOnly)
                                              : kListTest;
  if (argc < 3) {
    std::fprintf(stderr, "Error: %s requires <archive.kolm>\n", cmd);
    return 1;
  }
  kolm_options_t o;
  kolm_default_options(&o);
  options_guard guard{&o};
  cli_run r{&o, kind, 0, nullptr};
  const char* archive = nullptr;
  // The arguments after the archive that are not options name members; they
  // point into argv, which outlives the command.
  member_list members(argc);
  if (!members.ok()) {
    std::fputs("Error: out of memory\n", stderr);
    return 1;
  }
  for (int i = 2; i < argc; i++) {
    if (isopt(argv[i])) {
      const int rc = parse_option(r, argc, argv, &i, cmd);
      if (rc != 1) return rc < 0 ? 1 : 0;
    } else if (archive != nullptr) {
      members.add(argv[i]);
    } else {
      archive = argv[i];
    }
  }
  o.members = members.names;
  o.member_count = members.count;
  // "-v" asks list for its long format.
  if ((kind & kListOnly) && kolm_internal_verbose(&o) && o.list_format == KOLM_LIST_TABLE) {
    o.list_format = KOLM_LIST_LONG;
  }
  if (archive == nullptr) {
    std::fprintf(stderr, "Error: %s requires <archive.kolm>\n", cmd);
    return 1;
  }
  kolm_error_t e;
  if (streq(cmd, "extract")) {
    if (!o.quiet) banner();
    e = kolm_extract_archive(archive, r.outdir, &o);
  } else if (streq(cmd, "test")) {
    if (!o.quiet) banner();
    e = kolm_test_archive(archive, &o);
  } else {
    e = kolm_list_archive(archive, &o);
  }
  return status_of(e);
}

int kolm_cmd_info(int argc, char** argv) {
  // The argument after the command word is the archive, whatever it looks
  // like, except the words that ask for the usage or quiet output (info
  // prints nothing but its table and errors, so quiet changes nothing).
  int i = 2;
  if (i < argc && (streq(argv[i], "-q") || streq(argv[i], "--quiet"))) ++i;
  if (i < argc && is_help_word(argv[i])) return kolm_print_command_help("info", stdout) == 0 ? 0 : 1;
  if (i >= argc) {
    std::fputs("Error: info requires <archive.kolm>\n", stderr);
    return 1;
  }
  return kolm_archive_info(argv[i]) == KOLM_OK ? 0 : 1;
}

int kolm_cmd_disk(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kDiskHelp, stderr);
    return 1;
  }
  const char* sub = argv[2];
  const bool backup = streq(sub, "backup");
  if (!backup && !streq(sub, "restore")) {
    std::fputs("Error: disk subcommand must be 'backup' or 'restore'\n", stderr);
    return 1;
  }
  kolm_options_t o;
  kolm_default_options(&o);
  options_guard guard{&o};
  cli_run r{&o, backup ? kBackup : kRestore, 0, nullptr};
  int i = 3;
  for (; i < argc && isopt(argv[i]); i++) {
    const int rc = parse_option(r, argc, argv, &i);
    if (rc != 1) return rc < 0 ? 1 : 0;
  }
  if (i >= argc - 1) {
    std::fprintf(stderr, "Error: disk %s requires <archive> <device/file>\n", sub);
    return 1;
  }
  const char* archive = argv[i];
  const char* target = argv[i + 1];
  if (!o.quiet) {
    banner();
    std::fputs(backup ? "  Full-Disk Backup\n" : "  Full-Disk Restore\n", stderr);
    std::fputs("  \u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
               "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
               "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\n\n",
               stderr);
  }
  const kolm_error_t e =
      backup ? kolm_disk_backup(archive, target, &o) : kolm_disk_restore(archive, target, &o);
  return status_of(e);
}
