// The printf-style formatter with the Windows rule, and the run-time entry points built on it.
// One parser serves wide and narrow formats; numbers are rendered by the C library from a rebuilt
// spec, strings and characters here, since only here is the Windows width rule known.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

#include "win/text.h"

namespace plat {

namespace {

// A va_list held in a struct can be passed by reference on every ABI.
struct Args {
  va_list ap;
};

// Larger widths or precisions are taken for a broken format rather than an order for gigabytes.
constexpr int kMaxField = 1 << 20;

enum class Size { kDefault, kChar, kShort, kLong, kLongLong, kPointer, kLongDouble, kWide };

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  int prec = -1;
  Size size = Size::kDefault;
  char conv = 0;
};

template <typename Ch>
size_t BoundedLength(const Ch* s, int prec) {
  size_t n = 0;
  if (prec < 0) return std::char_traits<Ch>::length(s);
  while (n < size_t(prec) && s[n]) ++n;
  return n;
}

template <typename Ch>
class Formatter {
 public:
  using Str = std::basic_string<Ch>;
  using Other = typename std::conditional<std::is_same<Ch, wchar_t>::value, char, wchar_t>::type;

  // Appends to `out`, which may already hold text (and the capacity of earlier use).
  Formatter(Args& args, Str& out) : args_(args), out_(out) {}

  void Run(const Ch* fmt) {
    if (!fmt) return;
    const Ch* p = fmt;
    // Room for the format and a few fields, so that a short text grows without reallocating.
    out_.reserve(out_.size() + std::char_traits<Ch>::length(fmt) + 64);
    while (*p) {
      const Ch* pct = p;
      while (*pct && *pct != Ch('%')) ++pct;
      out_.append(p, size_t(pct - p));
      if (!*pct) break;
      p = Conversion(pct);
    }
  }

 private:
  static bool IsDigit(Ch c) { return c >= Ch('0') && c <= Ch('9'); }

  // Reads a decimal field; false when it is too large to be meant.
  static bool Number(const Ch*& p, int& v) {
    v = 0;
    bool ok = true;
    while (IsDigit(*p)) {
      if (v <= kMaxField) v = v * 10 + int(*p - Ch('0'));
      if (v > kMaxField) ok = false;
      ++p;
    }
    return ok;
  }

  // Parses the directive at `pct` (a '%'), writes its conversion and returns where the text goes on.
  const Ch* Conversion(const Ch* pct) {
    const Ch* p = pct + 1;
    Spec s;
    bool ok = true;
    for (;; ++p) {
      if (*p == Ch('-')) s.left = true;
      else if (*p == Ch('+')) s.plus = true;
      else if (*p == Ch(' ')) s.space = true;
      else if (*p == Ch('#')) s.alt = true;
      else if (*p == Ch('0')) s.zero = true;
      else break;
    }
    if (*p == Ch('*')) {
      ++p;
      int w = va_arg(args_.ap, int);
      if (w < 0) {
        s.left = true;
        w = w == INT_MIN ? INT_MAX : -w;
      }
      s.width = w;
      if (w > kMaxField) ok = false;
    } else if (IsDigit(*p)) {
      ok = Number(p, s.width) && ok;
    }
    if (*p == Ch('.')) {
      ++p;
      if (*p == Ch('*')) {
        ++p;
        int v = va_arg(args_.ap, int);
        s.prec = v < 0 ? -1 : v;
        if (v > kMaxField) ok = false;
      } else {
        ok = Number(p, s.prec) && ok;
      }
    }
    p = ParseSize(p, s.size);
    if (!*p) {  // the format ends inside the directive
      out_.append(pct, size_t(p - pct));
      return p;
    }
    s.conv = (*p > 0 && *p < 0x80) ? char(*p) : '\x7f';
    ++p;
    if (!ok) {
      SkipArgument(s);
      out_.append(pct, size_t(p - pct));
      return p;
    }
    switch (s.conv) {
      case '%': out_ += Ch('%'); break;
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': Integer(s); break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': Floating(s); break;
      case 'p': Pointer(s); break;
      case 'c': case 'C': Character(s); break;
      case 's': case 'S': String(s); break;
      case 'n':
        // Never written through: a format that could store is an attack surface, not a feature.
        (void)va_arg(args_.ap, void*);
        out_.append(pct, size_t(p - pct));
        break;
      default: out_.append(pct, size_t(p - pct)); break;
    }
    return p;
  }

