#include "Gen5ReplyLine.h"

#include <vector>

#include "Gen5Status.h"

namespace {

const int kFields = 8;        // a whole reply: two unused fields, the version, five status bytes
const int kStatusFields = 7;  // fields up to status byte 4; fewer: the printer stopped inside it

}  // namespace

bool Gen5ReplyLine::Start() {
  requested_ = false;
  endedSince_ = 0;
  if (owed_ > 0) return false;
  // Nothing owed: what is in progress, or follows the last reply, answers no request.
  cur_ = Reply();
  tail_ = false;
  return true;
}

void Gen5ReplyLine::Requested() {
  ++owed_;
  requested_ = true;
}

void Gen5ReplyLine::Take(char c) {
  ++cur_.bytes;
  if (c == '|') {
    // Separators ahead of a reply's first field belong to no reply.
    if (cur_.fields == 0) return;
    const bool closes = cur_.inField;
    cur_.inField = false;
    if (cur_.text.size() < size_t(GEN5_REPLY_SIZE)) cur_.text += c; else cur_.tooLong = true;
    if (closes && cur_.fields == kFields) {
      End();
      lastWhole_ = true;
      tail_ = true;
    }
    return;
  }
  if (!cur_.inField) {
    if (cur_.fields == 0) {
      cur_.afterEighth = tail_;
      tail_ = false;
    }
    cur_.inField = true;
    ++cur_.fields;
  }
  if (cur_.text.size() < size_t(GEN5_REPLY_SIZE)) cur_.text += c; else cur_.tooLong = true;
}

void Gen5ReplyLine::End() {
  last_.text = std::move(cur_.text);
  // Once the printer is known to send bytes after its eighth field, a reply that ran straight on
  // from an earlier one's eighth field may have begun with them.
  last_.usable = !cur_.tooLong && !(cur_.afterEighth && trails_);
  lastAfterEighth_ = cur_.afterEighth;
  lastWhole_ = false;
  cur_ = Reply();
  ++endedSince_;
  if (owed_ > 0) --owed_;
}

bool Gen5ReplyLine::Add(const char* data, size_t length, bool silent, Gen5LineReply* reply) {
  for (size_t i = 0; data && i < length; ++i) Take(data[i]);
  if (!silent) {
    // Every owed reply has ended, the current one last, and nothing follows it. After a cut
    // reply its rest may come ahead of the next one: then only a silence tells.
    if (requested_ && owed_ == 0 && endedSince_ > 0 && cur_.fields == 0 && !restMayCome_) {
      *reply = std::move(last_);
      Learn(*reply);
      requested_ = false;
      return true;
    }
    return false;
  }

  // The line fell silent: the reply in progress has ended.
  tail_ = false;
  if (cur_.fields > 0 && cur_.afterEighth && owed_ == 0 && endedSince_ > 0 && !lastAfterEighth_) {
    // Bytes after the eighth field of the reply owed last, read from its start, then a silence:
    // they were that reply's own (more fields, CR LF, blanks), and are not used. Only on an
    // unsettled line may they have been its own rest behind a late rest that took its first
    // fields: that request fails. Either way the line is settled now.
    const bool doubt = restMayCome_;
    if (!doubt) trails_ = true;
    const Reply tail = std::move(cur_);
    cur_ = Reply();
    unsettled_ = false;
    restMayCome_ = false;
    if (!requested_) return false;
    // They count toward the reply's size all the same.
    const bool fits = last_.text.size() + tail.bytes <= size_t(GEN5_REPLY_SIZE);
    *reply = std::move(last_);
    if (doubt || !fits) reply->usable = false;
    Learn(*reply);
    requested_ = false;
    return true;
  }
  if (cur_.fields > 0 && cur_.afterEighth && owed_ > 0 && trails_) {
    // From a printer that sends bytes after its eighth field, such bytes after an earlier reply's
    // eighth field, then a silence: that reply's own. The current request's reply may still come.
    cur_ = Reply();
  } else if (cur_.fields > 0) {
    const bool currentOrLater = owed_ <= 1;
    // (A reply in progress at the request is an earlier request's: with nothing owed it was dropped.)
    const bool alone = endedSince_ == 0 && !unsettled_;
    unsettled_ = cur_.fields < kStatusFields;
    restMayCome_ = unsettled_;
    lastFieldMayCome_ = cur_.fields == kStatusFields - 1;
    End();
    if (requested_ && currentOrLater) {
      // The request's reply ended short. Alone since the request it is the reply; after other
      // replies its start may lie inside them, so the request fails.
      *reply = std::move(last_);
      if (!alone) reply->usable = false;
      requested_ = false;
      return true;
    }
  } else {
    unsettled_ = false;
    // A reply that ended and a silence after it: whatever rest was coming has come. It may have
    // come ahead of that reply and ended with it, though: with that reply's first fields, when
    // another reply ended before it in this request, or, as the last field alone of a
    // seven-field reply cut one short, with a seven-field reply, unless the printer is known to
    // send eight.
    const bool doubt = restMayCome_ && (endedSince_ > 1 || (lastFieldMayCome_ && !eightFields_));
    if (endedSince_ > 0) restMayCome_ = false;
    if (requested_ && owed_ == 0 && endedSince_ > 0) {
      *reply = std::move(last_);
      if (doubt) reply->usable = false;
      Learn(*reply);
      requested_ = false;
      return true;
    }
  }
  // Replies of earlier requests that have not begun will not come.
  if (owed_ > 1) owed_ = 1;
  return false;
}

