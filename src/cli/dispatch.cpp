/*
 * Turns the program's argument vector into a single command call and prints the texts that belong
 * to no single command: banner, general help and version. Control enters at kolm_cli_main, which
 * probes the CPU first, answers help and version requests itself, then offers "<command> -h" to
 * the per-command help before comparing the word with each command name. The chosen handler gets
 * argc and argv unchanged, and its return value becomes the exit status. The small string helpers
 * here accept null pointers and are shared with the other command sources.
 */
#include <cstdio>
#include <cstring>

#include "archive_cli.h"
#include "bench.h"
#include "cli.h"
#include "keygen.h"
#include "kolm/archive.h"
#include "kolm/platform.h"
#include "kolm/types.h"
#include "version.h"

namespace {

// These three strings form the first banner line, "KOLM <version> - <tagline>"; the version is
// also printed by the version command.
const char* const kProgramName = "KOLM";
const char* const kVersion = KOLM_PROGRAM_VERSION;
const char* const kTagline = "Post-quantum backup compression";
// The banner and the version text take the format number from the library's macros, while the help
// literal below spells out v1.6 itself, so a format change has to be made there too.
constexpr int kFormatMajor = KOLM_VERSION_MAJOR;
constexpr int kFormatMinor = KOLM_VERSION_MINOR;
// Unsigned because the version text prints it with %04X, which pads the codec number to at least
// four hex digits.
constexpr unsigned kDefaultCodecShown = KOLM_CODEC_LUMARQ;
// Used for display in the version text. Changing it alters what is printed, not how keys are
// derived, so it has to be kept equal to the count the key derivation really uses.
constexpr int kPbkdf2Iterations = 600000;

// Closes both the help and the version text.
const char* const kLicenseBlock =
    "Copyright (C) 2026 the kolm developers.\n"
    "Licensed under the Apache License, Version 2.0; see LICENSE or\n"
    "https://www.apache.org/licenses/LICENSE-2.0. There is NO WARRANTY.\n"
    "Report problems through the kolm project's issue tracker.\n";

// Written with fputs, never as a format string, so a percent sign may be added without escaping.
// The raw literal ends at the first )KOLM" sequence, which therefore cannot occur in the text.
// Option names, defaults and figures such as 600k are plain text here and do not follow the
// parsers or the constants above.
const char* const kHelpText = R"KOLM(
Usage:
  kolm compress [OPTIONS] <output.kolm> <files/dirs...>
  kolm extract  [OPTIONS] <archive.kolm>
  kolm list     [OPTIONS] <archive.kolm>
  kolm test     [OPTIONS] <archive.kolm>
  kolm info     <archive.kolm>           Archive metadata (no password needed)
  kolm bench    <files/dirs...>          Compare levels 1-9
  kolm disk     backup|restore            Full-disk backup/restore
  kolm keygen                            Key generation
  kolm version
  kolm help

Note: archive extension and format remain .kolm/v1.6.
      `kolm` is the primary command. A `lumarq` compatibility alias
      is optional (INSTALL_LEGACY_ALIAS=1).

Compress Options:
  -l, --level <1-9>     Compression level (default: 7)
                          1-2: fast, automatic 128 KiB blocks
                          3-4: balanced, automatic 1 MiB blocks
                          5-6: high, automatic 2 MiB blocks
                          7: default, automatic 4 MiB blocks
                          8-9: maximum, automatic 8 MiB blocks
  -b, --block <SIZE>    Override the automatic block size in bytes
  -s, --store           Store without compression
  -f, --fast            Use fast LZ codec (less compression)
      Default codec: automatic; Lumarq LZ + ANS on AVX2/NEON,
      with portable KOLM-LZHP fallback on other CPUs.
  --lq, --lumarq        Force Lumarq codec (LZ + ANS entropy)
  --lzhp                Use KOLM-LZHP codec (LZ77+Huffman, no SIMD needed)
  -p, --password <PW>   Encrypt with AES-256 (visible in process arguments)
  --password-prompt     Read the password interactively without echo
  --pass-file <FILE>    Read the password from the first line of FILE
  --pass-fd <FD>        Read the password from an inherited file descriptor
                          All options must precede <output.kolm>.
  --kdf <pbkdf2>            KDF for password mode. Default (and only, this build):
                            PBKDF2-SHA256 600k. Argon2id needs a WITH_SDK=1 build.
  -c, --comment <TEXT>  Embed a free-form archive comment (v2.4.3+).
  --comment-file <FILE>     Read comment from file (max 4096 bytes).
  --pq <pubkey>         Post-quantum HYBRID encryption (ML-KEM-768 + X25519) [recommended]
  --pq-only <pubkey>    FULL post-quantum encryption (ML-KEM-768 only, no classical layer)
  --pq-sdk <pubkey>     Post-quantum encryption via libmarqsdk (WITH_SDK=1 builds only)
  --pq-box <pubkey>     Post-quantum sealed box via libpqlumarq (WITH_PQBOX=1 builds only)
  --dedup, -D           Block-level deduplication
  --solid               Solid mode (single stream)
  -y, --force           Overwrite an existing non-.kolm file as the output archive
  -v, --verbose         Verbose per-file output
  -t, --threads <N>     Thread count (0=auto, 1=single, 2-64=explicit)
  --exclude <PATTERN>   Leave out matching paths and names, * ? [...] (repeatable)
  --exclude-from <FILE> Read exclude patterns from FILE, one per line
  -q, --quiet           Print only errors and warnings (every command)
  -h, --help            Print the usage of one command (kolm <command> --help)

Extract/List/Test Options:
  -o, --output <DIR>    Output directory (extract only)
  -p, --password <PW>   Decryption password (visible in process arguments)
  --password-prompt     Read the password interactively without echo
  --pass-file <FILE>    Read the password from the first line of FILE
  --pass-fd <FD>        Read the password from an inherited file descriptor
  --pq <privkey>        Post-quantum HYBRID decryption (ML-KEM-768 + X25519)
  --pq-only <privkey>   FULL post-quantum decryption (ML-KEM-768 only)
  --pq-sdk <privkey>    Post-quantum decryption via libmarqsdk (WITH_SDK=1 builds only)
  --pq-box <privkey>    Post-quantum sealed-box decryption (libpqlumarq)
  --allow-legacy-no-ait  Accept a trusted old archive without its integrity trailer
  -v, --verbose         Verbose output
  -t, --threads <N>     Thread count for decompression
  -q, --quiet           Print only errors, warnings and results
  [MEMBER...]           Only these paths, directories or patterns * ? [...]
  -O, --to-stdout       Write the files' contents to standard output (extract only)
  -l, --long            Kind, mode, sizes, time and path (list only; also -v)
  --json                The listing as a JSON array (list only)

Keygen Options:
  -o <file>             Output keyfile path (required)
  --pub                 Export public key from existing private key (-k)
  -k <privkey>          Source private keyfile (with --pub)
  (default)             Generate HYBRID keypair (ML-KEM-768 + X25519) for --pq
  --pq-only             Generate FULL post-quantum keypair (ML-KEM-768 only) for --pq-only
  --sdk, --pq-sdk       Generate SDK v2 keypair (libmarqsdk; WITH_SDK=1 builds only)
  --box, --pq-box       Generate pq-box keypair (libpqlumarq; WITH_PQBOX=1 builds only)
                          Use each key with its matching mode.

Directories are traversed recursively.
Option values may be attached: --level=9, -l9, -t4, -o DIR as -oDIR (never -p).

Examples:
  # Post-quantum HYBRID workflow (--pq, recommended)
  kolm keygen -o mykey.key                                   # Generate hybrid private key
  kolm keygen --pub -o pub.key -k mykey.key                  # Export public key
  kolm compress --pq pub.key backup.kolm ~/Documents/        # Encrypt
  kolm extract  --pq mykey.key backup.kolm -o ~/restored/    # Decrypt

