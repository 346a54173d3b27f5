// Key files of the key-file modes and the archive keyring set up from them.
//
// Two kinds of key pair: hybrid ("KKEY", ML-KEM-768 together with X25519) and
// full post-quantum ("KPQK", ML-KEM-768 alone). Each has a private file
// (created new, readable by its owner only) and a public file exported from
// it. Every file is framed as: magic (4), version 1 (1), private flag (1),
// two zero bytes, the key material, and the XXH64 (seed 0) of everything
// before it, little-endian (8). A private file holds the public material at
// the offsets of the public file, so either can be given where a public key
// is expected.
//
// The encrypt-init functions encapsulate fresh key material to a public key,
// fill the keyring (keys locked in memory) and return the encryption-header
// payload, type byte included; the decrypt-init functions rebuild the same
// keyring from that payload and the private key. A wrong private key still
// yields a keyring (ML-KEM's implicit rejection): the mismatch shows at the
// first MAC check.
//
// All functions return 0, or -1 with errno set (EINVAL: a bad argument or a
// key file that is not what was asked for; EEXIST: the target exists and is
// untouched; EACCES, ENOENT, ENOSPC, EIO...: as the file system reports
// them) and print nothing, except where said. Every buffer that held key
// material is wiped on every path. Re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/keyring.h"

constexpr size_t KOLM_HYBRID_PRIVKEY_FILE_SIZE = 3664;
constexpr size_t KOLM_HYBRID_PUBKEY_FILE_SIZE = 1232;
constexpr size_t KOLM_PQ_PRIVKEY_FILE_SIZE = 3600;
constexpr size_t KOLM_PQ_PUBKEY_FILE_SIZE = 1200;

// Encryption-header payloads: type 2 (hybrid) and type 6 (full post-quantum).
constexpr uint8_t KOLM_ENC_TYPE_HYBRID = 2;
constexpr uint8_t KOLM_ENC_TYPE_PQ_ONLY = 6;
constexpr size_t KOLM_HYBRID_ENC_HDR_LEN = 1137;
constexpr size_t KOLM_PQ_ENC_HDR_LEN = 1105;
// The most an encrypt-init function writes into enc_hdr.
constexpr size_t KOLM_PQ_ENC_HDR_MAX = 1137;

// ---- Key files ---------------------------------------------------------------

// Writes a key file as the new file `path` (UTF-8). private_material 1: the
// file can be opened by its owner only from the moment it exists; 0: the
// default rights of a public file. Written under a temporary name, synced,
// then published without replacing anything: an existing name gives EEXIST
// and stays untouched, and a failed write leaves no file at all. EINVAL for
// an empty path, null data with a non-zero length, private_material other
// than 0 and 1, or malformed UTF-8; EFBIG above 0xFFFFFFFF bytes.
int kolm_keyfile_write_new(const char* path, const void* data, size_t length, int private_material);

// Generates a private key file at `keyfile` (never replacing a file). Only
// the private file is made; the public one comes from the export below. On
// failure these four print one line naming the file and the reason
// ("Error: ...\n", standard error) before returning -1.
int kolm_hybrid_keygen(const char* keyfile);
int kolm_pq_keygen(const char* keyfile);

// Writes the public key file `pubfile` from the private key file `privfile`
// (which must be a private file of the same kind).
int kolm_hybrid_export_pubkey(const char* privfile, const char* pubfile);
int kolm_pq_export_pubkey(const char* privfile, const char* pubfile);

// ---- Archive key set-up ----------------------------------------------------------

// Hybrid mode. enc_hdr receives the 1137-byte type-2 payload (it must hold
// KOLM_PQ_ENC_HDR_MAX bytes) and *enc_hdr_len its length. pubkeyfile may be
// the public or the private hybrid file. use_preface_aad is left unchanged.
int kolm_hybrid_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                             size_t* enc_hdr_len);
// The payload must be at least 1137 bytes with type 2 (checked before the key
// file is opened); privkeyfile must be a private hybrid file.
int kolm_hybrid_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile, const uint8_t* enc_hdr,
                             size_t enc_hdr_len);

// Full post-quantum mode: the 1105-byte type-6 payload, "KPQK" files.
int kolm_pq_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                         size_t* enc_hdr_len);
int kolm_pq_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile, const uint8_t* enc_hdr,
                         size_t enc_hdr_len);

// ---- Fixed randomness, for known-answer and constant-time tests ------------------
//
// The same operations with every random input supplied by the caller; the
// functions above draw these from the system generator and call them. The
// results depend only on the arguments and the key files.

// d, z: the ML-KEM-768 key-generation seeds; scalar: the X25519 private
// scalar, stored unclamped.
int kolm_hybrid_keygen_derand(const char* keyfile, const uint8_t d[32], const uint8_t z[32],
                              const uint8_t scalar[32]);
int kolm_pq_keygen_derand(const char* keyfile, const uint8_t d[32], const uint8_t z[32]);

// m: the ML-KEM encapsulation message; eph: the ephemeral X25519 scalar;
// nonce: the archive's base nonce.
int kolm_hybrid_encrypt_init_derand(kolm_keyring_t* kr, const char* pubkeyfile, const uint8_t m[32],
                                    const uint8_t eph[32], const uint8_t nonce[16],
                                    uint8_t* enc_hdr, size_t* enc_hdr_len);
int kolm_pq_encrypt_init_derand(kolm_keyring_t* kr, const char* pubkeyfile, const uint8_t m[32],
                                const uint8_t nonce[16], uint8_t* enc_hdr, size_t* enc_hdr_len);

// Decrypt-init from key material already in memory (the ML-KEM private key
// and, for hybrid, the X25519 scalar), as the file-based calls use after
// loading: decapsulation, X25519, derivation and keyring fill, none of which
// branches on or indexes memory by the secret material.
int kolm_hybrid_decrypt_init_material(kolm_keyring_t* kr, const uint8_t sk[2400],
                                      const uint8_t scalar[32], const uint8_t* enc_hdr,
                                      size_t enc_hdr_len);
int kolm_pq_decrypt_init_material(kolm_keyring_t* kr, const uint8_t sk[2400],
                                  const uint8_t* enc_hdr, size_t enc_hdr_len);

// ---- Modes of the optional outside libraries ------------------------------------
//
// This build contains neither the SDK library (libmarqsdk: SDK hybrid mode,
// header type 3, and the Argon2id password mode, type 4) nor the sealed-box
// library (libpqlumarq: type 5). Each entry point prints on standard error
// that its feature is unavailable and returns -1; nothing is written and the
// keyring is untouched.

int kolm_sdk_hybrid_keygen(const char* privkeyfile, const char* pubkeyfile);
int kolm_sdk_hybrid_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                                 size_t* enc_hdr_len);
int kolm_sdk_hybrid_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile,
                                 const uint8_t* enc_hdr, size_t enc_hdr_len);
int kolm_sdk_password_encrypt_init(kolm_keyring_t* kr, const char* password, uint8_t* enc_hdr,
                                   size_t* enc_hdr_len);
int kolm_sdk_password_decrypt_init(kolm_keyring_t* kr, const char* password, const uint8_t* enc_hdr,
                                   size_t enc_hdr_len);
int kolm_pqbox_keygen(const char* privkeyfile, const char* pubkeyfile);
int kolm_pqbox_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                            size_t* enc_hdr_len);
int kolm_pqbox_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile, const uint8_t* payload,
                            size_t payload_len);
