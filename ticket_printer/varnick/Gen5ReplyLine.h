// The GEN5 printer's status replies as they come over the line, request after request.
//
// A reply is fields separated by '|' (consecutive separators count as one), whatever its fields
// hold. The printer answers every status request with one reply, in order, but a slow one may
// still be sending when a request has used up its reads; the replies owed to earlier requests then
// come first and are skipped. Nothing in a reply marks its start or its end, so where replies meet
// is known only from the fields and the line's pauses. A reply has all it is read for once the '|'
// that closes its eighth field has come; bytes after that field (more fields, CR LF, blanks), up
// to the line's silence, are its own and not used. A reply with nothing after its eighth field is
// taken at once; bytes after it are either its own or the next reply, which the printer may send
// straight on: a reply's eight fields after them end that next reply, a silence first makes them
// the reply's own, and so do the request's reads running out with no reply owed. A reply short of
// fields ends once the line has fallen silent for a whole pause.
// A reply starts with the first field after a request made with nothing owed (the port's input
// dropped), after a silence, or after the reply before it. Where that is in doubt (a reply that
// ended short, after others, at a silence: its start may have been taken by the reply before it,
// or a cut reply's late rest may have come ahead of it, also where the two end together) the
// request fails rather than read one reply as part of another.
#pragma once

#include <string>

#include <windows.h>

struct Gen5LineReply {
  std::string text;     // from its first field up to its end
  bool usable = true;   // FALSE: longer than the 256-byte reply buffer (bytes after its eighth field
                        // included), or its start is in doubt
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
  // The reads are used up. After a silent pause nothing is owed any more; otherwise the replies
  // still on their way stay owed. TRUE when the request is decided all the same (its reply in
  // `reply`): nothing is owed, no late rest is in doubt, and its reply ended at its eighth field
  // with bytes after it still coming.
  bool GiveUp(bool silent, Gen5LineReply* reply);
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
    bool afterEighth = false;  // began right after an earlier reply's eighth field, no silence between
    size_t bytes = 0;          // every byte since the reply before it ended, separators ahead included
  };
  void Take(char c);
  void End();
  // A reply handed out: one read from its start that ended at its eighth field tells the
  // printer's reply form.
  void Learn(const Gen5LineReply& reply);

  Reply cur_;                // the reply in progress (no field begun: none)
  int owed_ = 0;             // requests whose replies have not ended, the current one included
  bool requested_ = false;   // the current request went out
  int endedSince_ = 0;       // replies ended since the current request
  Gen5LineReply last_;       // the last of them
  bool lastAfterEighth_ = false;  // it began right after an earlier reply's eighth field
  bool lastWhole_ = false;        // it ended at its eighth field (not at a silence)
  bool unsettled_ = false;   // a reply ended short at a silence: its rest may still come
  // The same, kept through silences with nothing before them: a late rest ahead of the next reply
  // makes a reply that seems to carry bytes after its eighth field, or that ends with that reply
  // and another before it in the request, so until a reply has ended and the line has fallen
  // silent after it, such replies are no answer and one is taken only at a silence. Set with
  // `unsettled_` and by a reopen while a reply was coming; cleared by that silence, by a reply
  // that ends at a silence with its status fields, and by a reset.
  bool restMayCome_ = false;
  // With `restMayCome_`: the reply that may still send its rest had six fields, so the rest may be
  // a seven-field reply's last field alone, which with the next seven-field reply ends where an
  // eight-field reply would.
  bool lastFieldMayCome_ = false;
  // The printer has answered with a reply of eight fields read from its start, so its replies are
  // not of seven fields. Kept while the library is loaded, as `trails_`.
  bool eightFields_ = false;
  // The last reply ended at its eighth field and nothing has come since, not even a silence: the
  // next byte begins either bytes of that reply's own or the next reply. Cleared by that byte, by
  // a silence, by a request made with nothing owed (the input dropped) and by a reset.
  bool tail_ = false;
  // The printer has sent bytes after the eighth field of a reply read from its start. From then on
  // a reply that runs straight on from an earlier one's eighth field may have begun with such
  // bytes: it is no answer, and bytes after an earlier reply's eighth field up to a silence are
  // that reply's own. Kept while the library is loaded (it tells the printer's reply form); what it
  // costs, the glued replies of a printer that lags, ends at the next silence, after which replies
  // are read from their start.
  bool trails_ = false;
};

// The five status bytes of a reply that carries status bytes 1 to 4: the first byte of its fourth
// to eighth fields; the fifth, only traced, may be missing (0). FALSE for a reply with fewer fields.
bool Gen5ReplyStatus(const std::string& reply, BYTE status[5]);