  # Full (pure) post-quantum workflow (--pq-only, ML-KEM-768 only)
  kolm keygen --pq-only -o pqkey                            # Generate pq-only private key
  kolm keygen --pub --pq-only -o pqkey.pub -k pqkey          # Export public key
  kolm compress --pq-only pqkey.pub backup.kolm files/       # Encrypt (no classical layer)
  kolm extract  --pq-only pqkey backup.kolm -o out/          # Decrypt

  # Conventional / password (PBKDF2-SHA256)
  kolm compress backup.kolm ~/Documents/                     # No encryption
  kolm compress -l 9 -p plumtart secure.kolm data/           # Password + max compression
  kolm list secure.kolm -p plumtart                          # List with password
  kolm extract -o restored/ -p plumtart secure.kolm          # Extract with password
  kolm bench ~/Documents/                                # Benchmark

  # Optional modes require system development packages at build time:
  #   WITH_SDK=1: keygen --sdk, compress/extract --pq-sdk
  #   WITH_PQBOX=1: keygen --box, compress/extract --pq-box

Default codec: Auto (Lumarq 2.65.3 with AVX2/NEON; LZHP fallback)
Encryption:    AES-256-CTR + HMAC-SHA256 (Encrypt-then-MAC)
KDF:           PBKDF2-SHA256 600k iter (default; Argon2id needs WITH_SDK=1)
Post-quantum:  --pq (hybrid ML-KEM-768 + X25519, recommended); --pq-only (ML-KEM-768 only)
Format:        v1.6; 5.2.2 adds flag-gated disk/dedup records
)KOLM";

