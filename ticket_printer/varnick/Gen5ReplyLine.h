// The GEN5 printer's status replies as they come over the line, request after request.
//
// A reply is fields separated by '|' (consecutive separators count as one), whatever its fields
// hold. The printer answers every status request with one reply, in order, but a slow one may
// still be sending when a request has used up its reads; the replies owed to earlier requests then
// come first and are skipped. Nothing in a reply marks its start, so where replies meet is known
// only from the fields and the line's pauses: a reply ends at the '|' that closes its eighth
// field, where the next one begins, or once the line has fallen silent for a whole pause (a reply
// short of fields). A reply starts with the first field after a request made with nothing owed
// (the port's input dropped), after a silence, or after the reply before it. Where that is in
// doubt (a reply that ended short, after others, at a silence: its start may have been taken by
// the reply before it, or a cut reply's late rest may have come ahead of it) the request fails
// rather than read one reply as part of another.
#pragma once

#include <string>

#include <windows.h>

struct Gen5LineReply {
  std::string text;     // from its first field up to its end
  bool usable = true;   // FALSE: longer than the 256-byte reply buffer, or its start is in doubt
};

class Gen5ReplyLine {
 public:
  // Before a request: TRUE when no reply is owed, so whatever waits at the port is stale (and what
  // was kept of it is forgotten).
  bool Start();
  // The request went out; its reply is owed after those of earlier requests.
  void Requested();
  // Bytes read for the current request. `silent`: the line said nothing for a whole pause, so a
  // reply in progress has ended and replies not yet begun for earlier requests will not come.
  // TRUE once the request is decided: its reply is in `reply` (not usable: the request fails).
  bool Add(const char* data, size_t length, bool silent, Gen5LineReply* reply);
  // The request ends undecided. After a silent pause nothing is owed any more; otherwise the
  // replies still on their way stay owed.
  void GiveUp(bool silent);
  // The printer starts afresh (reset): nothing is owed, nothing of an earlier reply will come.
  void Reset();
  // The port was opened again: nothing is owed, but the rest of a reply that was coming at the
  // close may still come, so the first reply is taken only once the line has fallen silent.
  void Reopened();

 private:
  struct Reply {
    std::string text;
    int fields = 0;        // fields begun
    bool inField = false;  // the last byte was not a separator
    bool tooLong = false;  // ran past the 256-byte reply buffer
  };
  void Take(char c);
  void End();

  Reply cur_;                // the reply in progress (no field begun: none)
  int owed_ = 0;             // requests whose replies have not ended, the current one included
  bool requested_ = false;   // the current request went out
  int endedSince_ = 0;       // replies ended since the current request
  Gen5LineReply last_;       // the last of them
  bool unsettled_ = false;   // a reply ended short at a silence: its rest may still come
};

// The five status bytes of a reply that carries status bytes 1 to 4: the first byte of its fourth
// to eighth fields; the fifth, only traced, may be missing (0). FALSE for a reply with fewer fields.
bool Gen5ReplyStatus(const std::string& reply, BYTE status[5]);
