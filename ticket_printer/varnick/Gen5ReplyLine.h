// The GEN5 printer's status replies as they come over the line, request after request.
//
// The printer answers every status request with one reply, whole and in order, but a slow one may
// still be sending when a request has used up its reads. The replies owed to earlier requests then
// come first and are skipped, so no byte of one reply is ever read as part of another. A reply
// begins with the fixed fields "S|GEN5|" and ends at the '|' that closes its eighth field, where
// the next reply begins, after 256 bytes (too long to use), or when the line has fallen silent
// (a reply that has ended short of fields). Bytes outside a reply (noise, a rest that could not be
// placed) are dropped.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

// Fixed leading fields of a status reply.
#define GEN5_REPLY_LEAD "S|GEN5|"

struct Gen5LineReply {
  std::string text;     // from its lead up to its end
  bool usable = true;   // FALSE: it ran past the 256-byte reply buffer
};

class Gen5ReplyLine {
 public:
  // Before a request: TRUE when no reply is owed, so whatever waits at the port is stale (and what
  // was kept of it is forgotten).
  bool NothingOwed();
  // The request went out; its reply is owed after those of earlier requests.
  void Requested() { ++owed_; }
  // Bytes read for the current request. `silent`: the line said nothing for a whole pause, so a
  // reply in progress has ended and replies not yet begun for earlier requests will not come.
  // TRUE once the current request's reply has ended; it is then in `reply`.
  bool Add(const char* data, size_t length, bool silent, Gen5LineReply* reply);
  // The request ends without its reply. After a silent pause nothing is owed any more; otherwise
  // the replies still on their way stay owed.
  void GiveUp(bool silent);
  // Nothing is owed (the port was opened afresh, the printer was reset).
  void Reset();

 private:
  void Frame(bool silent, std::vector<Gen5LineReply>* ended);

  std::string line_;  // bytes read and not yet placed: a reply in progress, or the start of a lead
  int owed_ = 0;      // requests whose replies have not ended, the current one included
};

// The five status bytes of a reply that has the shape of a status reply: its lead, a version, and
// the first four status bytes each as a field of one byte. The fifth, only traced, may be missing
// (0). FALSE for any other reply.
bool Gen5ReplyStatus(const std::string& reply, BYTE status[5]);
