#include "Gen5Template.h"

#include <cstring>
#include <string_view>

#include "TicketTrace.h"

namespace {

const char kInfo[] = "INFORMATION";
const char kLabel[] = "CQuellitEpicDev::GetTemplateData";

const BYTE kGS = 0x1D;
const BYTE kCR = 0x0D;

const char* TitleOf(char id) {
  switch (id) {
    case '0': return "CASHOUT TICKET";
    case '4': return "JACKPOT RECEIPT";
    case '5': return "VOID DEMO VOID";
    case '7':
    case '8': return "CASHOUT RECEIPT";
    default: return "";
  }
}

// The EPIC template byte of a GEN5 template id; 0 for an id without one.
BYTE TrailerOf(char id) {
  switch (id) {
    case '0': case '7': case '9': case 'C': return 'R';
    case '4': case '5': case '8': case 'A': case 'D': return 'S';
    case '6': return 'T';
    case 'E': return 0x86;
    default: return 0;
  }
}

int FieldRecord(BYTE* slot, BYTE field, std::string_view text) {
  const size_t n = text.size() < EPIC_FIELD_TEXT_MAX ? text.size() : EPIC_FIELD_TEXT_MAX;
  slot[0] = kGS;
  slot[1] = 'C';
  slot[2] = field;
  std::memcpy(slot + 3, text.data(), n);
  slot[3 + n] = kCR;
  return int(n + 4);
}

bool Blank(std::string_view token) { return !token.empty() && token[0] == ' '; }

// The command's tokens in order: the text up to its first zero byte split at '|', empty fields
// not counted. Every take is checked, so a short command is refused rather than read past.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}
  bool Take(std::string_view& token) {
    while (pos_ < text_.size() && text_[pos_] == '|') ++pos_;
    if (pos_ >= text_.size()) return false;
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '|') ++pos_;
    token = text_.substr(start, pos_ - start);
    return true;
  }
  bool Skip() {
    std::string_view unused;
    return Take(unused);
  }
  // The next token, or the one after it when the next begins with a blank.
  bool TakeUnlessBlank(std::string_view& token) { return Take(token) && (!Blank(token) || Take(token)); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct Slots {
  BYTE data[EPIC_TEMPLATE_SLOTS][EPIC_TEMPLATE_SLOT_SIZE];
  int length[EPIC_TEMPLATE_SLOTS];

  void Field(int slot, BYTE field, std::string_view text) { length[slot] = FieldRecord(data[slot], field, text); }
  void TitleAndValidation(char id) {
    length[14] = BuildTicketTitle(data[14], id);
    Field(15, EPIC_FIELD_VALIDATION, "VALIDATION");
    TraceLogFormat(kInfo, "CQuellitEpicDev::Size", L"Size=%d", int(std::strlen("VALIDATION")));
  }
};

bool LayoutR(Tokens& in, char id, Slots& s) {
  std::string_view t;
  for (int i = 0; i < 4; ++i) {
    if (!in.Take(t)) return false;
    s.Field(i, BYTE(i + 1), t);
  }
  std::string_view x;
  if (!in.Take(x)) return false;
  if (!Blank(x)) {
    if (id == '0' || id == '7') {
      s.TitleAndValidation(id);
    } else if (id == '9') {
      s.Field(14, EPIC_FIELD_TITLE, x);
      std::string_view y;
      if (!in.Take(y)) return false;
      if (!Blank(y)) s.Field(15, EPIC_FIELD_VALIDATION, y);
      if (!in.Skip()) return false;
    }
  } else {
    if (!in.Take(t)) return false;
    if (Blank(t) && !in.Skip()) return false;
  }
  for (int i = 4; i < 8; ++i) {
    if (!in.Take(t)) return false;
    s.Field(i, BYTE(i + 1), t);
  }
  for (int i = 9; i <= 10; ++i) {
    if (!in.TakeUnlessBlank(t)) return false;
    s.Field(i, BYTE(i + 1), t);
  }
  for (int i = 11; i <= 12; ++i) {
    if (!in.Take(t)) return false;
    s.Field(i, BYTE(i + 1), t);
  }
  return true;
}

bool LayoutS(Tokens& in, char id, Slots& s) {
  std::string_view t;
  for (int i = 0; i < 4; ++i) {
    if (!in.Take(t)) return false;
    s.Field(i, BYTE(i + 1), t);
  }
  std::string_view current;
  if (!in.Take(current)) return false;
  if (!Blank(current)) {
    if (id == '4' || id == '5' || id == '8') {
      s.TitleAndValidation(id);
    } else if (id == 'A') {
      s.Field(14, EPIC_FIELD_TITLE, current);
      if (!in.Take(current)) return false;
    }
  } else if (!in.Take(current)) {
    return false;
  }
  s.Field(9, 10, current);
  if (!in.Take(t)) return false;
  s.Field(7, 8, t);
  if (!in.TakeUnlessBlank(t)) return false;
  s.Field(4, 5, t);
  for (int i = 5; i <= 6; ++i) {
    if (!in.Take(t)) return false;
    s.Field(i, BYTE(i + 1), t);
  }
  if (id == 'A') {
    if (!in.Take(t)) return false;
    s.Field(15, EPIC_FIELD_VALIDATION, t);
    if (!in.Skip()) return false;
  } else {
    if (!in.Take(t)) return false;
    if (Blank(t) && !in.Skip()) return false;
    if (!in.TakeUnlessBlank(t)) return false;
    s.Field(10, 11, t);
  }
  for (int i = (id == 'A' ? 10 : 11); i <= 12; ++i) {
    if (!in.Take(t)) return false;
    s.Field(i, BYTE(i + 1), t);
  }
  return true;
}

bool LayoutE(Tokens& in, Slots& s) {
  std::string_view t;
  for (int i = 0; i < EPIC_TEMPLATE_SLOTS; ++i) {
    if (!in.Take(t)) return false;
    s.Field(i, BYTE(i), t);
  }
  return true;
}

}  // namespace

