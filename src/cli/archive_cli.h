// The archive commands of the front end and the password sources they use.
#pragma once

#include <cstddef>
#include <cstdio>

#include "kolm/options.h"

int kolm_cmd_compress(int argc, char** argv);
// extract, list and test share one grammar; cmd is the canonical word.
int kolm_cmd_read(int argc, char** argv, const char* cmd);
int kolm_cmd_info(int argc, char** argv);
int kolm_cmd_disk(int argc, char** argv);

// Looks at argv[*index]: 0 when it is not a password-source option (nothing
// consumed), 1 when handled (*index at the last argument consumed), -1 after
// printing an error. confirm asks for a second entry at the prompt.
int parse_password_source(int argc, char** argv, int* index, kolm_options_t* opts, int confirm);

// The unechoed terminal prompt: 1 when a non-empty password was entered
// into buf (cap bytes, NUL-terminated), 0 for an empty entry or after a
// reported failure (buf then wiped).
int prompt_password(const char* prompt, char* buf, size_t cap);

// Reads the first line of `stream` into `password` (capacity bytes with the
// NUL); `source` names it in messages. 1, or 0 after reporting a failure
// (password then wiped).
int read_password_stream(FILE* stream, const char* source, char* password, size_t capacity);

// "-p" without a usable value: prompts for the password (and its
// confirmation when confirm is set). 0 on success, -1 after an error.
int prompt_for_password(kolm_options_t* opts, int confirm);

// Written by "kolm disk" without arguments.
inline constexpr const char kDiskHelp[] = R"KOLM(Usage:
  kolm disk backup  [OPTIONS] <output.kolm> <device_or_file>
  kolm disk restore [OPTIONS] <archive.kolm> <target_device_or_file>

Options:
  -l <1-9>          Compression level (default: 7)
  -b <SIZE>         Block size (default: 4MB for disks)
  -p [PW]           Password encryption
  --pq <keyfile>    Post-quantum encryption
  --lq              Force Lumarq codec
  --lzhp            Force KOLM-LZHP codec
  -t <N>            Thread count
  -v                Verbose
  --allow-legacy-no-ait  Restore a trusted old archive without AIT

Examples:
  kolm disk backup backup.kolm /dev/sda1
  kolm disk backup -p garnet encrypted.kolm /dev/nvme0n1p2
  kolm disk backup --pq pub.key pq_backup.kolm disk.img
  kolm disk restore backup.kolm /dev/sda1
  kolm disk restore -p garnet encrypted.kolm /dev/sda1
)KOLM";
