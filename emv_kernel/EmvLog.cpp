#include "EmvLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "EmvDes.h"
#include "EmvMask.h"
#include "KernelBuild.h"
#include "win/file.h"
#include "win/text.h"
#include "win/time.h"

uint32_t debugFlag = 0;

namespace {

const char kDefaultFolder[] = "\\ATM2\\LOG\\";
const char kDefaultExtension[] = "txt";
// The key text when the environment gives none; the key itself is never written anywhere.
const char kDefaultKeyText[] = "Kestrin-EMV-L2-K";
const char kKeyTextVariable[] = "KESTRIN_LOG_KEY_TEXT";
const char kRuler[] = "<==================================================================================>";

struct LogState {
  char folder[LOG_FOLDER_SIZE];
  char extension[LOG_EXTENSION_SIZE];
  int enciphered;
  ZT4EMV_LOG_FUNC sink;
  const uint32_t* status;
  FILE* file;
  bool fileEnciphered;  // the form of the open file, fixed when it was opened
  char fileName[LOG_FOLDER_SIZE + 48];
  uint8_t key[8];
  bool keyReady;
};

LogState g_log = {"\\ATM2\\LOG\\", "txt", 0, nullptr, nullptr, nullptr, false, "", {0}, false};

void CopyText(char* dst, size_t size, const char* src) {
  size_t n = src ? std::strlen(src) : 0;
  if (n >= size) n = size - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// One enciphered record: "E", P, and P bytes of DES-CBC over {0x50, n, line, zeros}.
void WriteRecord(const char* text, int length) {
  if (!g_log.keyReady) _log_init_key();
  const int n = length > LOG_RECORD_MAX_TEXT ? LOG_RECORD_MAX_TEXT : length;
  const int p = (n + 9) & ~7;
  uint8_t record[2 + 256];
  uint8_t* body = record + 2;
  std::memset(body, 0, size_t(p));
  body[0] = 0x50;
  body[1] = static_cast<uint8_t>(n);
  std::memcpy(body + 2, text, size_t(n));
  uint8_t iv[8];
  std::memset(iv, p, sizeof iv);
  mbedtls_des_context des;
  mbedtls_des_init(&des);
  mbedtls_des_setkey_enc(&des, g_log.key);
  _des_cbc_encrypt(&des, iv, size_t(p), body, body);
  mbedtls_des_free(&des);
  record[0] = 'E';
  record[1] = static_cast<uint8_t>(p);
  std::fwrite(record, 1, size_t(p) + 2, g_log.file);
}

void Emit(const char* clear, int clearLength, const char* plain, int plainLength) {
  if (!debugFlag) return;
  if (g_log.file) {
    if (g_log.fileEnciphered) {
      WriteRecord(clear, clearLength);
    } else {
      std::fwrite(plain, 1, size_t(plainLength), g_log.file);
    }
    std::fflush(g_log.file);
  }
  if (g_log.sink) g_log.sink(plain, plainLength);
}

// Prefix, text cut to the line's room, newline; returns the length.
int BuildLine(char* line, const char* prefix, const char* text) {
  std::memcpy(line, prefix, LOG_TIME_PREFIX_LEN);
  size_t n = std::strlen(text);
  const size_t room = size_t(LOG_LINE_MAX_TEXT - LOG_TIME_PREFIX_LEN);
  if (n > room) n = room;
  std::memcpy(line + LOG_TIME_PREFIX_LEN, text, n);
  int total = LOG_TIME_PREFIX_LEN + int(n);
  line[total++] = '\n';
  line[total] = '\0';
  return total;
}

uint32_t StatusByte() { return g_log.status ? (*g_log.status & 0xFFu) : 0u; }

const char kHexDigits[] = "0123456789ABCDEF";

// One hex-dump line of up to 16 bytes; bytes marked in `hidden` (when given) are starred.
void HexLine(char* out, int offset, const uint8_t* bytes, int count, const uint8_t* hidden) {
  int pos = std::snprintf(out, 16, "    %08X  ", unsigned(offset));
  for (int j = 0; j < 16; ++j) {
    if (j < count && hidden && hidden[j]) {
      out[pos++] = '*';
      out[pos++] = '*';
    } else if (j < count) {
      out[pos++] = kHexDigits[bytes[j] >> 4];
      out[pos++] = kHexDigits[bytes[j] & 0x0F];
    } else {
      out[pos++] = ' ';
      out[pos++] = ' ';
    }
    out[pos++] = ' ';
  }
  for (int j = 0; j < count; ++j) {
    char c = (bytes[j] >= 32 && bytes[j] <= 126) ? char(bytes[j]) : '.';
    out[pos++] = (hidden && hidden[j]) ? '*' : c;
  }
  out[pos] = '\0';
}

void HexDump(const char* title, const uint8_t* bytes, int count, const uint8_t* hidden) {
  if (!debugFlag) return;
  if (title) {
    _log_printf(" ");
    _log_printf("%s", title);
  }
  if (!bytes || count <= 0) return;
  // The enciphered file keeps card dumps whole unless the masking bit asks for masking there too.
  const bool clearCopy = hidden && _log_wants_clear_copy();
  char plain[96], clear[96];
  for (int off = 0; off < count; off += 16) {
    int n = count - off < 16 ? count - off : 16;
    HexLine(plain, off, bytes + off, n, hidden ? hidden + off : nullptr);
    if (clearCopy) {
      HexLine(clear, off, bytes + off, n, nullptr);
      _log_line_pair(clear, plain);
    } else {
      _log_line_pair(plain, plain);
    }
  }
}

}  // namespace

// ---- settings ------------------------------------------------------------------------------

void _log_set_folder(const char* folder) { CopyText(g_log.folder, sizeof g_log.folder, folder); }
const char* _log_get_folder() { return g_log.folder; }
void _log_set_extension(const char* extension) {
  CopyText(g_log.extension, sizeof g_log.extension, extension);
}
const char* _log_get_extension() { return g_log.extension; }
void _log_set_enciphered(int on) { g_log.enciphered = on ? 1 : 0; }
int _log_is_enciphered() { return g_log.enciphered; }
void _log_set_sink(ZT4EMV_LOG_FUNC sink) { g_log.sink = sink; }
void _log_set_status_source(const uint32_t* status) { g_log.status = status; }

void _log_init_key() {
  const char* text = std::getenv(kKeyTextVariable);
  if (!text || !*text) text = kDefaultKeyText;
  uint8_t digest[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text), std::strlen(text), digest, 0);
  std::memcpy(g_log.key, digest, sizeof g_log.key);
  mbedtls_platform_zeroize(digest, sizeof digest);
  g_log.keyReady = true;
}