  static const Ch* ParseSize(const Ch* p, Size& size) {
    // Longer prefixes first: "hh" before "h", "I64" before "I".
    static const struct {
      const char* text;
      Size size;
    } kSizes[] = {
        {"hh", Size::kChar},    {"h", Size::kShort},    {"ll", Size::kLongLong}, {"l", Size::kLong},
        {"I64", Size::kLongLong}, {"I32", Size::kLong}, {"I", Size::kPointer},   {"z", Size::kPointer},
        {"j", Size::kPointer},  {"t", Size::kPointer},  {"L", Size::kLongDouble}, {"w", Size::kWide},
    };
    for (const auto& k : kSizes) {
      size_t i = 0;
      while (k.text[i] && p[i] == Ch(k.text[i])) ++i;
      if (!k.text[i]) {
        size = k.size;
        return p + i;
      }
    }
    return p;
  }

  // Keeps the arguments in step when a spec is refused after its size was known.
  void SkipArgument(const Spec& s) {
    switch (s.conv) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        if (s.size == Size::kLongLong || s.size == Size::kPointer) (void)va_arg(args_.ap, long long);
        else (void)va_arg(args_.ap, int);
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (s.size == Size::kLongDouble) (void)va_arg(args_.ap, long double);
        else (void)va_arg(args_.ap, double);
        break;
      case 'c': case 'C': (void)va_arg(args_.ap, int); break;
      case 'p': case 's': case 'S': case 'n': (void)va_arg(args_.ap, void*); break;
      default: break;
    }
  }

  // The flags, width and precision of `s` as a C spec, followed by `tail` (size and conversion).
  static std::string CSpec(const Spec& s, const char* tail) {
    char f[48];
    size_t n = 0;
    f[n++] = '%';
    if (s.left) f[n++] = '-';
    if (s.plus) f[n++] = '+';
    if (s.space) f[n++] = ' ';
    if (s.alt) f[n++] = '#';
    if (s.zero) f[n++] = '0';
    if (s.width >= 0) n += size_t(std::snprintf(f + n, sizeof f - n, "%d", s.width));
    if (s.prec >= 0) n += size_t(std::snprintf(f + n, sizeof f - n, ".%d", s.prec));
    return std::string(f, n) + tail;
  }

  template <typename T>
  void AppendC(const std::string& spec, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
      out_.append(small, small + n);
      return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::snprintf(&big[0], big.size(), spec.c_str(), value);
    out_.append(big.begin(), big.begin() + n);
  }

  // An integer as the C library prints it with the same flags, width and precision: sign or
  // blank, the 0x or 0 of '#', digits made up to the precision, then the width filled with
  // spaces (left or right) or, for '0' without a precision, with zeros after the sign.
  void AppendInteger(const Spec& s, unsigned long long magnitude, bool negative) {
    const unsigned base = (s.conv == 'o') ? 8u : (s.conv == 'x' || s.conv == 'X') ? 16u : 10u;
    const char* digitSet = s.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[32];
    size_t nd = 0;
    // Each base by its own constant, so no digit costs a division instruction.
    switch (base) {
      case 10: for (unsigned long long v = magnitude; v; v /= 10) digits[nd++] = char('0' + v % 10); break;
      case 16: for (unsigned long long v = magnitude; v; v >>= 4) digits[nd++] = digitSet[v & 15u]; break;
      default: for (unsigned long long v = magnitude; v; v >>= 3) digits[nd++] = char('0' + (v & 7u)); break;
    }
    const bool isSigned = s.conv == 'd' || s.conv == 'i';
    char sign = 0;
    if (negative) sign = '-';
    else if (isSigned && s.plus) sign = '+';
    else if (isSigned && s.space) sign = ' ';
    const char* prefix = "";
    if (s.alt && magnitude && base == 16) prefix = s.conv == 'X' ? "0X" : "0x";
    // Digits: at least the precision (1 when none; a precision of 0 prints no digit for 0).
    size_t minDigits = s.prec < 0 ? 1 : size_t(s.prec);
    // '#' with 'o' makes the first digit a 0.
    if (s.alt && base == 8 && minDigits <= nd) minDigits = nd + 1;
    const size_t zeros = minDigits > nd ? minDigits - nd : 0;
    const size_t body = (sign ? 1 : 0) + std::strlen(prefix) + zeros + nd;
    const size_t fill = s.width > 0 && size_t(s.width) > body ? size_t(s.width) - body : 0;
    const bool zeroFill = s.zero && !s.left && s.prec < 0;
    if (!s.left && !zeroFill) out_.append(fill, Ch(' '));
    if (sign) out_ += Ch(sign);
    for (const char* p = prefix; *p; ++p) out_ += Ch(*p);
    out_.append(zeros + (zeroFill ? fill : 0), Ch('0'));
    Ch text[32];
    for (size_t i = 0; i < nd; ++i) text[i] = Ch(digits[nd - 1 - i]);
    out_.append(text, nd);
    if (s.left) out_.append(fill, Ch(' '));
  }

