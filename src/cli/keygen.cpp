// `kolm keygen`: parses the switches, picks one key-file operation and
// prints its outcome. A key file is never overwritten: the operations refuse
// an existing name and leave nothing behind when they fail.
#include "keygen.h"

#include <cstdio>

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
};

// 1 when parsed, 0 after reporting an unknown option.
int parse_keygen(int argc, char** argv, keygen_args_t* a) {
  for (int i = 2; i < argc; ++i) {
    const char* s = argv[i];
    // The first argument that is not an option ends the parsing; it and
    // everything after it are ignored.
    if (!isopt(s)) break;
    if ((streq(s, "-o") || streq(s, "--output")) && i + 1 < argc) {
      a->output = argv[++i];
    } else if ((streq(s, "-k") || streq(s, "--key")) && i + 1 < argc) {
      a->key = argv[++i];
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
  std::fprintf(stderr, "  Exporting public key from: %s\n", a.key);
  const int r = a.pq_only ? kolm_pq_export_pubkey(a.key, a.output)
                          : kolm_hybrid_export_pubkey(a.key, a.output);
  if (r != 0) {
    std::fprintf(stderr, "Error: Failed to export public key%s.\n",
                 a.pq_only ? "" : " (for full-PQ keys use: keygen --pub --pq-only)");
    return 1;
  }
  std::fprintf(stderr, "  Public key written to: %s\n", a.output);
  return 0;
}

int native_done(const char* output, const char* hint) {
  std::fprintf(stderr, "  Private key written to: %s\n", output);
  std::fputs("  SECURITY: Keep this file secret. Back it up securely.\n", stderr);
  std::fprintf(stderr, hint, output);
  return 0;
}

int library_done(const char* output, const char* pub) {
  std::fprintf(stderr, "  Private key:  %s\n", output);
  std::fprintf(stderr, "  Public key:   %s\n", pub);
  std::fputs("  SECURITY: Keep the private key file secret.\n", stderr);
  return 0;
}

}  // namespace

int kolm_cmd_keygen(int argc, char** argv) {
  keygen_args_t a;
  if (!parse_keygen(argc, argv, &a)) return 1;
  if (a.output == nullptr) {
    std::fputs("Error: keygen requires -o <output_file>\n", stderr);
    std::fputs("  kolm keygen -o keyfile.key           # Generate keypair\n", stderr);
    std::fputs("  kolm keygen --pub -o pub.key -k priv.key  # Export public key\n", stderr);
    return 1;
  }
  banner();
  if (a.pub) return export_public(a);

  if (a.pq_only) {
    std::fputs("  Generating ML-KEM-768 keypair (full post-quantum, no X25519)...\n", stderr);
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
    std::fputs("  Generating ML-KEM-768 + X25519 keypair (pq-box format)...\n", stderr);
    if (kolm_pqbox_keygen(a.output, pub) != 0) {
      std::fputs("Error: pq-box key generation failed.\n", stderr);
      return 1;
    }
    return library_done(a.output, pub);
  }
  if (a.sdk) {
    std::fputs("  Generating ML-KEM-768 + X25519 keypair (SDK-v2 format)...\n", stderr);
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
  std::fputs("  Generating ML-KEM-768 + X25519 keypair...\n", stderr);
  if (kolm_hybrid_keygen(a.output) != 0) {
    std::fputs("Error: Key generation failed.\n", stderr);
    return 1;
  }
  return native_done(a.output, "  To export public key: kolm keygen --pub -o pub.key -k %s\n");
}
