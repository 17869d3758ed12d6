// The update-sources list: which remote repository the banking application updates from. It is a
// small ini text signed as a PEM PKCS#7 message ("\ATM2\update-sources.up"), verified against the
// root certificates of a PKCS#7 bundle ("\Windows\ciroots.p7b", DER or PEM). The setup items 72
// to 74 report it: whether it verifies, its repository host and its path pattern ("hives") with
// the machine's placeholders filled in.
//
// System setting (environment, read at every verification):
//   OSPREL_UPDATE_SIGNER_SHA1  40 hex digits: the SHA-1 thumbprint of the one signer certificate
//                              that is still accepted after it has expired (the signer itself
//                              only, never another certificate of its chain)
//
// Paths are Windows paths in the ANSI code page. Buffers returned are malloc'ed: free() them.
// No lock: one caller at a time (the setup items serialise their cache themselves).
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <string>

class CKVConfig;

constexpr char kUpdateSourcesFolder[] = "\\ATM2\\";
constexpr char kUpdateSourcesName[] = "update-sources.up";
constexpr char kRootBundleFolder[] = "\\Windows\\";
constexpr char kRootBundleName[] = "ciroots.p7b";

// Verifies the signed list against the bundle's roots. 1 with *content a new zero-terminated copy
// of the signed text (*length bytes without the terminator); 0 with *content nullptr and *length
// 0 on any failure (logged), an empty text included.
int ValidateUpdateSourcesList(const char* listPath, const char* bundlePath, char** content, int* length);

// The certificates of a PKCS#7 file (DER, else PEM) of type signed or signed-and-enveloped, each
// with its own reference; free with sk_X509_pop_free(list, X509_free). nullptr when the file
// cannot be read or parsed, is of another type or has no certificates.
STACK_OF(X509) * LoadCertsFromPKCS7File(const char* path);

// Adds each certificate to the store; one already there is logged and skipped. 1, or 0 at the
// first other failure or for a missing argument.
int AddCertsToStore(X509_STORE* store, STACK_OF(X509) * certs);

// Verifies the chain of each signer of `p7` against `store` (at the signing time when the signer
// gives one, else now; the pinned signer may have expired), then the signatures, writing the
// signed content to `out`. 1 when at least one chain and every signature verified; else 0 (and
// `out` may hold content that must not be used).
int PKCS7_verify_one_chain(PKCS7* p7, X509_STORE* store, BIO* data, BIO* out);

// The value of `key` in `section` of a zero-terminated ini text: names compare ignoring case,
// ';' and '#' outside double quotes start a comment, a quoted value loses its quotes. 1 with
// *value a new buffer; 0 when not found or out of memory.
int GetIniValueFromBuffer(const char* text, const char* section, const char* key, char** value);
// Splits the line [start, end) at its first '=' outside double quotes into a trimmed key and a
// trimmed value (without one pair of surrounding quotes). 0 without '=' or with an empty key.
int IniSplitKeyValue(const char* start, const char* end, const char** keyStart, const char** keyEnd,
                     const char** valueStart, const char** valueEnd);
// Compares at most `count` characters ignoring case, stopping after a terminating zero: the
// difference of the first unequal lower-cased characters, 0 when equal.
int IniStrNCaseCmp(const char* a, const char* b, size_t count);

// The placeholder values of this machine: os "RX60" on Windows CE 6, else (and without a
// configuration) "RX70"; territory "US"; lineage the byte, 'V' for 0; model the machine type cut
// to 10 characters, "UNKNOWN" without a configuration. Each buffer is zero-filled and the value
// cut to fit.
void GetHivesPlaceholderValues(const CKVConfig* config, char lineageByte, char* os, size_t osSize, char* territory,
                               size_t territorySize, char* lineage, size_t lineageSize, char* model,
                               size_t modelSize);
// Replaces "$territory", "$lineage", "$model" and "$os" (each only when no name character follows)
// in `pattern` into `out`. 1; 0 without a buffer or pattern, or when the result needs `size`
// characters or more (the output is then cut, terminated, at size - 1).
int ExpandHivesPlaceholders(const char* pattern, char* out, size_t size, const char* os, const char* territory,
                            const char* lineage, const char* model);
// At a '$': the value of the placeholder that starts there and its length in *length, or nullptr.
const char* MatchHivesPlaceholder(const char* text, size_t* length, const char* os, const char* territory,
                                  const char* lineage, const char* model);
// A-Z, a-z, 0-9 or '_'.
bool IsHivesNameChar(char c);

// Zero-fills the buffer and copies the text cut to size - 1 bytes.
void CopyStringBounded(char* buffer, size_t size, const char* text);
// The same for a wide text, converted to the ANSI code page.
void CopyCStringBounded(char* buffer, size_t size, const std::wstring& text);