  void Integer(const Spec& s) {
    bool isSigned = s.conv == 'd' || s.conv == 'i';
    if (isSigned) {
      long long v;
      switch (s.size) {
        case Size::kChar: v = static_cast<signed char>(va_arg(args_.ap, int)); break;
        case Size::kShort: v = static_cast<short>(va_arg(args_.ap, int)); break;
        case Size::kLongLong:
        case Size::kPointer: v = va_arg(args_.ap, long long); break;
        default: v = va_arg(args_.ap, int); break;  // also %ld: a Windows long is 32 bits
      }
      const unsigned long long u = static_cast<unsigned long long>(v);
      AppendInteger(s, v < 0 ? 0ull - u : u, v < 0);
    } else {
      unsigned long long v;
      switch (s.size) {
        case Size::kChar: v = static_cast<unsigned char>(va_arg(args_.ap, unsigned)); break;
        case Size::kShort: v = static_cast<unsigned short>(va_arg(args_.ap, unsigned)); break;
        case Size::kLongLong:
        case Size::kPointer: v = va_arg(args_.ap, unsigned long long); break;
        default: v = va_arg(args_.ap, unsigned); break;
      }
      AppendInteger(s, v, false);
    }
  }

  void Floating(const Spec& s) {
    const bool ld = s.size == Size::kLongDouble;
    const char tail[3] = {ld ? 'L' : s.conv, ld ? s.conv : '\0', '\0'};
    if (ld) {
      AppendC(CSpec(s, tail), va_arg(args_.ap, long double));
    } else {
      AppendC(CSpec(s, tail), va_arg(args_.ap, double));
    }
  }

  // As the Windows run-time: every digit of the pointer, upper case, no prefix.
  void Pointer(const Spec& s) {
    char digits[2 * sizeof(void*) + 1];
    std::snprintf(digits, sizeof digits, "%0*llX", int(2 * sizeof(void*)),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args_.ap, void*))));
    Pad(s, Str(digits, digits + std::strlen(digits)));
  }

  // Whether a %s/%c argument is of this output's width: the letter's case decides, an explicit
  // h (narrow) or l/w (wide) overrides it.
  static bool SameWidth(const Spec& s) {
    constexpr bool wideOut = std::is_same<Ch, wchar_t>::value;
    bool wideArg;
    if (s.size == Size::kShort) wideArg = false;
    else if (s.size == Size::kLong || s.size == Size::kWide) wideArg = true;
    else wideArg = (s.conv == 's' || s.conv == 'c') ? wideOut : !wideOut;
    return wideArg == wideOut;
  }

  static Str Convert(const std::wstring& w) {
    if constexpr (std::is_same<Ch, wchar_t>::value) return w;
    else return WideToAnsi(w);
  }
  static Str Convert(const std::string& a) {
    if constexpr (std::is_same<Ch, wchar_t>::value) return AnsiToWide(a);
    else return a;
  }

  void Character(const Spec& s) {
    int c = va_arg(args_.ap, int);
    if (SameWidth(s)) Pad(s, Str(1, Ch(c)));
    else Pad(s, Convert(std::basic_string<Other>(1, Other(c))));
  }

  void String(const Spec& s) {
    if (SameWidth(s)) {
      const Ch* str = va_arg(args_.ap, const Ch*);
      if (str) Pad(s, str, BoundedLength(str, s.prec));
      else Pad(s, Null<Ch>(s.prec));
      return;
    }
    const Other* str = va_arg(args_.ap, const Other*);
    if (!str) {
      Pad(s, Null<Ch>(s.prec));
      return;
    }
    // The precision counts characters of the output, so the argument is read only as far as
    // those need.
    Str text;
    if constexpr (std::is_same<Ch, wchar_t>::value) {
      text = s.prec < 0 ? AnsiToWide(str) : detail::AnsiToWideN(str, size_t(s.prec));
    } else {
      text = s.prec < 0 ? WideToAnsi(str) : detail::WideToAnsiN(str, size_t(s.prec));
    }
    Pad(s, text);
  }

  template <typename C>
  static std::basic_string<C> Null(int prec) {
    static const char kNull[] = "(null)";
    size_t n = prec < 0 ? 6 : std::min<size_t>(6, size_t(prec));
    return std::basic_string<C>(kNull, kNull + n);
  }

  // Width pads with spaces; zeros are for numbers only.
  void Pad(const Spec& s, const Ch* text, size_t len) {
    size_t fill = s.width > 0 && size_t(s.width) > len ? size_t(s.width) - len : 0;
    if (!s.left) out_.append(fill, Ch(' '));
    out_.append(text, len);
    if (s.left) out_.append(fill, Ch(' '));
  }
  void Pad(const Spec& s, const Str& text) { Pad(s, text.data(), text.size()); }

  Args& args_;
  Str& out_;
};