bool Gen5ReplyLine::GiveUp(bool silent, Gen5LineReply* reply) {
  // The reply owed last, read from its start, ended at its eighth field, and only bytes right
  // after that field have come since, no silence yet: with no request left to answer they are
  // its own. A reply that begins late has no reads left for the silence that would say so.
  const bool answered = requested_ && !silent && owed_ == 0 && endedSince_ > 0 && !restMayCome_ &&
                        !lastAfterEighth_ && cur_.fields > 0 && cur_.afterEighth;
  requested_ = false;
  if (silent) owed_ = 0;
  if (!answered) return false;
  trails_ = true;
  // The bytes after the eighth field count toward the reply's size all the same.
  const bool fits = last_.text.size() + cur_.bytes <= size_t(GEN5_REPLY_SIZE);
  *reply = std::move(last_);
  if (!fits) reply->usable = false;
  Learn(*reply);
  return true;
}

void Gen5ReplyLine::Learn(const Gen5LineReply& reply) {
  if (reply.usable && lastWhole_ && !lastAfterEighth_) eightFields_ = true;
}

void Gen5ReplyLine::Reset() {
  cur_ = Reply();
  tail_ = false;
  owed_ = 0;
  requested_ = false;
  endedSince_ = 0;
  unsettled_ = false;
  restMayCome_ = false;
  lastFieldMayCome_ = false;
}

void Gen5ReplyLine::Reopened() {
  // A cut reply's rest may still come after requests that heard nothing, so after a reopen too.
  const bool coming = restMayCome_ || owed_ > 0 || cur_.fields > 0;
  const bool lastField = (restMayCome_ && lastFieldMayCome_) || cur_.fields == kStatusFields - 1;
  Reset();
  unsettled_ = coming;
  restMayCome_ = coming;
  lastFieldMayCome_ = lastField;
}

bool Gen5ReplyStatus(const std::string& reply, BYTE status[5]) {
  const std::vector<std::string> f = Gen5ReplyFields(reply.data(), reply.size());
  if (f.size() < size_t(kStatusFields)) return false;
  for (size_t i = 0; i < 5; ++i) status[i] = 3 + i < f.size() ? BYTE(f[3 + i][0]) : 0;
  return true;
}
