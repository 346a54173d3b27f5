// `kolm keygen`: parses the switches, picks one key-file operation and
// prints its outcome. A key file is never overwritten: the operations refuse
// an existing name and leave nothing behind when they fail.
#include "keygen.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "kolm/keyfile.h"

namespace {

struct keygen_args_t {
  const char* output = nullptr;
  const char* key = nullptr;
  bool pub = false;
  bool sdk = false;
  bool box = false;
  bool pq_only = false;
  bool quiet = false;
  bool help = false;
};

// The value of "-o"/"--output" or "-k"/"--key" as "-o FILE", "-oFILE" or
// "--output=FILE"; null when `s` is not that option. *next tells whether
// the value is the following argument.
const char* option_value(const char* s, const char* shrt, const char* lng, bool* next) {
  *next = false;
  if (streq(s, shrt) || streq(s, lng)) {
    *next = true;
    return s;
  }
  const size_t ln = std::strlen(lng);
  if (std::strncmp(s, lng, ln) == 0 && s[ln] == '=') return s + ln + 1;
  if (s[0] == shrt[0] && s[1] == shrt[1] && s[2] != '\0') return s + 2;
  return nullptr;
}

// Progress and result lines; quiet runs drop them (errors and the security
// reminders are always printed).
bool g_quiet = false;

__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  if (g_quiet) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// 1 when parsed, 0 after reporting an unknown option.
int parse_keygen(int argc, char** argv, keygen_args_t* a) {
  for (int i = 2; i < argc; ++i) {
    const char* s = argv[i];
    // The first argument that is not an option ends the parsing; it and
    // everything after it are ignored.
    if (!isopt(s)) break;
    bool next = false;
    const char* v = nullptr;
    if ((v = option_value(s, "-o", "--output", &next)) != nullptr && (!next || i + 1 < argc)) {
      a->output = next ? argv[++i] : v;
    } else if ((v = option_value(s, "-k", "--key", &next)) != nullptr &&
               (!next || i + 1 < argc)) {
      a->key = next ? argv[++i] : v;
    } else if (streq(s, "-q") || streq(s, "--quiet")) {
      a->quiet = true;
    } else if (streq(s, "-h") || streq(s, "--help")) {
      a->help = true;
      return 1;
    } else if (streq(s, "--pub")) {
      a->pub = true;
    } else if (streq(s, "--sdk") || streq(s, "--pq-sdk")) {
      a->sdk = true;
    } else if (streq(s, "--box") || streq(s, "--pq-box")) {
      a->box = true;
    } else if (streq(s, "--pq-only") || streq(s, "--pqonly")) {
      a->pq_only = true;
    } else {
      std::fprintf(stderr, "Unknown option '%s'\n", s);
      return 0;
    }
  }
  return 1;
}

int export_public(const keygen_args_t& a) {
  if (a.key == nullptr) {
    std::fputs("Error: --pub requires -k <private_keyfile>\n", stderr);
    return 1;
  }
  say("  Exporting public key from: %s\n", a.key);
  const int r = a.pq_only ? kolm_pq_export_pubkey(a.key, a.output)
                          : kolm_hybrid_export_pubkey(a.key, a.output);
  if (r != 0) {
    std::fprintf(stderr, "Error: Failed to export public key%s.\n",
                 a.pq_only ? "" : " (for full-PQ keys use: keygen --pub --pq-only)");
    return 1;
  }
  say("  Public key written to: %s\n", a.output);
  return 0;
}

int native_done(const char* output, const char* hint) {
  say("  Private key written to: %s\n", output);
  std::fputs("  SECURITY: Keep this file secret. Back it up securely.\n", stderr);
  say(hint, output);
  return 0;
}

int library_done(const char* output, const char* pub) {
  say("  Private key:  %s\n", output);
  say("  Public key:   %s\n", pub);
  std::fputs("  SECURITY: Keep the private key file secret.\n", stderr);
  return 0;
}

}  // namespace

int kolm_cmd_keygen(int argc, char** argv) {
  keygen_args_t a;
  if (!parse_keygen(argc, argv, &a)) return 1;
  if (a.help) return kolm_print_command_help("keygen", stdout) == 0 ? 0 : 1;
  g_quiet = a.quiet;
  if (a.output == nullptr) {
    std::fputs("Error: keygen requires -o <output_file>\n", stderr);
    std::fputs("  kolm keygen -o keyfile.key           # Generate keypair\n", stderr);
    std::fputs("  kolm keygen --pub -o pub.key -k priv.key  # Export public key\n", stderr);
    return 1;
  }
  if (!a.quiet) banner();
  if (a.pub) return export_public(a);

  if (a.pq_only) {
    say("%s", "  Generating ML-KEM-768 keypair (full post-quantum, no X25519)...\n");
    if (kolm_pq_keygen(a.output) != 0) {
      std::fputs("Error: full-PQ key generation failed.\n", stderr);
      return 1;
    }
    return native_done(a.output,
                       "  To export public key: kolm keygen --pub --pq-only -o pub.key -k %s\n");
  }
  // The two library modes name their public file after the private one.
  char pub[512];
  std::snprintf(pub, sizeof pub, "%s.pub", a.output);
  if (a.box) {
    say("%s", "  Generating ML-KEM-768 + X25519 keypair (pq-box format)...\n");
    if (kolm_pqbox_keygen(a.output, pub) != 0) {
      std::fputs("Error: pq-box key generation failed.\n", stderr);
      return 1;
    }
    return library_done(a.output, pub);
  }
  if (a.sdk) {
    say("%s", "  Generating ML-KEM-768 + X25519 keypair (SDK-v2 format)...\n");
    if (kolm_sdk_hybrid_keygen(a.output, pub) != 0) {
      std::fputs(
          "Error: SDK-v2 key generation is unavailable in this build.\n"
          "       --pq-sdk needs libmarqsdk, which is not part of the source-only\n"
          "       build. For post-quantum keys use one of the native modes:\n"
          "         kolm keygen -o key            # hybrid ML-KEM-768 + X25519 (--pq)\n"
          "         kolm keygen --pq-only -o key  # full PQ, ML-KEM-768 only (--pq-only)\n"
          "       (Rebuild upstream with 'make WITH_SDK=1' to enable --pq-sdk.)\n",
          stderr);
      return 1;
    }
    return library_done(a.output, pub);
  }
  say("%s", "  Generating ML-KEM-768 + X25519 keypair...\n");
  if (kolm_hybrid_keygen(a.output) != 0) {
    std::fputs("Error: Key generation failed.\n", stderr);
    return 1;
  }
  return native_done(a.output, "  To export public key: kolm keygen --pub -o pub.key -k %s\n");
}