template <typename Ch>
void FormatAppend(std::basic_string<Ch>& out, const Ch* fmt, va_list ap) {
  Args args;
  va_copy(args.ap, ap);
  Formatter<Ch>(args, out).Run(fmt);
  va_end(args.ap);
}

template <typename Ch>
std::basic_string<Ch> Format(const Ch* fmt, va_list ap) {
  std::basic_string<Ch> out;
  FormatAppend(out, fmt, ap);
  return out;
}

template <typename Ch>
size_t FormatBuf(Ch* buf, size_t count, const Ch* fmt, va_list ap) {
  std::basic_string<Ch> s = Format(fmt, ap);
  if (buf && count > 0) {
    size_t n = std::min(s.size(), count - 1);
    std::char_traits<Ch>::copy(buf, s.data(), n);
    buf[n] = Ch(0);
  }
  return s.size();
}

// The _snprintf contract: see text.h.
template <typename Ch>
int SnFormat(Ch* buf, size_t count, const Ch* fmt, va_list ap) {
  if (!fmt || (!buf && count > 0)) {
    errno = EINVAL;
    return -1;
  }
  std::basic_string<Ch> s = Format(fmt, ap);
  if (s.size() > size_t(INT_MAX)) {
    errno = ERANGE;
    return -1;
  }
  if (!buf) return int(s.size());
  if (s.size() > count) {
    std::char_traits<Ch>::copy(buf, s.data(), count);
    return -1;
  }
  std::char_traits<Ch>::copy(buf, s.data(), s.size());
  if (s.size() < count) buf[s.size()] = Ch(0);
  return int(s.size());
}

// The sprintf_s contract: see text.h.
template <typename Ch>
int SFormat(Ch* buf, size_t count, const Ch* fmt, va_list ap) {
  if (!buf || count == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!fmt) {
    buf[0] = Ch(0);
    errno = EINVAL;
    return -1;
  }
  std::basic_string<Ch> s = Format(fmt, ap);
  size_t n = std::min(s.size(), count - 1);
  std::char_traits<Ch>::copy(buf, s.data(), n);
  buf[n] = Ch(0);
  if (n < s.size() || n > size_t(INT_MAX)) return -1;
  return int(n);
}

}  // namespace

std::wstring VFormatW(const wchar_t* fmt, va_list ap) { return Format(fmt, ap); }
void VFormatAppendW(std::wstring& out, const wchar_t* fmt, va_list ap) { FormatAppend(out, fmt, ap); }
std::string VFormatA(const char* fmt, va_list ap) { return Format(fmt, ap); }

std::wstring FormatW(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring s = Format(fmt, ap);
  va_end(ap);
  return s;
}

std::string FormatA(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Format(fmt, ap);
  va_end(ap);
  return s;
}

size_t VFormatBufW(wchar_t* buf, size_t count, const wchar_t* fmt, va_list ap) {
  return FormatBuf(buf, count, fmt, ap);
}
size_t VFormatBufA(char* buf, size_t count, const char* fmt, va_list ap) { return FormatBuf(buf, count, fmt, ap); }

}  // namespace plat

int _vsnwprintf(wchar_t* buf, size_t count, const wchar_t* fmt, va_list ap) {
  return plat::SnFormat(buf, count, fmt, ap);
}

int _vsnprintf(char* buf, size_t count, const char* fmt, va_list ap) { return plat::SnFormat(buf, count, fmt, ap); }

int _snwprintf(wchar_t* buf, size_t count, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = plat::SnFormat(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int _snprintf(char* buf, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = plat::SnFormat(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int swprintf_s(wchar_t* buf, size_t count, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = plat::SFormat(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int sprintf_s(char* buf, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = plat::SFormat(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...) {
  constexpr size_t kLimit = 1024;
  if (!buf || !fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::wstring s = plat::Format(fmt, ap);
  va_end(ap);
  size_t n = std::min(s.size(), kLimit);
  std::wmemcpy(buf, s.data(), n);
  buf[n] = L'\0';
  return int(n);
}