int BuildTicketTitle(BYTE* slot, char id) { return FieldRecord(slot, EPIC_FIELD_TITLE, TitleOf(id)); }

BOOL GetTemplateData(const char* data, int size, std::vector<BYTE>& converted) {
  TraceLog(kInfo, kLabel, "Start");
  if (!data || size <= 0) {
    TraceLog("Error", kLabel, "Invalid Data!!!");
    return FALSE;
  }
  if (data[0] != '^') {
    TraceLog(kInfo, kLabel, "EPIC Template Use");
    converted.assign(reinterpret_cast<const BYTE*>(data), reinterpret_cast<const BYTE*>(data) + size);
    TraceLog(kInfo, kLabel, "End");
    return TRUE;
  }

  TraceLog(kInfo, kLabel, "GNE5 Template Use");
  // The command ends at its first zero byte, as a terminated copy would.
  const void* zero = std::memchr(data, 0, size_t(size));
  Tokens in(std::string_view(data, zero ? size_t(static_cast<const char*>(zero) - data) : size_t(size)));
  std::string_view command, templateId, number;
  const char id = in.Take(command) && in.Take(templateId) ? templateId[0] : '\0';
  in.Take(number);

  const BYTE trailer = TrailerOf(id);
  if (!trailer) {
    TraceLog(kInfo, kLabel, "GEN5 Not Find Template");
    return FALSE;
  }
  static_assert(sizeof(Slots) < 8 * 1024, "the slots live on the stack");
  Slots slots;
  std::memset(slots.length, 0, sizeof slots.length);
  bool whole = true;
  switch (trailer) {
    case 'R': whole = LayoutR(in, id, slots); break;
    case 'S': whole = LayoutS(in, id, slots); break;
    case 0x86: whole = LayoutE(in, slots); break;
    default: break;  // 'T': the trailer alone
  }
  if (!whole) {
    TraceLog("Error", kLabel, "GEN5 Template Fields Missing");
    return FALSE;
  }

  std::vector<BYTE> out;
  for (int i = 0; i < EPIC_TEMPLATE_SLOTS; ++i) out.insert(out.end(), slots.data[i], slots.data[i] + slots.length[i]);
  out.push_back(kGS);
  out.push_back('O');
  out.push_back(trailer);
  converted.swap(out);
  TraceLogHex(kInfo, kLabel, "Data : ", reinterpret_cast<const char*>(converted.data()), unsigned(converted.size()));
  TraceLog(kInfo, kLabel, "End");
  return TRUE;
}
