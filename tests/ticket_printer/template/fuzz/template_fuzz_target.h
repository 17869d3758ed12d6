// The GEN5 template converter's fuzz target: one input through GetTemplateData, judged by rules
// that hold for every input. Returns null, or the rule that did not hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Gen5Template.h"

namespace templatefuzz {

using Input = std::vector<uint8_t>;

// The command's non-empty '|'-separated fields, up to its first zero byte.
inline std::vector<std::string> Tokens(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < size && data[i] != 0; ++i) {
    if (data[i] == '|') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += char(data[i]);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The EPIC template byte of each GEN5 template id.
inline int TrailerFor(char id) {
  const std::string r = "079C", s = "458AD";
  if (r.find(id) != std::string::npos) return 'R';
  if (s.find(id) != std::string::npos) return 'S';
  if (id == '6') return 'T';
  if (id == 'E') return 0x86;
  return -1;
}

// `answer`, when given, receives the converter's answer.
inline const char* RunOne(const uint8_t* data, size_t size, int* answer = nullptr) {
  if (size > 0xFFFF) return nullptr;
  // A copy of exactly the input's size, so that any read past its end is caught.
  std::vector<char> exact(data, data + size);
  const std::vector<BYTE> before = {0xAB, 0xCD};
  std::vector<BYTE> out = before;
  const BOOL ok = GetTemplateData(size ? exact.data() : nullptr, int(size), out);
  if (answer) *answer = ok;
  const std::vector<std::string> tokens = Tokens(data, size);
  const int trailer = tokens.size() >= 2 ? TrailerFor(tokens[1][0]) : -1;

  if (!ok) {
    if (out != before) return "a refusal changed the converted data";
    if (size && data[0] != '^') return "data that is no command was refused";
    if (trailer == 'T') return "a template T command was refused";
    if (trailer == 0x86 && tokens.size() >= 26) return "a whole template E command was refused";
    return nullptr;
  }
  if (size == 0) return "no data was accepted";
  if (data[0] != '^') return Input(data, data + size) == Input(out.begin(), out.end()) ? nullptr : "passthrough changed the data";
  if (trailer < 0) return "a command without a known template id was accepted";
  if (out.size() < 3 || out.size() > EPIC_TEMPLATE_SLOTS * 256 + 3) return "the result's size is out of bounds";
  if (out[out.size() - 3] != 0x1D || out[out.size() - 2] != 'O' || out.back() != trailer) return "wrong trailer";
  if (trailer == 'T') return out.size() == 3 ? nullptr : "template T gave records";
  if (trailer == 0x86 && tokens.size() < 26) return "a short template E command was accepted";

  // The records, when their texts cannot hide a record boundary.
  for (const std::string& t : tokens)
    if (t.find('\r') != std::string::npos || t.find('\x1d') != std::string::npos) return nullptr;
  std::vector<std::string> texts = {"CASHOUT TICKET", "JACKPOT RECEIPT", "VOID DEMO VOID", "CASHOUT RECEIPT", "VALIDATION", ""};
  for (const std::string& t : tokens) texts.push_back(t.substr(0, 252));
  const std::string fieldsRS = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16};
  size_t p = 0, records = 0;
  int previous = -1;
  while (p < out.size() - 3) {
    if (out.size() - 3 - p < 4 || out[p] != 0x1D || out[p + 1] != 'C') return "a record without its GS 'C'";
    const int field = out[p + 2];
    if (field <= previous) return "fields out of slot order";
    if (trailer == 0x86 ? field != int(records) : fieldsRS.find(char(field)) == std::string::npos)
      return "a field number the layout has not";
    const auto cr = std::find(out.begin() + long(p) + 3, out.end() - 3, BYTE(0x0D));
    if (cr == out.end() - 3) return "a record without its CR";
    const std::string text(out.begin() + long(p) + 3, cr);
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) return "a record text that is no token";
    previous = field;
    ++records;
    p = size_t(cr - out.begin()) + 1;
  }
  if (trailer == 0x86 && records != EPIC_TEMPLATE_SLOTS) return "template E without its 23 records";
  return nullptr;
}

// A derived input: bytes changed, fields added or dropped, the end cut, or blanks put in front.
inline Input Mutate(Input in, std::mt19937& rng) {
  const int steps = 1 + int(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    const size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!in.empty()) in[rng() % in.size()] = uint8_t(rng());
        break;
      case 1: in.insert(in.begin() + long(pos), '|'); break;
      case 2: in.insert(in.begin() + long(pos), ' '); break;
      case 3:
        if (!in.empty()) in.erase(in.begin() + long(rng() % in.size()));
        break;
      case 4: in.resize(pos); break;
      default: in.insert(in.begin() + long(pos), size_t(rng() % 300), uint8_t('A' + rng() % 26)); break;
    }
  }
  return in;
}

}  // namespace templatefuzz