void _log_reset_settings() {
  _log_close();
  CopyText(g_log.folder, sizeof g_log.folder, kDefaultFolder);
  CopyText(g_log.extension, sizeof g_log.extension, kDefaultExtension);
  g_log.enciphered = 0;
  g_log.sink = nullptr;
  g_log.status = nullptr;
}

// ---- files ---------------------------------------------------------------------------------

void _log_open() {
  _log_close();
  if (!debugFlag) return;
  if (g_log.folder[0]) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    char name[sizeof g_log.fileName];
    std::snprintf(name, sizeof name, "%sEmvL2.%04d%02d%02d.%02d%02d%02d.%s", g_log.folder, st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond, g_log.enciphered ? "enc" : g_log.extension);
    // Appending in both forms: a second file of the same second continues the first.
    if (FILE* f = plat::FOpenA(name, g_log.enciphered ? "ab" : "at")) {
      g_log.file = f;
      g_log.fileEnciphered = g_log.enciphered != 0;
      CopyText(g_log.fileName, sizeof g_log.fileName, name);
    }
  }
  _log_banner();
}

void _log_open_if_closed() {
  if (!g_log.file) _log_open();
}

void _log_close() {
  if (g_log.file) {
    std::fflush(g_log.file);
    std::fclose(g_log.file);
    g_log.file = nullptr;
  }
  g_log.fileName[0] = '\0';
}

bool _log_is_open() { return g_log.file != nullptr; }
const char* _log_file_name() { return g_log.fileName; }

void _log_banner() {
  if (!debugFlag) return;
  SYSTEMTIME st;
  GetLocalTime(&st);
  _log_write("\n", 1);
  _log_printf("%s", kRuler);
  _log_printf("          EMV Kernel Name   : %s", kKernelName);
  _log_printf("          EMV Certification : %s", kKernelCertification);
  _log_printf("          Company Name      : %s", kKernelMakerName);
  _log_printf("          Operating System  : %s", kKernelOperatingSystem);
  _log_printf("          Version           : %s.%s", kKernelVersion, kKernelRevision);
  _log_printf("    Transaction Date & Time : %4d/%02d/%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay,
              st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  _log_printf("%s", kRuler);
  _log_write("\n", 1);
}

// ---- lines ---------------------------------------------------------------------------------

void _log_write(const char* text, int length) {
  if (!text || length <= 0) return;
  Emit(text, length, text, length);
}

int _log_time_prefix(char* out) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char tmp[32];
  std::snprintf(tmp, sizeof tmp, "[%02d:%02d:%02d.%03d]   ", st.wHour % 100, st.wMinute % 100, st.wSecond % 100,
                st.wMilliseconds % 1000);
  std::memcpy(out, tmp, LOG_TIME_PREFIX_LEN);
  return LOG_TIME_PREFIX_LEN;
}

