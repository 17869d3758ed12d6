#include "win/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "win/clock.h"
#include "win/error.h"
#include "win/path.h"
#include "win/text.h"

namespace plat {

namespace {

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr int kRoots = 4;
// Indexed by the low bits of the predefined handles; also the order the store is written in.
const wchar_t* const kRootNames[kRoots] = {L"HKEY_CLASSES_ROOT", L"HKEY_CURRENT_USER", L"HKEY_LOCAL_MACHINE",
                                           L"HKEY_USERS"};
const wchar_t* const kRootShort[kRoots] = {L"HKCR", L"HKCU", L"HKLM", L"HKU"};

// ---------------------------------------------------------------------------------------------
// Names

// Windows compares registry names by their upper-case form, as file names are compared.
std::wstring Fold(const std::wstring& s) {
  std::wstring f(s);
  for (auto& c : f) c = FoldCase(c);
  return f;
}

// A character the UTF-8 store can hold.
bool Storable(wchar_t c) { return c != 0 && uint32_t(c) <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

bool ValidKeyName(const std::wstring& n) {
  if (n.empty() || n.size() > kMaxKeyName) return false;
  for (wchar_t c : n)
    if (!Storable(c) || c < 0x20 || c == L'\\') return false;
  return true;
}

bool ValidValueName(const std::wstring& n) {
  if (n.size() > kMaxValueName) return false;
  for (wchar_t c : n)
    if (!Storable(c)) return false;
  return true;
}

// Splits "a\b\\c" into its components; empty ones are ignored.
std::vector<std::wstring> SplitPath(const std::wstring& p) {
  std::vector<std::wstring> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(L'\\', i);
    if (j == std::wstring::npos) j = p.size();
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// ---------------------------------------------------------------------------------------------
// The tree

struct Value {
  std::wstring name;
  std::wstring folded;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::wstring name;
  std::map<std::wstring, std::unique_ptr<Key>> subkeys;  // by folded name: the enumeration order
  std::vector<Value> values;                             // creation order
  std::unordered_map<std::wstring, size_t> index;        // folded value name -> position

  Key* Child(const std::wstring& name) {
    auto it = subkeys.find(Fold(name));
    return it == subkeys.end() ? nullptr : it->second.get();
  }
  Key* AddChild(const std::wstring& name, bool* created) {
    std::unique_ptr<Key>& slot = subkeys[Fold(name)];
    if (created) *created = !slot;
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = name;
    }
    return slot.get();
  }
  Value* Find(const std::wstring& name) {
    auto it = index.find(Fold(name));
    return it == index.end() ? nullptr : &values[it->second];
  }
  // An existing value keeps its name's case and its place.
  void Put(const std::wstring& name, DWORD type, std::vector<BYTE> data) {
    std::wstring f = Fold(name);
    auto it = index.find(f);
    if (it != index.end()) {
      values[it->second].type = type;
      values[it->second].data = std::move(data);
      return;
    }
    index.emplace(f, values.size());
    values.push_back(Value{name, std::move(f), type, std::move(data)});
  }
  bool Erase(const std::wstring& name) {
    auto it = index.find(Fold(name));
    if (it == index.end()) return false;
    size_t pos = it->second;
    index.erase(it);
    values.erase(values.begin() + long(pos));
    for (auto& e : index)
      if (e.second > pos) --e.second;
    return true;
  }
};

struct Tree {
  Key roots[kRoots];
};

Key* Walk(Key* k, const std::vector<std::wstring>& path) {
  for (const auto& p : path) {
    if (!k) break;
    k = k->Child(p);
  }
  return k;
}

// ---------------------------------------------------------------------------------------------
// Value data <-> text

bool IsStringType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

std::vector<BYTE> UnitsToBytes(const std::wstring& u) {
  std::vector<BYTE> b(u.size() * sizeof(WCHAR));
  if (!u.empty()) memcpy(b.data(), u.data(), b.size());
  return b;
}

// The whole WCHAR units of `b`; a trailing partial unit is zero-padded.
std::wstring BytesToUnits(const std::vector<BYTE>& b) {
  std::wstring u((b.size() + sizeof(WCHAR) - 1) / sizeof(WCHAR), L'\0');
  if (!b.empty()) memcpy(&u[0], b.data(), b.size());
  return u;
}

// String data in hex(n) form is UTF-16LE, so the text does not depend on the size of WCHAR.
std::vector<BYTE> UnitsToUtf16(const std::wstring& u) {
  std::vector<BYTE> out;
  auto put = [&](uint32_t v) {
    out.push_back(BYTE(v & 0xFF));
    out.push_back(BYTE(v >> 8));
  };
  for (wchar_t w : u) {
    uint32_t c = uint32_t(w);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      put(0xD800 | (c >> 10));
      put(0xDC00 | (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

std::wstring Utf16ToUnits(const std::vector<BYTE>& b) {
  std::wstring u;
  for (size_t i = 0; i < b.size(); i += 2) {
    uint32_t c = b[i] | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < b.size()) {
      uint32_t d = b[i + 2] | (uint32_t(b[i + 3]) << 8);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        i += 2;
      }
    }
    u += wchar_t(c);
  }
  return u;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

void SkipBlanks(const std::wstring& s, size_t& i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads up to `maxDigits` hex digits (at least one).
bool ReadHex(const std::wstring& s, size_t& i, size_t maxDigits, uint32_t& v) {
  v = 0;
  size_t n = 0;
  while (i < s.size() && n < maxDigits && HexDigit(s[i]) >= 0) {
    v = (v << 4) | uint32_t(HexDigit(s[i]));
    ++i;
    ++n;
  }
  return n > 0 && (i >= s.size() || HexDigit(s[i]) < 0);
}

bool StartsWithNoCase(const std::wstring& s, size_t i, const wchar_t* word) {
  size_t n = wcslen(word);
  if (s.size() - i < n) return false;
  for (size_t k = 0; k < n; ++k)
    if (FoldCase(s[i + k]) != FoldCase(word[k])) return false;
  return true;
}

// A quoted string at s[i] == '"'. \\ and \" are escapes, \n and \r stand for line breaks; any
// other backslash is taken as written, as a hand-written path would mean it.
bool ReadQuoted(const std::wstring& s, size_t& i, std::wstring& out) {
  out.clear();
  if (i >= s.size() || s[i] != L'"') return false;
  ++i;
  while (i < s.size()) {
    wchar_t c = s[i++];
    if (c == L'"') return true;
    if (c == L'\\' && i < s.size()) {
      wchar_t e = s[i];
      if (e == L'\\' || e == L'"') {
        out += e;
        ++i;
        continue;
      }
      if (e == L'n' || e == L'r') {
        out += e == L'n' ? L'\n' : L'\r';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return false;
}

std::wstring Quote(const std::wstring& s) {
  std::wstring q = L"\"";
  for (wchar_t c : s) {
    if (c == L'\\' || c == L'"') {
      q += L'\\';
      q += c;
    } else if (c == L'\n') {
      q += L"\\n";
    } else if (c == L'\r') {
      q += L"\\r";
    } else {
      q += c;
    }
  }
  return q + L"\"";
}

// Comma-separated bytes; a trailing comma is allowed.
bool ReadHexBytes(const std::wstring& s, size_t& i, std::vector<BYTE>& out) {
  SkipBlanks(s, i);
  while (i < s.size() && HexDigit(s[i]) >= 0) {
    uint32_t v;
    if (!ReadHex(s, i, 2, v)) return false;
    out.push_back(BYTE(v));
    SkipBlanks(s, i);
    if (i >= s.size() || s[i] != L',') break;
    ++i;
    SkipBlanks(s, i);
  }
  return true;
}

struct Data {
  bool remove = false;  // "name"=-
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

// Only blanks or a comment may follow the data.
bool AtEnd(const std::wstring& s, size_t i) {
  SkipBlanks(s, i);
  return i >= s.size() || s[i] == L';';
}

bool ParseData(const std::wstring& s, size_t i, Data& d) {
  d = Data();
  std::wstring text;
  if (i < s.size() && s[i] == L'-') {
    d.remove = true;
    return AtEnd(s, i + 1);
  }
  if (i < s.size() && s[i] == L'"') {
    if (!ReadQuoted(s, i, text)) return false;
    d.type = REG_SZ;
    d.bytes = UnitsToBytes(text + L'\0');
    return AtEnd(s, i);
  }
  if (StartsWithNoCase(s, i, L"expand_sz:")) {
    i += 10;
    SkipBlanks(s, i);
    if (!ReadQuoted(s, i, text)) return false;
    d.type = REG_EXPAND_SZ;
    d.bytes = UnitsToBytes(text + L'\0');
    return AtEnd(s, i);
  }
  if (StartsWithNoCase(s, i, L"multi_sz:")) {
    i += 9;
    std::wstring all;
    SkipBlanks(s, i);
    while (i < s.size() && s[i] == L'"') {
      if (!ReadQuoted(s, i, text)) return false;
      all += text + L'\0';
      SkipBlanks(s, i);
      if (i >= s.size() || s[i] != L',') break;
      ++i;
      SkipBlanks(s, i);
    }
    d.type = REG_MULTI_SZ;
    d.bytes = UnitsToBytes(all + L'\0');
    return AtEnd(s, i);
  }
  if (StartsWithNoCase(s, i, L"dword:")) {
    i += 6;
    uint32_t v;
    if (!ReadHex(s, i, 8, v)) return false;
    d.type = REG_DWORD;
    d.bytes.resize(4);
    memcpy(d.bytes.data(), &v, 4);
    return AtEnd(s, i);
  }
  if (StartsWithNoCase(s, i, L"hex:")) {
    i += 4;
    d.type = REG_BINARY;
    return ReadHexBytes(s, i, d.bytes) && AtEnd(s, i);
  }
  if (StartsWithNoCase(s, i, L"hex(")) {
    i += 4;
    uint32_t t;
    if (!ReadHex(s, i, 8, t) || i + 1 >= s.size() || s[i] != L')' || s[i + 1] != L':') return false;
    i += 2;
    d.type = t;
    if (!ReadHexBytes(s, i, d.bytes) || !AtEnd(s, i)) return false;
    if (IsStringType(t)) d.bytes = UnitsToBytes(Utf16ToUnits(d.bytes));
    return true;
  }
  return false;
}

// Lower-case hex of `v`, at least `width` digits.
std::wstring Hex(uint32_t v, int width) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring out;
  while (v || width > 0) {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
    --width;
  }
  return out.empty() ? L"0" : out;
}

// hex: or hex(n): with regedit's line wrapping; `column` is where the data starts.
std::wstring HexForm(DWORD type, const std::vector<BYTE>& data, size_t column) {
  std::wstring out = type == REG_BINARY ? L"hex:" : L"hex(" + Hex(type, 1) + L"):";
  std::vector<BYTE> bytes = IsStringType(type) ? UnitsToUtf16(BytesToUnits(data)) : data;
  column += out.size();
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (column > 76) {
      out += L"\\\n  ";
      column = 2;
    }
    out += Hex(bytes[k], 2);
    column += 2;
    if (k + 1 < bytes.size()) {
      out += L',';
      ++column;
    }
  }
  return out;
}

// The readable form when the data has one that reads back to the same bytes, hex otherwise
// (strings with embedded NULs or no terminator, DWORDs of another size, other types).
std::wstring FormatData(DWORD type, const std::vector<BYTE>& data, size_t column) {
  std::wstring friendly;
  bool textual = IsStringType(type) && data.size() % sizeof(WCHAR) == 0 && !data.empty();
  std::wstring units = textual ? BytesToUnits(data) : std::wstring();
  textual = textual && units.back() == 0;
  if (textual) {
    for (size_t k = 0; k + 1 < units.size() && textual; ++k)
      textual = units[k] == 0 ? type == REG_MULTI_SZ : Storable(units[k]);
  }
  if (textual && type == REG_SZ) {
    friendly = Quote(units.substr(0, units.size() - 1));
  } else if (textual && type == REG_EXPAND_SZ) {
    friendly = L"expand_sz:" + Quote(units.substr(0, units.size() - 1));
  } else if (textual && type == REG_MULTI_SZ) {
    friendly = L"multi_sz:";
    size_t start = 0;
    while (start + 1 < units.size()) {
      size_t end = units.find(L'\0', start);
      if (start) friendly += L',';
      friendly += Quote(units.substr(start, end - start));
      start = end + 1;
    }
  } else if (type == REG_DWORD && data.size() == 4) {
    uint32_t v;
    memcpy(&v, data.data(), 4);
    friendly = L"dword:" + Hex(v, 8);
  }
  if (!friendly.empty()) {
    Data back;
    if (ParseData(friendly, 0, back) && back.type == type && back.bytes == data) return friendly;
  }
  return HexForm(type, data, column);
}

// ---------------------------------------------------------------------------------------------
// Store text <-> tree

bool ParseRoot(const std::wstring& name, int& root) {
  std::wstring f = Fold(name);
  for (int r = 0; r < kRoots; ++r) {
    if (f == kRootNames[r] || f == kRootShort[r]) {
      root = r;
      return true;
    }
  }
  return false;
}

// A value line of hex data may go on after a trailing backslash outside any quotes.
bool Continues(const std::wstring& l) {
  bool quoted = false;
  for (size_t k = 0; k < l.size(); ++k) {
    if (quoted && l[k] == L'\\') {
      ++k;
    } else if (l[k] == L'"') {
      quoted = !quoted;
    }
  }
  return !quoted && !l.empty() && l.back() == L'\\';
}

std::wstring Trim(const std::wstring& s) {
  size_t a = 0, b = s.size();
  while (a < b && (IsBlank(s[a]) || s[a] == L'\r')) ++a;
  while (b > a && (IsBlank(s[b - 1]) || s[b - 1] == L'\r')) --b;
  return s.substr(a, b - a);
}

std::wstring DecodeText(const std::string& bytes) {
  if (bytes.size() >= 2 && BYTE(bytes[0]) == 0xFF && BYTE(bytes[1]) == 0xFE) {
    std::vector<BYTE> b(bytes.begin() + 2, bytes.end());
    return Utf16ToUnits(b);
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return Utf8ToWide(bytes.substr(3));
  return Utf8ToWide(bytes);
}

// Applies a .reg text to the tree; lines that cannot be read are skipped and noted.
void ApplyText(Tree& t, const std::wstring& text, std::vector<std::string>* skipped) {
  std::vector<std::wstring> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(L'\n', i);
    if (j == std::wstring::npos) j = text.size();
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  auto skip = [&](size_t lineNo, const std::wstring& l) {
    if (skipped) skipped->push_back("line " + std::to_string(lineNo) + ": " + WideToUtf8(l));
  };
  Key* cur = nullptr;
  for (size_t n = 0; n < lines.size(); ++n) {
    const size_t lineNo = n + 1;
    std::wstring l = Trim(lines[n]);
    if (l.empty() || l[0] == L';' || l[0] == L'#') continue;
    if (l == L"REGEDIT4" || StartsWithNoCase(l, 0, L"Windows Registry Editor Version")) continue;
    if (l[0] == L'[') {
      cur = nullptr;
      size_t close = l.rfind(L']');
      std::wstring path = close == std::wstring::npos ? std::wstring() : l.substr(1, close - 1);
      bool remove = !path.empty() && path[0] == L'-';
      if (remove) path.erase(0, 1);
      std::vector<std::wstring> parts = SplitPath(path);
      int root;
      bool ok = !parts.empty() && ParseRoot(parts[0], root);
      for (size_t k = 1; ok && k < parts.size(); ++k) ok = ValidKeyName(parts[k]);
      if (!ok || (remove && parts.size() < 2)) {
        skip(lineNo, l);
        continue;
      }
      parts.erase(parts.begin());
      if (remove) {
        std::wstring last = parts.back();
        parts.pop_back();
        if (Key* parent = Walk(&t.roots[root], parts)) parent->subkeys.erase(Fold(last));
        continue;
      }
      cur = &t.roots[root];
      for (const auto& p : parts) cur = cur->AddChild(p, nullptr);
      continue;
    }
    // A dangling backslash before a new section or value does not swallow it.
    while (Continues(l) && n + 1 < lines.size()) {
      std::wstring next = Trim(lines[n + 1]);
      if (next.empty() || next[0] == L'[' || next[0] == L'"' || next[0] == L'@' || next[0] == L';') break;
      l.pop_back();
      l += next;
      ++n;
    }
    std::wstring name;
    size_t k = 0;
    bool ok = cur != nullptr;
    if (ok && l[0] == L'@') {
      k = 1;
    } else if (ok) {
      ok = ReadQuoted(l, k, name) && ValidValueName(name);
    }
    SkipBlanks(l, k);
    ok = ok && k < l.size() && l[k] == L'=';
    Data d;
    if (ok) {
      ++k;
      SkipBlanks(l, k);
      ok = ParseData(l, k, d);
    }
    if (!ok) {
      skip(lineNo, l);
      continue;
    }
    if (d.remove) {
      cur->Erase(name);
    } else {
      cur->Put(name, d.type, std::move(d.bytes));
    }
  }
}

void WriteKey(std::wstring& out, const Key& k, const std::wstring& path, bool isRoot) {
  // A predefined key needs no section of its own unless it holds values.
  if (!isRoot || !k.values.empty()) {
    out += L"[" + path + L"]\n";
    for (const Value& v : k.values) {
      std::wstring line = v.name.empty() ? L"@=" : Quote(v.name) + L"=";
      line += FormatData(v.type, v.data, line.size());
      out += line + L"\n";
    }
    out += L"\n";
  }
  for (const auto& e : k.subkeys) WriteKey(out, *e.second, path + L"\\" + e.second->name, false);
}

std::wstring Serialize(const Tree& t) {
  std::wstring out = L"Windows Registry Editor Version 5.00\n\n";
  for (int r = 0; r < kRoots; ++r) WriteKey(out, t.roots[r], kRootNames[r], true);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The shared store and the handle table

struct Signature {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const Signature& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
           ctimeNs == o.ctimeNs;
  }
};

Signature SignatureOf(const struct stat& st) {
  Signature s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

struct HandleInfo {
  int root = 0;
  std::vector<std::wstring> path;
  bool deleted = false;
};

struct Store {
  std::mutex m;  // one operation at a time in this process; flock only orders processes
  std::string root;
  std::string file;
  std::string lockFile;
  int lockFd = -1;
  pid_t lockPid = 0;
  // The cached tree is current while both the writers' generation count (kept in the lock file)
  // and the file's identity are unchanged. The count catches a rewrite that lands on a recycled
  // inode within one timestamp tick; the identity catches an edit by hand.
  bool cached = false;
  uint64_t gen = 0;
  Signature sig;
  FILETIME written{0, 0};
  Tree tree;
  std::unordered_map<uintptr_t, HandleInfo> handles;
  uintptr_t next = 0x52470000;
};

Store& TheStore() {
  static Store* s = new Store;  // never destroyed: keys may be closed during exit
  return *s;
}

uint64_t ReadGeneration(int fd) {
  uint64_t g = 0;
  if (pread(fd, &g, sizeof g, 0) != ssize_t(sizeof g)) g = 0;
  return g;
}

FILETIME ToFileTime(int64_t ns) {
  uint64_t t = uint64_t(ns / 100 + kEpochDiff100ns);
  return FILETIME{DWORD(t & 0xFFFFFFFFu), DWORD(t >> 32)};
}

// Marks open handles whose key is gone.
void CheckHandles(Store& s) {
  for (auto& e : s.handles) {
    HandleInfo& h = e.second;
    if (!h.deleted && !Walk(&s.tree.roots[h.root], h.path)) h.deleted = true;
  }
}

LONG Reload(Store& s) {
  uint64_t gen = ReadGeneration(s.lockFd);
  Signature sig;
  struct stat st;
  if (stat(s.file.c_str(), &st) == 0) sig = SignatureOf(st);
  if (s.cached && gen == s.gen && sig == s.sig) return ERROR_SUCCESS;

  std::string bytes;
  sig = Signature();
  int fd = open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return ERROR_CANTREAD;
  if (fd >= 0) {
    if (fstat(fd, &st) != 0) {
      close(fd);
      return ERROR_CANTREAD;
    }
    sig = SignatureOf(st);
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(fd);
        return ERROR_CANTREAD;
      }
      if (n == 0) break;
      bytes.append(buf, size_t(n));
    }
    close(fd);
  }
  s.tree = Tree();
  ApplyText(s.tree, DecodeText(bytes), nullptr);
  s.cached = true;
  s.gen = gen;
  s.sig = sig;
  s.written = ToFileTime(sig.mtimeNs);
  CheckHandles(s);
  return ERROR_SUCCESS;
}

// Holds the process lock and the store's file lock for one operation, with the cache current.
class Session {
 public:
  Session(Store& s, bool exclusive) : s_(s), lk_(s.m) { err_ = Begin(exclusive); }
  ~Session() {
    if (locked_) flock(s_.lockFd, LOCK_UN);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  LONG Error() const { return err_; }

  // Writes the tree back: a whole new file renamed over the old one, so a reader sees either.
  LONG Commit() {
    std::string text = WideToUtf8(Serialize(s_.tree));
    std::string tmp = s_.file + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += size_t(n);
    }
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), s_.file.c_str()) != 0) ok = false;
    if (!ok) {
      unlink(tmp.c_str());
      s_.cached = false;  // drop the change that did not reach the store
      return ERROR_CANTWRITE;
    }
    ++s_.gen;
    (void)!pwrite(s_.lockFd, &s_.gen, sizeof s_.gen, 0);
    struct stat st;
    if (stat(s_.file.c_str(), &st) == 0) {
      s_.sig = SignatureOf(st);
      s_.written = ToFileTime(s_.sig.mtimeNs);
    } else {
      s_.cached = false;
    }
    return ERROR_SUCCESS;
  }

 private:
  LONG Begin(bool exclusive) {
    const std::string root = DeviceRoot();
    // A forked child shares its parent's open lock file, and with it the lock: it needs its own.
    if (root != s_.root || s_.lockFd < 0 || s_.lockPid != getpid()) {
      if (s_.lockFd >= 0) close(s_.lockFd);
      s_.lockFd = -1;
      if (root != s_.root) s_.cached = false;
      s_.root = root;
      PlatformStateDir("");
      s_.file = root + "/.platform/registry.reg";
      s_.lockFile = root + "/.platform/registry.lock";
      s_.lockFd = open(s_.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (s_.lockFd < 0) return ERROR_CANTOPEN;
      s_.lockPid = getpid();
    }
    while (flock(s_.lockFd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return ERROR_CANTOPEN;
    }
    locked_ = true;
    return Reload(s_);
  }

  Store& s_;
  std::lock_guard<std::mutex> lk_;
  bool locked_ = false;
  LONG err_ = ERROR_SUCCESS;
};

// The key behind a handle, with its place for new handles below it.
LONG Resolve(Store& s, HKEY h, HandleInfo& where, Key*& key) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  for (int r = 0; r < kRoots; ++r) {
    if (v == uintptr_t(intptr_t(LONG(0x80000000u + unsigned(r))))) {
      where = HandleInfo{r, {}, false};
      key = &s.tree.roots[r];
      return ERROR_SUCCESS;
    }
  }
  auto it = s.handles.find(v);
  if (it == s.handles.end()) return ERROR_INVALID_HANDLE;
  HandleInfo& info = it->second;
  key = info.deleted ? nullptr : Walk(&s.tree.roots[info.root], info.path);
  if (!key) {
    info.deleted = true;
    return ERROR_KEY_DELETED;
  }
  where = info;
  return ERROR_SUCCESS;
}

HKEY NewHandle(Store& s, HandleInfo info) {
  uintptr_t v = s.next;
  s.next += 4;
  s.handles.emplace(v, std::move(info));
  return reinterpret_cast<HKEY>(v);
}

// Appends `sub` (already split) to a handle's path, folded, as handles keep it.
void Extend(HandleInfo& info, const std::vector<std::wstring>& sub) {
  for (const auto& p : sub) info.path.push_back(Fold(p));
}

std::wstring NameOrDefault(LPCWSTR name) { return name ? std::wstring(name) : std::wstring(); }

}  // namespace

std::string RegistryFilePath() { return DeviceRoot() + "/.platform/registry.reg"; }

bool RegistryImport(const std::string& text, std::vector<std::string>* skipped) {
  Store& s = TheStore();
  Session session(s, true);
  if (session.Error() != ERROR_SUCCESS) return false;
  ApplyText(s.tree, DecodeText(text), skipped);
  CheckHandles(s);
  return session.Commit() == ERROR_SUCCESS;
}

std::string RegistryExport() {
  Store& s = TheStore();
  Session session(s, false);
  if (session.Error() != ERROR_SUCCESS) return std::string();
  return WideToUtf8(Serialize(s.tree));
}

}  // namespace plat

using plat::HandleInfo;
using plat::Key;
using plat::Session;
using plat::Store;
using plat::TheStore;

namespace {

// A value's type and data for the caller; with a buffer too small, the size needed and
// ERROR_MORE_DATA.
LONG CopyValueOut(const plat::Value& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpType) *lpType = v.type;
  const DWORD size = DWORD(v.data.size());
  if (lpData && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData && size) memcpy(lpData, v.data.data(), size);
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Store& s = TheStore();
  Session session(s, false);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  std::vector<std::wstring> sub = plat::SplitPath(plat::NameOrDefault(lpSubKey));
  if (!plat::Walk(key, sub)) return ERROR_FILE_NOT_FOUND;
  plat::Extend(where, sub);
  *phkResult = plat::NewHandle(s, std::move(where));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::wstring> sub = plat::SplitPath(plat::NameOrDefault(lpSubKey));
  for (const auto& p : sub)
    if (!plat::ValidKeyName(p)) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  Session session(s, true);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  bool created = false;
  for (const auto& p : sub) key = key->AddChild(p, &created);
  if (created) {
    if (LONG r = session.Commit()) return r;
  }
  plat::Extend(where, sub);
  *phkResult = plat::NewHandle(s, std::move(where));
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
  uintptr_t v = reinterpret_cast<uintptr_t>(hKey);
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS)
    return ERROR_SUCCESS;
  Store& s = TheStore();
  std::lock_guard<std::mutex> lk(s.m);
  return s.handles.erase(v) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  Session session(s, false);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  const plat::Value* v = key->Find(plat::NameOrDefault(lpValueName));
  if (!v) return ERROR_FILE_NOT_FOUND;
  return CopyValueOut(*v, lpType, lpData, lpcbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  std::wstring name = plat::NameOrDefault(lpValueName);
  if (!plat::ValidValueName(name)) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> data(lpData, lpData + cbData);
  if ((dwType == REG_SZ || dwType == REG_EXPAND_SZ) && data.size() % sizeof(WCHAR) == 0) {
    WCHAR last = 1;
    if (!data.empty()) memcpy(&last, data.data() + data.size() - sizeof(WCHAR), sizeof(WCHAR));
    if (last != 0) data.resize(data.size() + sizeof(WCHAR), 0);
  }
  Store& s = TheStore();
  Session session(s, true);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  key->Put(name, dwType, std::move(data));
  return session.Commit();
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  Store& s = TheStore();
  Session session(s, true);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  if (!key->Erase(plat::NameOrDefault(lpValueName))) return ERROR_FILE_NOT_FOUND;
  return session.Commit();
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  Store& s = TheStore();
  Session session(s, true);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  std::vector<std::wstring> sub = plat::SplitPath(plat::NameOrDefault(lpSubKey));
  plat::Extend(where, sub);
  if (where.path.empty()) return ERROR_ACCESS_DENIED;
  std::vector<std::wstring> parentPath(where.path.begin(), where.path.end() - 1);
  Key* parent = plat::Walk(&s.tree.roots[where.root], parentPath);
  if (!parent || !parent->subkeys.count(where.path.back())) return ERROR_FILE_NOT_FOUND;
  parent->subkeys.erase(where.path.back());
  // Handles to the key or below it stay deleted even if a key of that name comes back.
  for (auto& e : s.handles) {
    HandleInfo& h = e.second;
    if (h.root == where.root && h.path.size() >= where.path.size() &&
        std::equal(where.path.begin(), where.path.end(), h.path.begin()))
      h.deleted = true;
  }
  return session.Commit();
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  Session session(s, false);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = key->subkeys.begin();
  std::advance(it, dwIndex);
  const std::wstring& name = it->second->name;
  if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
  wmemcpy(lpName, name.c_str(), name.size() + 1);
  *lpcchName = DWORD(name.size());
  if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = L'\0';
  if (lpcchClass) *lpcchClass = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = s.written;
  return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  Session session(s, false);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
  const plat::Value& v = key->values[dwIndex];
  if (*lpcchValueName < v.name.size() + 1) return ERROR_MORE_DATA;
  wmemcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
  *lpcchValueName = DWORD(v.name.size());
  return CopyValueOut(v, lpType, lpData, lpcbData);
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  Session session(s, false);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  size_t maxSub = 0, maxName = 0, maxData = 0;
  for (const auto& e : key->subkeys) maxSub = std::max(maxSub, e.second->name.size());
  for (const auto& v : key->values) {
    maxName = std::max(maxName, v.name.size());
    maxData = std::max(maxData, v.data.size());
  }
  if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = L'\0';
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = DWORD(key->subkeys.size());
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = DWORD(maxSub);
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = DWORD(key->values.size());
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = DWORD(maxName);
  if (lpcbMaxValueLen) *lpcbMaxValueLen = DWORD(maxData);
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = s.written;
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY hKey) {
  Store& s = TheStore();
  Session session(s, false);
  if (LONG r = session.Error()) return r;
  HandleInfo where;
  Key* key;
  if (LONG r = plat::Resolve(s, hKey, where, key)) return r;
  // Writes are not synced one by one; a flush makes the store and its rename durable.
  for (const std::string& p : {s.file, s.root + "/.platform"}) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  return ERROR_SUCCESS;
}