// Reads the global kolm_cpu, so kolm_detect_cpu must have run before the call; kolm_cli_main does
// that as its first step.
void print_version(void) {
  // The arguments must stay in the order of the conversions: version string, two format numbers,
  // codec, iteration count, licence. The licence goes through %s so its text is not parsed as a
  // format.
  std::printf(
      "kolm %s (KOLM)\n"
      "Format: v%d.%d | Archive extension: .kolm (unchanged)\n"
      "Codec: Lumarq 2.65.3 (0x%04X) \xE2\x80\x94 LZ + ANS, optimal parser + large-window extreme\n"
      "Encryption: AES-256-CTR + HMAC-SHA256\n"
      "KDF: PBKDF2-SHA256 %d iter (default; Argon2id needs WITH_SDK=1)\n"
      "Post-quantum: --pq hybrid (ML-KEM-768 + X25519), --pq-only (ML-KEM-768 only)\n"
      "Build integrations: libmarqsdk=disabled, libpqlumarq=disabled\n"
      "%s",
      kVersion, kFormatMajor, kFormatMinor, kDefaultCodecShown, kPbkdf2Iterations, kLicenseBlock);
  std::fputs("HW accel (this CPU):", stdout);
  // Records whether a feature was named, so that the line never ends after its colon with nothing
  // behind it.
  bool any = false;
  // Both flags are required: a CPU that reports AES-NI without AVX is not credited with it here,
  // and with no other feature the line ends in "none".
  if (kolm_cpu.has_aesni && kolm_cpu.has_avx) {
    std::fputs(" AES-NI", stdout);
    any = true;
  }
  if (kolm_cpu.has_shani) {
    std::fputs(" SHA-NI", stdout);
    any = true;
  }
  if (kolm_cpu.has_avx2) {
    std::fputs(" AVX2(codec)", stdout);
    any = true;
  }
  if (!any) std::fputs(" none (portable C fallback)", stdout);
  std::fputs("\n", stdout);
}

// The full word of a command given by any of its names, or null.
const char* canonical_command(const char* cmd) {
  // Each pair holds the full word first, then its short form. "disk" and "keygen" have no short
  // form and repeat the word to fill the slot. A new command needs a pair here as well as a branch
  // in kolm_cli_main; without the pair, "-h" after it goes to the command's own parser.
  static const char* const kNames[][2] = {
      {"info", "i"},  {"compress", "c"}, {"extract", "x"}, {"list", "l"},
      {"test", "t"},  {"bench", "b"},    {"disk", "disk"}, {"keygen", "keygen"},
  };
  for (const auto& n : kNames) {
    // Either name returns the full word, for example "x" gives "extract". The pointer refers to a
    // string literal, so it stays valid and needs no freeing.
    if (streq(cmd, n[0]) || streq(cmd, n[1])) return n[0];
  }
  // The caller treats null as "no help to show" and goes on to the ordinary dispatch, which
  // reports the unknown word.
  return nullptr;
}

}  // namespace

// Looks at the first character alone, so a lone "-" or a negative number such as "-5" counts as an
// option too. Null and the empty string do not.
int isopt(const char* a) { return a != nullptr && a[0] == '-'; }

