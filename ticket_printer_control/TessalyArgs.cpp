#include "TessalyArgs.h"

#include <cstring>

#include "win/text.h"

namespace tessaly {

namespace {

struct NameValue {
  const wchar_t* name;
  WORD value;
};

template <size_t N>
bool Lookup(const NameValue (&table)[N], const std::wstring& name, WORD& value) {
  for (const NameValue& row : table) {
    if (name == row.name) {
      value = row.value;
      return true;
    }
  }
  return false;
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ToAnsi(LPCWSTR text, size_t limit, std::string& out) {
  out = text ? plat::WideToAnsi(text) : std::string();
  return out.size() <= limit;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int ParseFieldValues(const std::string& text, std::vector<char>& out) {
  out.clear();
  if (text.empty()) return -1;
  std::vector<char> list;
  list.reserve(text.size() + 2);
  std::string blanks;
  int state = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (state) {
      case 0:
        if (IsBlank(c)) {
          ++i;
        } else if (IsNameChar(c)) {
          state = 1;
        } else {
          return -1;
        }
        break;
      case 1:
        if (IsNameChar(c)) {
          list.push_back(c), ++i;
        } else if (IsBlank(c)) {
          blanks.clear();
          state = 2;
        } else if (c == '=') {
          list.push_back(c), ++i, state = 5;
        } else if (c == '[') {
          list.push_back(c), ++i, state = 3;
        } else {
          return -1;
        }
        break;
      case 2:
        if (IsBlank(c)) {
          blanks.push_back(c), ++i;
        } else if (IsNameChar(c)) {
          list.insert(list.end(), blanks.begin(), blanks.end());
          state = 1;
        } else if (c == '=') {
          list.push_back(c), ++i, state = 5;
        } else {
          return -1;
        }
        break;
      case 3:
        if (IsBlank(c)) {
          ++i;
        } else if (IsDigit(c)) {
          list.push_back(c), ++i;
        } else if (c == ']') {
          list.push_back(c), ++i, state = 4;
        } else {
          return -1;
        }
        break;
      case 4:
        if (IsBlank(c)) {
          ++i;
        } else if (c == '=') {
          list.push_back(c), ++i, state = 5;
        } else {
          return -1;
        }
        break;
      case 5:
        if (c == ',') {
          ++i, state = 6;
        } else {
          list.push_back(c), ++i;
        }
        break;
      case 6:
        if (c == ',') {
          list.push_back(c), ++i, state = 5;
        } else {
          list.push_back('\0');
          state = 0;
        }
        break;
    }
  }
  if (state != 5) return -1;
  list.push_back('\0');
  list.push_back('\0');
  out.swap(list);
  return 0;
}

bool ParseControlMedia(const std::string& actions, DWORD& word) {
  static const NameValue kActions[] = {
      {L"FLUSH", 0x0010},   {L"EJECT", 0x0001}, {L"PERFORATE", 0x0002},  {L"CUT", 0x0004},   {L"SKIP", 0x0008},
      {L"RETRACT", 0x0020}, {L"STACK", 0x0040}, {L"PARTIALCUT", 0x0080}, {L"ALARM", 0x0100}, {L"STAMP", 0x1000}};
  word = 0;
  size_t begin = 0;
  for (;;) {
    const size_t comma = actions.find(',', begin);
    const std::string part = actions.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    // An empty part ends the list.
    if (part.empty()) return true;
    WORD bit = 0;
    if (!Lookup(kActions, std::wstring(part.begin(), part.end()), bit)) return false;
    word |= bit;
    if (comma == std::string::npos) return true;
    begin = comma + 1;
  }
}

bool ParseRawData(const std::string& text, std::vector<BYTE>& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out.push_back(BYTE(hi * 16 + lo));
  }
  return true;
}

bool PrintAlignment(const std::wstring& name, WORD& value) {
  static const NameValue kTable[] = {
      {L"USEFORMDEFN", 0}, {L"TOPLEFT", 1}, {L"TOPRIGHT", 2}, {L"BOTTOMLEFT", 3}, {L"BOTTOMRIGHT", 4}};
  return Lookup(kTable, name, value);
}

bool PrintResolution(const std::wstring& name, WORD& value) {
  static const NameValue kTable[] = {{L"LOW", 1}, {L"MEDIUM", 2}, {L"HIGH", 4}, {L"VERYHIGH", 8}};
  return Lookup(kTable, name, value);
}

bool PrintPaperSource(const std::wstring& name, WORD& value) {
  static const NameValue kTable[] = {{L"ANY", 0x01}, {L"UPPER", 0x02}, {L"LOWER", 0x04},
                                     {L"AUX", 0x10}, {L"AUX2", 0x20},  {L"PARK", 0x40}};
  return Lookup(kTable, name, value);
}

bool DispensePaperSource(const std::wstring& name, WORD& value) {
  static const NameValue kTable[] = {{L"ANY", 0x01},      {L"UPPER", 0x02}, {L"LOWER", 0x04},
                                     {L"EXTERNAL", 0x08}, {L"AUX", 0x10},   {L"AUX2", 0x20}};
  return Lookup(kTable, name, value);
}

}  // namespace tessaly