void _log_printf(const char* format, ...) {
  if (!debugFlag || !format) return;
  char line[LOG_LINE_SIZE];
  _log_time_prefix(line);
  const size_t room = size_t(LOG_LINE_MAX_TEXT - LOG_TIME_PREFIX_LEN);
  va_list ap;
  va_start(ap, format);
  size_t full = plat::VFormatBufA(line + LOG_TIME_PREFIX_LEN, room + 1, format, ap);
  va_end(ap);
  int total = LOG_TIME_PREFIX_LEN + int(full < room ? full : room);
  line[total++] = '\n';
  line[total] = '\0';
  Emit(line, total, line, total);
}

void _log_line_pair(const char* clear, const char* plain) {
  if (!debugFlag) return;
  char prefix[LOG_TIME_PREFIX_LEN];
  _log_time_prefix(prefix);
  char plainLine[LOG_LINE_SIZE];
  int plainLength = BuildLine(plainLine, prefix, plain ? plain : "");
  if (!clear || clear == plain || !_log_wants_clear_copy()) {
    Emit(plainLine, plainLength, plainLine, plainLength);
    return;
  }
  char clearLine[LOG_LINE_SIZE];
  int clearLength = BuildLine(clearLine, prefix, clear);
  Emit(clearLine, clearLength, plainLine, plainLength);
}

// With the masking bit set the enciphered file gets the masked lines of the plain outputs.
bool _log_wants_clear_copy() { return g_log.file && g_log.fileEnciphered && !(debugFlag & EMVK_DBG_MASK); }

void _log_hexdump(const char* title, const uint8_t* bytes, int count) { HexDump(title, bytes, count, nullptr); }

void _log_hexdump_masked(const char* title, const uint8_t* bytes, int count, const uint8_t* hidden) {
  HexDump(title, bytes, count, hidden);
}

void _log_hexdump_card(const char* title, const uint8_t* bytes, int count, int trailer) {
  if (!debugFlag) return;
  if (!bytes || count <= 0) {
    HexDump(title, bytes, count, nullptr);
    return;
  }
  uint8_t small[512];
  uint8_t* hidden = count <= int(sizeof small) ? small : static_cast<uint8_t*>(std::malloc(size_t(count)));
  if (!hidden) return;  // no memory: better no dump than an unmasked one
  _mask_tlv_bytes(bytes, count, trailer, hidden);
  HexDump(title, bytes, count, hidden);
  if (hidden != small) std::free(hidden);
}

// ---- values --------------------------------------------------------------------------------

int _tlv_value_text(char* out, int room, int format, uint32_t tag, const uint8_t* value, int length,
                    ValueMask mask) {
  if (!out) return 0;
  if (room < 0) room = 0;
  room &= ~1;
  const char* prefix;
  bool characters = false;
  switch (format) {
    case 1: case 2: case 3: prefix = "s."; characters = true; break;
    case 4: case 5: prefix = "n."; break;
    case 6: prefix = "b."; break;
    default:
      out[0] = '\0';
      return 0;
  }
  if (!value || length < 0) length = 0;
  const long full = 2L + (characters ? long(length) : 2L * length);
  const bool cut = full > room;
  const int n = cut ? room : int(full);
  for (int i = 0; i < n; ++i) {
    if (i < 2) {
      out[i] = prefix[i];
    } else if (characters) {
      out[i] = char(value[i - 2]);
    } else {
      const uint8_t b = value[(i - 2) / 2];
      out[i] = kHexDigits[((i - 2) & 1) ? (b & 0x0F) : (b >> 4)];
    }
  }
  if (cut && n >= 2) out[n - 2] = out[n - 1] = '.';
  out[n] = '\0';

  TagSensitivity s = TAG_CLEAR;
  if (mask == VALUE_MASK_ALWAYS) {
    s = _tag_sensitivity_plain(tag);
  } else if (mask == VALUE_MASK_BY_DEBUG_FLAG && (debugFlag & EMVK_DBG_MASK)) {
    s = _tag_sensitivity_debug(tag);
  }
  const int body = n - 2;
  if (body > 0) {
    if (s == TAG_HIDDEN) {
      std::memset(out + 2, '*', size_t(body));
    } else if (s == TAG_PAN_LIKE) {
      // In the plain outputs a cut text's last characters are not the PAN's last digits, so only
      // the first four stay; the masking bit's rule keeps the last four characters whatever they are.
      const int keepEnd = (cut && mask == VALUE_MASK_ALWAYS) ? 0 : 4;
      if (body > 4 + keepEnd) std::memset(out + 2 + 4, '*', size_t(body - 4 - keepEnd));
    }
  }
  return n;
}

// ---- framing -------------------------------------------------------------------------------

void _trace_enter(TraceFrame* frame, const char* name) {
  if (frame) frame->name = name;
  if (!debugFlag) return;
  _log_write("\n", 1);
  _log_printf("Enter >>>>>> previous(%08X) %s", StatusByte(), name ? name : "");
}

void _trace_leave(TraceFrame* frame) {
  if (!debugFlag) return;
  _log_printf("Leave <<<<<< current (%08X) %s\n", StatusByte(), frame && frame->name ? frame->name : "");
}
