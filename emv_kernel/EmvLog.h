// The kernel's trace log: one file per transaction (plain text or enciphered records), a copy of
// every line for the host's log sink, time-stamped formatted lines, hex dumps, value texts of data
// elements, and the framing of the exported entry points.
//
// Everything is process-wide and used from one thread at a time. The 32-bit debug word gates the
// lines; 0 switches off the file and the sink alike.
#pragma once

#include <cstdint>

struct EmvkList;
struct TlvNode;
struct TranControl;

// Bits of the debug word.
constexpr uint32_t EMVK_DBG_POOL = 0x01;        // pool allocation failures
constexpr uint32_t EMVK_DBG_APDU_DUMP = 0x02;   // hex dumps of card commands and responses
constexpr uint32_t EMVK_DBG_APDU = 0x04;        // card-channel trace lines
constexpr uint32_t EMVK_DBG_TLV_TREE = 0x08;    // parse tree after a parse that asks for it
constexpr uint32_t EMVK_DBG_CONFIG = 0x20;      // configuration and transaction-control dumps
constexpr uint32_t EMVK_DBG_ERROR = 0x400;      // error lines
constexpr uint32_t EMVK_DBG_TRACE = 0x800;      // ordinary trace lines
constexpr uint32_t EMVK_DBG_MASK = 0x20000;     // masking of card data in the enciphered file too

extern uint32_t debugFlag;

// A formatted line when any of `bits` is set in the debug word.
#define EMVK_LOG(bits, ...)                                   \
  do {                                                        \
    if (debugFlag & (bits)) _log_printf(__VA_ARGS__);         \
  } while (0)

// The host's log sink: the plain text of every line and its length.
typedef void (*ZT4EMV_LOG_FUNC)(const char* text, int length);

constexpr int LOG_LINE_SIZE = 240;         // one formatted line
constexpr int LOG_LINE_MAX_TEXT = 238;     // characters before the newline
constexpr int LOG_TIME_PREFIX_LEN = 17;    // "[hh:mm:ss.mmm]   "
constexpr int LOG_RECORD_MAX_TEXT = 245;   // line bytes in one enciphered record
constexpr int LOG_FOLDER_SIZE = 232;       // folder text and its NUL
constexpr int LOG_EXTENSION_SIZE = 4;

// ---- settings ------------------------------------------------------------------------------

// Folder of the log files, a Windows path ending in a backslash ("\ATM2\LOG\" at start-up); an
// empty folder means no file. Longer texts are cut to the folder's room.
void _log_set_folder(const char* folder);
const char* _log_get_folder();
// File extension of plain logs ("txt" at start-up), at most 3 characters.
void _log_set_extension(const char* extension);
const char* _log_get_extension();
// 1: the next file holds enciphered records and has the extension "enc".
void _log_set_enciphered(int on);
int _log_is_enciphered();
void _log_set_sink(ZT4EMV_LOG_FUNC sink);
// The kernel status word printed by the Enter and Leave lines (none: 0).
void _log_set_status_source(const uint32_t* status);
// Derives the key of the enciphered records: the first 8 bytes of the SHA-256 digest of the key
// text, the environment variable KESTRIN_LOG_KEY_TEXT or the kernel's built-in text.
void _log_init_key();
// Sets the log folder, extension, encipher flag, sink and status source back to their start-up
// values and closes any file; the debug word is left alone.
void _log_reset_settings();

// ---- files ---------------------------------------------------------------------------------

// Starts a new file "%sEmvL2.%04d%02d%02d.%02d%02d%02d.%s" (any open one is closed first) when the
// folder is set and the debug word is non-zero, then writes the banner (to the sink alone when no
// file could be had).
void _log_open();
void _log_open_if_closed();
void _log_close();
void _log_banner();
bool _log_is_open();
// Windows path of the open file; empty when none.
const char* _log_file_name();

// ---- lines ---------------------------------------------------------------------------------

// The one writer: the open file (plain bytes, or one enciphered record) and then the sink.
void _log_write(const char* text, int length);
// "[%02d:%02d:%02d.%03d]   " (local time) and the formatted text, cut to 238 characters, and a
// newline. The format follows the Windows rule (%ld is 32-bit; %s in a narrow format is narrow).
void _log_printf(const char* format, ...);
// Writes the 17-character time prefix (no NUL); returns 17.
int _log_time_prefix(char* out);
// A title (a blank line first) and 16 bytes per line: offset, hex bytes and their characters.
void _log_hexdump(const char* title, const uint8_t* bytes, int count);
// As _log_hexdump, with the bytes marked in `hidden` shown as "**" and '*' in the plain-text
// outputs; the enciphered file sees them unless the masking bit is set.
void _log_hexdump_masked(const char* title, const uint8_t* bytes, int count, const uint8_t* hidden);
// A hex dump of card data in BER-TLV (a response and its status word of `trailer` bytes) with
// the values of sensitive elements hidden as above.
void _log_hexdump_card(const char* title, const uint8_t* bytes, int count, int trailer);

// ---- values --------------------------------------------------------------------------------

enum ValueMask {
  VALUE_MASK_BY_DEBUG_FLAG = 0,  // the kernel's masked tags while debug bit 0x20000 is set
  VALUE_MASK_ALWAYS = 1,         // every sensitive tag, whatever the debug word says
  VALUE_MASK_NONE = 2,
};

// The value text of a data element: "s." and the characters for formats 1 to 3, "n." and hex for
// 4 and 5, "b." and hex for 6, nothing for other codes. At most `room` characters (rounded down
// to an even count) are written, followed by a NUL, so `out` holds room + 1 bytes; a value that
// does not fit is cut and ends in "..". Returns the characters written.
int _tlv_value_text(char* out, int room, int format, uint32_t tag, const uint8_t* value, int length,
                    ValueMask mask = VALUE_MASK_ALWAYS);

// One line "%s %s": the title and "  [%8X]-%-3d  ", the tag's display name, a blank and the value
// text, in a 128-character buffer.
void _log_tlv_node(const TlvNode* node, const char* title);
// A blank line, then each element of a list of TlvNodes from the head.
void _log_tlv_list(const EmvkList* list, const char* title);
// One line: title, code, AID, mode, services and cardholder-verification category.
void _log_tran_control(const TranControl* control, const char* title);
// A blank line, then each control of a list of TranControls.
void _log_control_list(const EmvkList* list, const char* title);

// ---- framing -------------------------------------------------------------------------------

struct TraceFrame {
  const char* name;
};
// "Enter >>>>>> previous(%08X) %s" after a bare newline; "Leave <<<<<< current (%08X) %s" and an
// empty line. Both print the error byte of the status word; nothing while the debug word is 0.
void _trace_enter(TraceFrame* frame, const char* name);
void _trace_leave(TraceFrame* frame);

// ---- internal: lines whose enciphered copy may differ from the plain one -------------------

// True when an enciphered file is open and the masking bit is clear: only then may its copy of a
// line differ from the plain one, so only then does a caller render the second form.
bool _log_wants_clear_copy();
// Writes one time-stamped line: `clear` to an enciphered file, `plain` to a plain file and the
// sink. Each is a finished text without the prefix and newline.
void _log_line_pair(const char* clear, const char* plain);
