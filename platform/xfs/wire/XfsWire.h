// The messages between the XFS manager and a provider program, over one Unix stream socket per
// open session ("<device root>/.platform/xfs/<service>.sock"). Internal to platform/xfs.
//
// A frame is a 32-bit little-endian body length (at most kMaxBody) and the body:
//   u8 type, u32 request id, u32 code, i32 hResult, u8 event class, u32 payload length, payload.
// Integers are little-endian. Inside payloads a text is a u32 length and its bytes, a list of
// texts a u32 count and the texts, an optional part a u8 presence flag (0 or 1) first. Every
// length is checked against the bytes that are really there; a body that does not parse, or has
// bytes left over, is malformed and costs the sender its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xfsptr.h"

namespace xfswire {

constexpr uint32_t kMaxBody = 1u << 20;
// Raw data an application may send in one request; the rest of a frame is headroom.
constexpr uint32_t kMaxRawData = kMaxBody - 4096;
// The list of texts a payload may carry, and the bytes of one text.
constexpr uint32_t kMaxTexts = 1024;

// The file name stem of a logical service: its name with every letter folded as the registry
// folds it, then as UTF-8 with the bytes outside [a-z0-9_-] written as "%XX". Empty when the name
// is empty or longer than 255 characters, or the stem longer than 200 bytes.
std::string ServiceStem(const std::wstring& serviceName);
// "<device root>/.platform/xfs/<stem>.<suffix>" ("sock": the provider's socket, "lock": the file
// whose lock marks the process that serves it); empty when the stem is.
std::string ServiceFile(const std::wstring& serviceName, const char* suffix);

enum Type : uint8_t {
  // manager -> provider; request id chosen by the manager, unique within the session
  kOpen = 1,     // payload: u32 service versions required, text application id, u32 trace level
  kClose = 2,
  kLock = 3,
  kUnlock = 4,
  kGetInfo = 5,  // code: category
  kExecute = 6,  // code: command; payload: the command data (EncodeCommand)
  kCancel = 7,   // request id to cancel (0: all of the session); hResult: WFS_ERR_CANCELED or WFS_ERR_TIMEOUT
  // provider -> manager
  kComplete = 20,  // request id, code (category or command), hResult, payload (the output)
  kEvent = 21,     // event class, code: event id, hResult, payload; request id of an execute event
};

struct Message {
  uint8_t type = 0;
  uint32_t reqId = 0;
  uint32_t code = 0;
  int32_t hResult = 0;
  uint8_t eventClass = 0;
  std::string payload;
};

// The whole frame of a message.
std::string Frame(const Message& m);
// Takes the first complete frame off `buffer`. 1: a message; 0: more bytes needed; -1: malformed.
int Unframe(std::string& buffer, Message& out);

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(char(v)); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void I32(int32_t v) { U32(uint32_t(v)); }
  void Bytes(const void* p, size_t n);
  void Text(const std::string& s) { Bytes(s.data(), s.size()); }
  void Texts(const std::vector<std::string>& list);
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

// Reads stop at the first failure; Ok() tells whether every read so far found its bytes.
class Reader {
 public:
  // Reads the bytes in place: the string must outlive the reader.
  explicit Reader(const std::string& s) : p_(reinterpret_cast<const unsigned char*>(s.data())), n_(s.size()) {}
  Reader(std::string&&) = delete;
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  int32_t I32() { return int32_t(U32()); }
  // A flag that must be 0 or 1.
  bool Flag();
  std::string Bytes();
  std::vector<std::string> Texts();
  bool Ok() const { return ok_; }
  bool Done() const { return ok_ && n_ == 0; }
  void Fail() { ok_ = false; }

 private:
  bool Take(size_t n, const unsigned char*& at);
  const unsigned char* p_;
  size_t n_;
  bool ok_ = true;
};

// ---- the printer class's data --------------------------------------------------------------------
//
// Completion payloads (empty: lpBuffer NULL). Counts are u32, flags mark optional parts:
//   open              WFSVERSION of the service, WFSVERSION of the interface (EncodeVersion)
//   INF_PTR_STATUS    u16 fwDevice, fwMedia, fwPaper[16], fwToner, fwInk, fwLamp;
//                     count + (u16 wRetractBin, u16 usRetractCount) each; u16 usMediaOnStacker;
//                     flag + texts lpszExtra
//   INF_PTR_CAPABILITIES  u16 wClass, fwType; u32 bCompound; u16 wResolution, fwReadForm,
//                     fwWriteForm, fwExtents, fwControl, usMaxMediaOnStacker; u32 bAcceptMedia,
//                     bMultiPage; u16 fwPaperSources; u32 bMediaTaken; u16 usRetractBins;
//                     flag + count + u16 each (lpusMaxRetract, as many as usRetractBins);
//                     u16 fwImageType, fwFrontImageColorFormat, fwBackImageColorFormat,
//                     fwCodelineFormat, fwImageSource, fwCharSupport; u32 bDispensePaper;
//                     flag + texts lpszExtra
//   INF_PTR_FORM_LIST, INF_PTR_MEDIA_LIST  texts
//   CMD_PTR_RAW_DATA  bytes (WFSPTRRAWDATAIN)
//   CMD_PTR_MEDIA_EXTENTS  u32 ulSizeX, ulSizeY
//   CMD_PTR_READ_IMAGE     count + (u16 wImageSource, u16 wStatus, bytes data) each
//   CMD_PTR_RETRACT_MEDIA  u16 bin number
//   CMD_PTR_READ_FORM      texts (lpszFields)
// Event payloads:
//   WFS_USRE_PTR_PAPERTHRESHOLD  u16 wPaperSource, u16 wPaperThreshold
//   WFS_SYSE_DEVICE_STATUS       text physical name, text workstation name, u32 dwState
//   others                       empty (lpBuffer NULL)

// Execute command data as the provider sees it.
struct CommandData {
  bool present = false;
  DWORD dwMediaControl = 0;      // CONTROL_MEDIA, RESET, READ_FORM
  WORD wValue = 0;               // RESET: usRetractBinNumber; RETRACT_MEDIA, RESET_COUNT: bin; DISPENSE_PAPER: source
  WORD wInputData = 0;           // RAW_DATA
  std::string data;              // RAW_DATA
  WORD words[6] = {0, 0, 0, 0, 0, 0};  // MEDIA_EXTENTS: base, x, y; READ_IMAGE: the six words
};

// The application's command data (read where the call is made). False when it cannot be carried
// (raw data over kMaxRawData).
bool EncodeCommand(DWORD command, const void* lpCmdData, std::string& payload);
bool DecodeCommand(DWORD command, const std::string& payload, CommandData& out);

// WFSVERSION: u16 version, low, high, text description, text system status.
void EncodeVersion(Writer& w, const WFSVERSION& v);
bool DecodeVersion(Reader& r, WFSVERSION& v);

// A double-null list of texts from memory that is trusted but unbounded: at most kMaxTexts texts
// of at most 64 KiB in all; what lies beyond is not read.
std::vector<std::string> ReadTextList(const char* list);

}  // namespace xfswire
