#include "Gen5ReplyLine.h"

#include <algorithm>
#include <cstring>

#include "Gen5Status.h"

namespace {

const std::string kLead = GEN5_REPLY_LEAD;
const int kFields = 8;

// Bytes up to the '|' that closes the eighth field in data[0, limit) (empty fields not counted);
// 0 when that separator is not there.
size_t ReplyEnd(const std::string& data, size_t limit) {
  int fields = 0;
  for (size_t i = 0; i < limit; ++i) {
    if (data[i] == '|') {
      if (fields == kFields) return i + 1;
    } else if (i == 0 || data[i - 1] == '|') {
      ++fields;
    }
  }
  return 0;
}

// Where, at or after `from`, the end of `data` may be the beginning of a lead still arriving;
// npos when it cannot.
size_t LeadBeginningAtEnd(const std::string& data, size_t from) {
  const size_t first = std::max(from, data.size() >= kLead.size() ? data.size() - kLead.size() + 1 : 0);
  for (size_t i = first; i < data.size(); ++i)
    if (kLead.compare(0, data.size() - i, data, i, data.size() - i) == 0) return i;
  return std::string::npos;
}

}  // namespace

bool Gen5ReplyLine::NothingOwed() {
  if (owed_ > 0) return false;
  line_.clear();
  return true;
}

void Gen5ReplyLine::Frame(bool silent, std::vector<Gen5LineReply>* ended) {
  for (;;) {
    if (line_.compare(0, kLead.size(), kLead) != 0) {
      const size_t lead = line_.find(kLead);
      if (lead == std::string::npos) {
        // Not a reply: keep at most a lead that may be arriving.
        const size_t keep = silent ? std::string::npos : LeadBeginningAtEnd(line_, 0);
        line_.erase(0, keep == std::string::npos ? line_.size() : keep);
        return;
      }
      line_.erase(0, lead);
    }
    const size_t next = line_.find(kLead, 1);
    const size_t limit = std::min(next == std::string::npos ? line_.size() : next, size_t(GEN5_REPLY_SIZE));
    size_t end = ReplyEnd(line_, limit);
    Gen5LineReply reply;
    if (end) {
      // An eighth field that may be the next reply's lead decides nothing until more comes.
      if (!silent && next == std::string::npos && LeadBeginningAtEnd(line_, 1) < end) return;
    } else if (next != std::string::npos && next <= size_t(GEN5_REPLY_SIZE)) {
      end = next;  // cut short by the next reply
    } else if (line_.size() >= size_t(GEN5_REPLY_SIZE)) {
      end = GEN5_REPLY_SIZE;
      reply.usable = false;
    } else if (silent) {
      end = line_.size();
    } else {
      return;  // its rest may still come
    }
    reply.text = line_.substr(0, end);
    line_.erase(0, end);
    ended->push_back(std::move(reply));
  }
}

bool Gen5ReplyLine::Add(const char* data, size_t length, bool silent, Gen5LineReply* reply) {
  if (data && length) line_.append(data, length);
  std::vector<Gen5LineReply> ended;
  Frame(silent, &ended);
  for (Gen5LineReply& r : ended) {
    if (owed_ == 0) continue;  // a reply that no waiting request asked for
    if (--owed_ == 0) {
      *reply = std::move(r);
      return true;
    }
  }
  // Silence: the replies of earlier requests that have not begun will not come.
  if (silent && owed_ > 1) owed_ = 1;
  return false;
}

void Gen5ReplyLine::GiveUp(bool silent) {
  if (silent) Reset();
}

void Gen5ReplyLine::Reset() {
  owed_ = 0;
  line_.clear();
}

bool Gen5ReplyStatus(const std::string& reply, BYTE status[5]) {
  const std::vector<std::string> f = Gen5ReplyFields(reply.data(), reply.size());
  if (f.size() < 7 || f[0] != "S" || f[1] != "GEN5") return false;
  for (int i = 3; i < 7; ++i)
    if (f[size_t(i)].size() != 1) return false;
  for (int i = 0; i < 5; ++i) status[i] = size_t(3 + i) < f.size() ? BYTE(f[size_t(3 + i)][0]) : 0;
  return true;
}
