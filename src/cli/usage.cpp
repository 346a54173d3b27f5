// The usage text of each command, printed by "<command> -h" / "--help".
// Asked for, it goes to standard output; printed because of a usage error,
// to standard error.
#include <cstdio>

#include "archive_cli.h"
#include "cli.h"

namespace {

// A usage text is printed as its parts in order; the commands that read an
// archive share the lines of the decryption options.
struct command_usage {
  const char* word;
  const char* parts[3];
};

const char* const kDecryptOptions = R"KOLM(  -p, --password [PW]      Decryption password (visible to other users)
  --password-prompt        Read the password without echo
  --pass-file <FILE>       Read the password from the first line of FILE
  --pass-fd <FD>           Read the password from descriptor FD
  --pq <privkey>           Post-quantum hybrid key file
  --pq-only <privkey>      Full post-quantum key file
  --allow-legacy-no-ait    Accept a trusted old archive without its trailer
)KOLM";

const command_usage kUsages[] = {
    {"compress", {R"KOLM(Usage: kolm compress [OPTIONS] <output.kolm> [--] <files/dirs...>

Packs files and directory trees (walked recursively) into a new archive.
All options come before <output.kolm>; "--" after it lets an input begin with "-".

Options:
  -l, --level <1-9>        Compression level (default: 7)
  -b, --block <SIZE>       Block size in bytes instead of the level's
  -s, --store              Store without compression
  -f, --fast               Fast KOLM-LZ codec
  --lq, --lumarq           Force the Lumarq codec
  --lzhp                   Force the KOLM-LZHP codec
  -S, --solid              One stream for all files (at most 4 GiB)
  -D, --dedup              Store repeated blocks once
  -c, --comment <TEXT>     Embed a comment
  --comment-file <FILE>    Embed the comment read from FILE
  -p, --password [PW]      Encrypt with a password (visible to other users)
  --password-prompt        Read the password without echo
  --pass-file <FILE>       Read the password from the first line of FILE
  --pass-fd <FD>           Read the password from descriptor FD
  --kdf <pbkdf2>           Key derivation for passwords
  --pq <pubkey>            Post-quantum hybrid encryption (ML-KEM-768 + X25519)
  --pq-only <pubkey>       Full post-quantum encryption (ML-KEM-768 only)
  -t, --threads <N>        Thread count (0 = automatic)
  -y, --force              Overwrite an existing output not ending in .kolm
  --exclude <PATTERN>      Leave out paths or names matching PATTERN (* ? [...];
                           repeatable); an excluded directory is not walked
  --exclude-from <FILE>    Exclude the patterns in FILE, one per line
  -v, --verbose            One line per file
  -q, --quiet              Only errors and warnings
  -h, --help               This text

Values may be attached: --level=9, -l9, -t4.
)KOLM"}},
    {"extract", {R"KOLM(Usage: kolm extract [OPTIONS] <archive.kolm> [MEMBER...]

Restores the files of an archive; existing files are never overwritten.
MEMBERs select what is extracted: an archive path, a directory for all
below it, or a pattern with * ? [...] (which never match "/").

Options:
  -o, --output <DIR>       Destination directory (created when missing)
  -O, --to-stdout          Write the contents to standard output, each block
                           once verified; no files are created
)KOLM", kDecryptOptions, R"KOLM(  -t, --threads <N>        Thread count for decompression
  -v, --verbose            One line per file
  -q, --quiet              Only errors and warnings
  -h, --help               This text
)KOLM"}},
    {"list", {R"KOLM(Usage: kolm list [OPTIONS] <archive.kolm> [MEMBER...]

Prints the verified index of an archive (or of the MEMBERs named) to
standard output.

Options:
  -l, --long               Kind, mode, size, stored size, time (UTC) and path
  --json                   One JSON array of the entries
)KOLM", kDecryptOptions, R"KOLM(  -v, --verbose            The long format
  -q, --quiet              Only errors and warnings
  -h, --help               This text
)KOLM"}},
    {"test", {R"KOLM(Usage: kolm test [OPTIONS] <archive.kolm> [MEMBER...]

Decodes and verifies every file of an archive (or the MEMBERs named);
writes nothing.

Options:
)KOLM", kDecryptOptions, R"KOLM(  -v, --verbose            One line per verified file
  -q, --quiet              Only errors, warnings and the result line
  -h, --help               This text
)KOLM"}},
    {"info", {R"KOLM(Usage: kolm info [-q] <archive.kolm>

Prints what the header and footer of an archive say, without verifying or
decrypting anything (no password needed).
)KOLM"}},
    {"keygen", {R"KOLM(Usage: kolm keygen [--pq-only] -o <keyfile>
       kolm keygen --pub [--pq-only] -o <pubfile> -k <keyfile>

Generates a private key file (never overwriting one), or exports the public
key file of an existing private key.

Options:
  -o, --output <FILE>      The file to create (required)
  -k, --key <FILE>         The private key file to export from (with --pub)
  --pub                    Export the public key
  --pq-only                Full post-quantum key (ML-KEM-768 only)
  -q, --quiet              Only errors and warnings
  -h, --help               This text
)KOLM"}},
    {"bench", {R"KOLM(Usage: kolm bench <files/dirs...>
       kolm bench --compare [files/dirs...]

Compresses the inputs at levels 1-9 in a private temporary workspace and
compares the results; with --compare, five codec settings, each compressed
and extracted again (on a generated corpus when no input is given).
Nothing is written next to the inputs.
)KOLM"}},
};

}  // namespace

int kolm_print_command_help(const char* cmd, FILE* to) {
  if (streq(cmd, "disk")) {
    std::fputs(kDiskHelp, to);
    return 0;
  }
  for (const command_usage& u : kUsages) {
    if (streq(cmd, u.word)) {
      for (const char* part : u.parts) {
        if (part != nullptr) std::fputs(part, to);
      }
      return 0;
    }
  }
  return -1;
}
