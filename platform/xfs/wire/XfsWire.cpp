#include "XfsWire.h"

#include <cstdio>
#include <cstring>

#include "win/path.h"
#include "win/text.h"

namespace xfswire {

namespace {

constexpr size_t kHeader = 1 + 4 + 4 + 4 + 1 + 4;
constexpr size_t kMaxListBytes = 64 * 1024;

// The application's words may sit anywhere.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t Le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void Writer::U16(uint16_t v) {
  U8(uint8_t(v));
  U8(uint8_t(v >> 8));
}

void Writer::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) U8(uint8_t(v >> (8 * i)));
}

void Writer::Bytes(const void* p, size_t n) {
  U32(uint32_t(n));
  if (n) out_.append(static_cast<const char*>(p), n);
}

void Writer::Texts(const std::vector<std::string>& list) {
  U32(uint32_t(list.size()));
  for (const auto& s : list) Text(s);
}

bool Reader::Take(size_t n, const unsigned char*& at) {
  if (!ok_ || n > n_) {
    ok_ = false;
    return false;
  }
  at = p_;
  p_ += n;
  n_ -= n;
  return true;
}

uint8_t Reader::U8() {
  const unsigned char* at;
  return Take(1, at) ? at[0] : 0;
}

uint16_t Reader::U16() {
  const unsigned char* at;
  return Take(2, at) ? uint16_t(at[0] | at[1] << 8) : 0;
}

uint32_t Reader::U32() {
  const unsigned char* at;
  return Take(4, at) ? Le32(at) : 0;
}

bool Reader::Flag() {
  uint8_t v = U8();
  if (v > 1) ok_ = false;
  return ok_ && v == 1;
}

std::string Reader::Bytes() {
  uint32_t n = U32();
  const unsigned char* at;
  if (!Take(n, at)) return std::string();
  return std::string(reinterpret_cast<const char*>(at), n);
}

std::vector<std::string> Reader::Texts() {
  std::vector<std::string> out;
  uint32_t count = U32();
  // Each text needs at least its length word, so a count beyond that cannot be real.
  if (!ok_ || count > kMaxTexts || count > n_ / 4) {
    ok_ = false;
    return out;
  }
  for (uint32_t i = 0; i < count && ok_; ++i) out.push_back(Bytes());
  return out;
}

std::string Frame(const Message& m) {
  Writer w;
  w.U32(uint32_t(kHeader + m.payload.size()));
  w.U8(m.type);
  w.U32(m.reqId);
  w.U32(m.code);
  w.I32(m.hResult);
  w.U8(m.eventClass);
  w.Bytes(m.payload.data(), m.payload.size());
  return std::move(w.Out());
}

int Unframe(std::string& buffer, Message& out) {
  if (buffer.size() < 4) return 0;
  const uint32_t body = Le32(reinterpret_cast<const unsigned char*>(buffer.data()));
  if (body < kHeader || body > kMaxBody) return -1;
  if (buffer.size() - 4 < body) return 0;
  std::string bytes = buffer.substr(4, body);
  buffer.erase(0, 4 + size_t(body));
  Reader r(bytes);
  out.type = r.U8();
  out.reqId = r.U32();
  out.code = r.U32();
  out.hResult = r.I32();
  out.eventClass = r.U8();
  out.payload = r.Bytes();
  return r.Done() ? 1 : -1;
}

// ---- command data --------------------------------------------------------------------------------
//
// Every command's payload starts with the presence flag of lpCmdData; then:
//   CONTROL_MEDIA  u32 dwMediaControl
//   RAW_DATA       u16 wInputData, bytes data
//   RESET          u32 dwMediaControl, u16 usRetractBinNumber
//   RETRACT_MEDIA, RESET_COUNT  u16 bin number
//   DISPENSE_PAPER u16 paper source
//   MEDIA_EXTENTS  u16 wBase, wUnitX, wUnitY
//   READ_IMAGE     u16 wFrontImageType, wBackImageType, wFrontImageColorFormat,
//                  wBackImageColorFormat, wCodelineFormat, fwImageSource
//   READ_FORM      u32 dwMediaControl
//   others         nothing (the provider does not look at their data)