// Null equals nothing, not even another null, so callers may pass an optional argument without
// checking it first.
int streq(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

namespace {

// Overloads the public banner(), which takes no argument, so the same text can go to either
// stream. The unnamed namespace is closed and reopened around isopt and streq because other
// sources link to those two.
void banner(FILE* to) {
  std::fprintf(to,
               "%s %s - %s\nFormat v%d.%d | Codec: Lumarq + KOLM-LZ | Checksum: XXH64\n"
               "Encryption: AES-256-CTR + HMAC-SHA256 | KDF: PBKDF2-SHA256 (Argon2id needs a "
               "WITH_SDK=1 build)\n\n",
               kProgramName, kVersion, kTagline, kFormatMajor, kFormatMinor);
}

}  // namespace

// Standard error keeps the banner out of whatever a command writes to standard output.
void banner(void) { banner(stderr); }

void usage_to(FILE* to) {
  banner(to);
  // The raw literal starts with the line break after its opening delimiter.
  std::fputs(kHelpText + 1, to);
  // The help text already ends with a line break, so this one leaves an empty line before the
  // licence.
  std::fputs("\n", to);
  std::fputs(kLicenseBlock, to);
}

void usage(void) { usage_to(stderr); }

// The bare word "help" is not matched, so "kolm compress help" reaches the command as an ordinary
// argument.
int is_help_word(const char* a) { return streq(a, "-h") || streq(a, "--help"); }

// Handlers receive the whole vector, with the program name at 0 and the command word at 1, so
// their own arguments start at index 2. Shifting argv here would break them.
int kolm_cli_main(int argc, char** argv) {
  // Comes before any dispatch because the version text reads the result.
  kolm_detect_cpu(&kolm_cpu);
  // Guards the read of argv[1], which is the terminating null when no command was given. Missing
  // input is a usage error, so the text goes to standard error with status 1, whereas requested
  // help goes to standard output with status 0.
  if (argc < 2) {
    usage();
    return 1;
  }
  const char* cmd = argv[1];
  // Further words are ignored: "kolm help compress" prints the general text.
  if (streq(cmd, "help") || streq(cmd, "--help") || streq(cmd, "-h")) {
    usage_to(stdout);
    return 0;
  }
  // The short form is a capital V; "kolm -v" matches nothing here and ends as an unknown command.
  if (streq(cmd, "version") || streq(cmd, "--version") || streq(cmd, "-V")) {
    print_version();
    return 0;
  }
  // "<command> -h" asks for that command's usage, whatever the command's
  // own grammar would make of the word.
  if (argc >= 3 && is_help_word(argv[2])) {
    // Just the word directly after the command is tested above. In "kolm keygen -q -h" the second
    // word is "-q", so the request is left to the keygen parser.
    const char* word = canonical_command(cmd);
    // Turns the helper's -1 into exit status 1, since the entry returns 0 or 1.
    if (word != nullptr) return kolm_print_command_help(word, stdout) == 0 ? 0 : 1;
  }
  if (streq(cmd, "info") || streq(cmd, "i")) {
    return kolm_cmd_info(argc, argv);
  }
  if (streq(cmd, "compress") || streq(cmd, "c")) return kolm_cmd_compress(argc, argv);
  // The three reading commands share one handler and pass the full word as a literal, so "x" and
  // "extract" look the same to it.
  if (streq(cmd, "extract") || streq(cmd, "x")) return kolm_cmd_read(argc, argv, "extract");
  if (streq(cmd, "list") || streq(cmd, "l")) return kolm_cmd_read(argc, argv, "list");
  if (streq(cmd, "test") || streq(cmd, "t")) return kolm_cmd_read(argc, argv, "test");
  if (streq(cmd, "bench") || streq(cmd, "b")) return kolm_cmd_bench(argc, argv);
  if (streq(cmd, "disk")) return kolm_cmd_disk(argc, argv);
  if (streq(cmd, "keygen")) return kolm_cmd_keygen(argc, argv);
  // Reached when no name matched, including an unknown word followed by "-h". It prints a one-line
  // pointer to the help instead of the full text.
  std::fprintf(stderr, "Unknown command '%s'. Run 'kolm help'.\n", cmd);
  return 1;
}
