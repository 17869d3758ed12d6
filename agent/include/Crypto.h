// Osprel's crypto helpers: the triple-DES encryption of a whole file (journal-pull zips), the
// agent's RSA-2048 key pair, RSA-OAEP decryption with its private key, HMAC-SHA256 signatures and
// Base64. DES is our own implementation of FIPS 46-3; everything else runs on libcrypto.
//
// Buffers these functions return are allocated with malloc: the caller frees them with free().
// Failures are logged ("EROR", under the function's own name) and reported by the result; nothing
// throws. Secrets (keys, pass phrases, decrypted data) never appear in the log.
//
// System settings (environment variables, read at every use):
//   OSPREL_TDES_KEY1  14 hex digits: the seven bytes that follow the key-variant character in the
//                     first triple-DES key
//   OSPREL_TDES_KEY2  16 hex digits: the second triple-DES key
// The host that decrypts the journal files holds the same values.
#pragma once

#include <cstdint>
#include <string>

// ---- DES ----------------------------------------------------------------------------------

// One DES key schedule. Each caller keeps its own, so encryptions on different threads never
// share state.
struct des_ctx {
  uint64_t subkeys[16];  // 48-bit round keys in the order the rounds use them
};

// One byte (0 or 1) per bit, most significant bit of each byte first.
void des_unpack_bits(const unsigned char in[8], unsigned char out[64]);
// Key schedule (PC-1, the sixteen left rotations, PC-2) into `ctx`; reversed when `decrypt` is
// nonzero. Parity bits are ignored.
void des_set_key(des_ctx* ctx, int decrypt, const unsigned char key[8]);
// One block through the schedule of `ctx`; `in` and `out` may be the same buffer.
void des_block(const des_ctx* ctx, const unsigned char in[8], unsigned char out[8]);

// Pads `length` bytes of `in` to the next multiple of 8 (1 to 8 bytes, zero except the last,
// which holds their count) and encrypts the result into `out` block by block (ECB) with two-key
// triple DES, encrypt-decrypt-encrypt. The first key is `variant` followed by OSPREL_TDES_KEY1,
// the second OSPREL_TDES_KEY2. `out` must hold length - length % 8 + 8 bytes. Returns that
// padded length; 0 for a negative length, a missing buffer or an unusable key setting.
int tdes_encrypt(unsigned char* out, const unsigned char* in, int length, char variant);

// Replaces the file by its tdes_encrypt form: written whole to "<path>.enc", which then takes the
// plain file's name in one step (a move that replaces it). The file is held twice in memory. 1 on
// success; 0 when the file cannot be read whole, the result cannot be written whole, or the move
// fails. Every failure leaves the plain file untouched and removes the work file; the work file
// stays only when the plain file has vanished meanwhile, so that one copy always remains.
int EncFileTDES(const wchar_t* path, char variant);

// ---- OpenSSL --------------------------------------------------------------------------------

// Logs up to 100 queued libcrypto errors of the calling thread, oldest first, and clears them.
void print_last_error_openssl();

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks) of exactly
// 4 * ceil(length / 3) characters, zero-terminated. nullptr on failure.
char* base64_encode_bin(const unsigned char* data, int length);
// Decodes standard Base64 without line breaks or blanks; the decoded bytes are followed by a zero
// byte that *outLength does not count. nullptr for text that is not well-formed Base64.
unsigned char* base64_decode_bin(const char* text, int* outLength);

// Makes a new RSA-2048 key pair (exponent 65537). The private key replaces the agent's in-memory
// one (traditional RSA PEM, AES-256-CBC under the whole pass phrase, which must not be empty); the
// public key comes back in *out as Base64 of its PKCS#1 RSAPublicKey DER form. 1 or 0. The old
// private key is dropped first, so after a failure there is none.
int generate_and_save_keys(const char* passPhrase, char** out);
// RSA-OAEP (SHA-256 digest and MGF1 with SHA-256) decryption with the in-memory private key.
// Returns the plain bytes followed by a zero byte, their count in *outLength; nullptr on failure.
unsigned char* decrypt_with_private_key(const unsigned char* cipher, int length, const char* passPhrase,
                                        int* outLength);
// Forgets the in-memory private key (at shutdown). The text is wiped before it is freed.
void free_encrypted_priv_key();
// A copy of the in-memory private key's encrypted PEM text; empty when there is none.
std::string copy_encrypted_priv_key();

// HMAC-SHA256 of the data as 44 characters of Base64 into *out. 1 or 0.
int make_hmac_base64(const unsigned char* key, int keyLength, const unsigned char* data, int dataLength,
                     char** out);
// The public-key message's signature: HMAC-SHA256 keyed with `keyText` followed by the last
// character of the 14-character `timeText` (at most 21 characters in all), over `timeText`
// followed by `body` (at most 500 characters in all). Inputs beyond those sizes fail rather than
// being cut. 1 or 0.
int generate_hmac(const char* timeText, const char* body, const char* keyText, char** out);