bool EncodeCommand(DWORD command, const void* lpCmdData, std::string& payload) {
  Writer w;
  switch (command) {
    case WFS_CMD_PTR_CONTROL_MEDIA:
    case WFS_CMD_PTR_RAW_DATA:
    case WFS_CMD_PTR_RESET:
    case WFS_CMD_PTR_RETRACT_MEDIA:
    case WFS_CMD_PTR_RESET_COUNT:
    case WFS_CMD_PTR_DISPENSE_PAPER:
    case WFS_CMD_PTR_MEDIA_EXTENTS:
    case WFS_CMD_PTR_READ_IMAGE:
    case WFS_CMD_PTR_READ_FORM:
      w.U8(lpCmdData ? 1 : 0);
      break;
    default:
      w.U8(0);
      payload = std::move(w.Out());
      return true;
  }
  if (lpCmdData) {
    switch (command) {
      case WFS_CMD_PTR_CONTROL_MEDIA:
        w.U32(Load<DWORD>(lpCmdData));
        break;
      case WFS_CMD_PTR_RAW_DATA: {
        const auto* raw = static_cast<const WFSPTRRAWDATA*>(lpCmdData);
        const ULONG size = raw->ulSize;
        const BYTE* data = raw->lpbData;
        if (size > kMaxRawData) return false;
        w.U16(raw->wInputData);
        w.Bytes(data, data ? size : 0);
        break;
      }
      case WFS_CMD_PTR_RESET: {
        const auto* reset = static_cast<const WFSPTRRESET*>(lpCmdData);
        w.U32(reset->dwMediaControl);
        w.U16(reset->usRetractBinNumber);
        break;
      }
      case WFS_CMD_PTR_RETRACT_MEDIA:
      case WFS_CMD_PTR_RESET_COUNT:
        w.U16(Load<USHORT>(lpCmdData));
        break;
      case WFS_CMD_PTR_DISPENSE_PAPER:
        w.U16(Load<WORD>(lpCmdData));
        break;
      case WFS_CMD_PTR_MEDIA_EXTENTS: {
        const auto* unit = static_cast<const WFSPTRMEDIAUNIT*>(lpCmdData);
        w.U16(unit->wBase);
        w.U16(unit->wUnitX);
        w.U16(unit->wUnitY);
        break;
      }
      case WFS_CMD_PTR_READ_IMAGE: {
        const auto* img = static_cast<const WFSPTRIMAGEREQUEST*>(lpCmdData);
        w.U16(img->wFrontImageType);
        w.U16(img->wBackImageType);
        w.U16(img->wFrontImageColorFormat);
        w.U16(img->wBackImageColorFormat);
        w.U16(img->wCodelineFormat);
        w.U16(img->fwImageSource);
        break;
      }
      case WFS_CMD_PTR_READ_FORM:
        w.U32(static_cast<const WFSPTRREADFORM*>(lpCmdData)->dwMediaControl);
        break;
    }
  }
  payload = std::move(w.Out());
  return true;
}

bool DecodeCommand(DWORD command, const std::string& payload, CommandData& out) {
  Reader r(payload);
  out = CommandData();
  out.present = r.Flag();
  if (out.present) {
    switch (command) {
      case WFS_CMD_PTR_CONTROL_MEDIA:
        out.dwMediaControl = r.U32();
        break;
      case WFS_CMD_PTR_RAW_DATA:
        out.wInputData = r.U16();
        out.data = r.Bytes();
        if (out.data.size() > kMaxRawData) r.Fail();
        break;
      case WFS_CMD_PTR_RESET:
        out.dwMediaControl = r.U32();
        out.wValue = r.U16();
        break;
      case WFS_CMD_PTR_RETRACT_MEDIA:
      case WFS_CMD_PTR_RESET_COUNT:
      case WFS_CMD_PTR_DISPENSE_PAPER:
        out.wValue = r.U16();
        break;
      case WFS_CMD_PTR_MEDIA_EXTENTS:
        for (int i = 0; i < 3; ++i) out.words[i] = r.U16();
        break;
      case WFS_CMD_PTR_READ_IMAGE:
        for (int i = 0; i < 6; ++i) out.words[i] = r.U16();
        break;
      case WFS_CMD_PTR_READ_FORM:
        out.dwMediaControl = r.U32();
        break;
      default:
        r.Fail();  // no other command carries data
    }
  }
  return r.Done();
}

void EncodeVersion(Writer& w, const WFSVERSION& v) {
  w.U16(v.wVersion);
  w.U16(v.wLowVersion);
  w.U16(v.wHighVersion);
  w.Text(std::string(v.szDescription, strnlen(v.szDescription, WFSDDESCRIPTION_LEN)));
  w.Text(std::string(v.szSystemStatus, strnlen(v.szSystemStatus, WFSDSYSSTATUS_LEN)));
}

bool DecodeVersion(Reader& r, WFSVERSION& v) {
  std::memset(&v, 0, sizeof v);
  v.wVersion = r.U16();
  v.wLowVersion = r.U16();
  v.wHighVersion = r.U16();
  std::string d = r.Bytes();
  std::string s = r.Bytes();
  if (!r.Ok() || d.size() > WFSDDESCRIPTION_LEN || s.size() > WFSDSYSSTATUS_LEN) return false;
  std::memcpy(v.szDescription, d.data(), d.size());
  std::memcpy(v.szSystemStatus, s.data(), s.size());
  return true;
}

std::vector<std::string> ReadTextList(const char* list) {
  std::vector<std::string> out;
  if (!list) return out;
  size_t used = 0;
  while (out.size() < kMaxTexts && used < kMaxListBytes) {
    size_t n = strnlen(list + used, kMaxListBytes - used);
    if (n == 0 || used + n >= kMaxListBytes) break;
    out.emplace_back(list + used, n);
    used += n + 1;
  }
  return out;
}

std::string ServiceStem(const std::wstring& serviceName) {
  if (serviceName.empty() || serviceName.size() > 255) return std::string();
  std::wstring folded;
  for (wchar_t c : serviceName) folded.push_back(plat::FoldCase(c));
  const std::string utf8 = plat::WideToUtf8(folded);
  std::string stem;
  for (unsigned char c : utf8) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      stem.push_back(char(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      stem += hex;
    }
  }
  // A file name holds 255 bytes, and the suffix needs its share.
  return stem.size() > 200 ? std::string() : stem;
}

std::string ServiceFile(const std::wstring& serviceName, const char* suffix) {
  const std::string stem = ServiceStem(serviceName);
  if (stem.empty()) return std::string();
  return plat::PlatformStateDir("xfs") + "/" + stem + "." + suffix;
}

}  // namespace xfswire
