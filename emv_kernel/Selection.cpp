// Application selection: the candidate list from the PSE or from the list of AIDs, its order and
// the choice between automatic and cardholder selection, and the final SELECT.
#include <cstring>
#include <new>

#include "ApduChannel.h"
#include "EmvLog.h"
#include "KernelContext.h"
#include "KernelSteps.h"
#include "TagDict.h"
#include "TlvParser.h"

namespace {

// Paths that check_path must find in every SELECT response: 6F/84 (the DF name) and 6F/A5 (the FCI
// proprietary template). Each entry starts with the number of tags in its path, and the path
// string holds one eight-hex-digit group per tag.
const TlvPath kFciMandatory[] = {{2, "0000006F00000084", 5, 16, {}}, {2, "0000006F000000A5", 1, 0, {}}};
// The PSE response must also carry 6F/A5/88, the SFI of the directory that select_pse_records
// reads.
const TlvPath kPseFciMandatory[] = {{2, "0000006F00000084", 5, 16, {}},
                                    {3, "0000006F000000A500000088", 1, 1, {}}};
// Extra length checks that apply only while an ORBICS application is being selected or finally
// selected, including the nested element 6F/A5/BF0C/9F4D.
const TlvPath kOrbicsFciLengths[] = {
    {3, "0000006F000000A500000050", 1, 16, {}},          {3, "0000006F000000A500000087", 1, 1, {}},
    {3, "0000006F000000A500009F38", 1, 0, {}},           {3, "0000006F000000A500005F2D", 4, 4, {}},
    {3, "0000006F000000A500009F11", 1, 1, {}},           {3, "0000006F000000A500009F12", 1, 16, {}},
    {3, "0000006F000000A50000BF0C", 0, 222, {}},         {4, "0000006F000000A50000BF0C00009F4D", 2, 2, {}},
};
const TlvPath kDfName = {2, "0000006F00000084", 5, 16, {}};
const TlvPath kFciProprietary = {2, "0000006F000000A5", 1, 0, {}};
const TlvPath kCodeTableIndex = {3, "0000006F000000A500009F11", 1, 1, {}};
const TlvPath kPseSfi = {3, "0000006F000000A500000088", 1, 1, {}};
// Each PSE record is a 70 template holding one 61 entry per application; find_again steps from one
// 61 entry to the next.
const TlvPath kPseTemplate = {2, "0000007000000061", 1, 0, {}};
// Every 61 entry must hold both an application identifier (4F) and a label (50), or the whole
// directory is abandoned.
const TlvPath kPseEntryChildren[] = {{1, "0000004F", 5, 16, {}}, {1, "00000050", 1, 16, {}}};

// Configuration tags: a nonzero first byte of the first one chooses the PSE path. The first byte
// of the second one tells whether the terminal supports cardholder confirmation; 0 means it does
// not, and 1 asks for cardholder selection.
constexpr uint32_t kTagSupportPse = 0xDFFFFF11;
constexpr uint32_t kTagSupportConfirm = 0xDFFFFF12;
const uint8_t kPseName[] = {'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'};

// Sets the error and ends the current step as failed. It returns the runner's result, so callers
// can write "return Fail(...)".
int Fail(uint32_t error, const char* message) {
  _status_set_error(error);
  EMVK_LOG(EMVK_DBG_ERROR, "%s", message);
  return g_runner.finish(STEP_FAILED);
}

// Like Fail, but it also tells the caller to stop the transaction. It is used for out-of-memory
// and other conditions where trying another application would not help.
int Stop(uint32_t error, const char* message) {
  _status_set_next(EMVK_NEXT_STOP);
  return Fail(error, message);
}

// These four tags are only walked through by CopyRun and never copied as nodes of their own.
bool IsTemplate(uint32_t tag) { return tag == 0x61 || tag == 0x6F || tag == 0x70 || tag == 0xA5; }

// Card elements from the parser's current node and its following siblings; templates are
// descended without being copied themselves.
int CopyRun(TlvParser* p, EmvkList* list, BlockPool* pool, int depth) {
  // A cursor of 0 means there is no current node, so nothing is copied and the result is success.
  for (int more = p->get_cursor() != 0; more; more = p->next()) {
    const uint32_t tag = p->tag();
    const bool tmpl = IsTemplate(tag);
    // A skipped element that is neither card data nor a template is not descended either, so its
    // children are never copied.
    if (!tmpl && _tag_origin(tag) != TAG_ORIGIN_CARD) continue;
    if (!tmpl) {
      TlvNode* n = p->to_node(pool);
      if (!n) {
        EMVK_LOG(EMVK_DBG_ERROR, "ERROR: fail to alloc for TlvNode.tag(%08X).depth(%d) !!", tag, depth);
        return 0;
      }
      emvk::_list_add_node(list, n, 1);
    }
    if (p->has_child()) {
      // The cursor is saved and restored around the recursion so that next() moves on to this
      // node's sibling rather than continuing inside the child run.
      const uint8_t here = p->get_cursor();
      p->child();
      const int ok = CopyRun(p, list, pool, depth + 1);
      p->set_cursor(here);
      if (!ok) return 0;
    }
  }
  return 1;
}

// Label and preferred name as log text.
const char* NodeText(const TlvNode* n, char* out, size_t size) {
  out[0] = '\0';
  if (!n) return out;
  // Callers pass 17-byte buffers, so at most 16 value bytes are copied. For example, a 20-byte
  // label logs as its first 16 bytes. The bytes are copied raw.
  size_t len = n->length < size - 1 ? n->length : size - 1;
  std::memcpy(out, n->value(), len);
  out[len] = '\0';
  return out;
}

bool SameName(const TlvNode* n, const uint8_t* name, int length) {
  // A null node or a negative length never matches. A zero length matches a zero-length node
  // without calling memcmp.
  return n && length >= 0 && n->length == length && (length == 0 || std::memcmp(n->value(), name, size_t(length)) == 0);
}

// The children of 6F/A5 are the candidate's elements.
int AddFromSelectResponse(ZT4EMV_SUPPORT_APP_t* app, uint8_t codeTable, const uint8_t* name, int length) {
  TlvParser& p = g_apdu.parser;
  p.find(kDfName);
  // The DF name is copied into candidatePool before the parser moves, because the cursor is
  // repositioned below.
  TlvNode* dfName = p.to_node(&g_kernel.candidatePool);
  if (!dfName) {
    _status_set_error(EMVK_ERR_NO_MEMORY);
    EMVK_LOG(EMVK_DBG_ERROR, "FATAL: Out of memory ");
    return 2;
  }
  // _sel_candidate_from_fci walks the siblings of the parser's current node, so the cursor must
  // sit on the first child of A5.
  p.find(kFciProprietary);
  p.child();
  if (!_sel_add_candidate(app, codeTable, dfName, name, length)) {
    _status_set_error(EMVK_ERR_NO_MEMORY);
    EMVK_LOG(EMVK_DBG_ERROR, "FATAL: TERMINATE PROCESSING. error(%08X)", _status_error());
    return 2;
  }
  return 0;
}

ZT4EMV_MATCHED_APP_t* FindCandidate(bool byIndex, int index, const uint8_t* name, int length) {
  for (EmvkNode* n = g_kernel.candidates.head; n; n = n->pNext) {
    auto* c = static_cast<ZT4EMV_MATCHED_APP_t*>(n);
    // The index is compared truncated to a byte. The first match in list order (priority order)
    // wins.
    if (byIndex ? c->index == uint8_t(index) : SameName(c->dfName, name, length)) return c;
  }
  return nullptr;
}

void Unlink(ZT4EMV_MATCHED_APP_t* c) {
  KernelContext& k = g_kernel;
  EmvkNode* prev = nullptr;
  for (EmvkNode* n = k.candidates.head; n; prev = n, n = n->pNext) {
    if (n != c) continue;
    // Both cut paths leave the count, the cursor and candidateCount to be adjusted below. The
    // cursor is cleared so that no walk resumes on the removed node.
    if (prev) emvk::_list_s_cut_node_at_next(&k.candidates, prev, n);
    else emvk::_list_s_cut_node_at_head(&k.candidates);
    if (k.candidates.count) --k.candidates.count;
    k.candidates.cursor = nullptr;
    if (k.candidateCount) --k.candidateCount;
    return;
  }
}

// Returns 0 on success, 2 when the card rejected this application (STEP_NOT_PERFORMED) so another
// may be offered, and 1 on any other failure. With no match, k.selected is left as it was and
// final_selection decides the outcome.
int SelectCandidate(ZT4EMV_MATCHED_APP_t* c, int remove) {
  KernelContext& k = g_kernel;
  if (c) {
    // Only remove == 1 unlinks. The unlinked record is still used as the selection just below.
    if (remove == 1) Unlink(c);
    k.selected = c;
    k.set_selected(c);
  }
  const uint32_t result = g_runner.run(g_stepHandlers.final_selection);
  if (result == STEP_OK) return 0;
  return result == STEP_NOT_PERFORMED ? 2 : 1;
}

}  // namespace

// ---- building the candidate list -----------------------------------------------------------

int select_start() {
  KernelContext& k = g_kernel;
  TlvNode* pse = _find_tag(kTagSupportPse, 1, 1);
  // Both configuration values must exist before either selection path runs. Candidate filtering
  // and finalisation read the confirmation flag again later.
  if (!pse || !_find_tag(kTagSupportConfirm, 1, 1)) return Fail(EMVK_ERR_MISSING_DATA, "FATAL: missing mandatory config value !!");
  if (emvk::_list_count(&k.supported) == 0) return Fail(EMVK_ERR_NO_SUPPORTED_APP, "FATAL: Support Application is empty !!");
  k.mode = KERNEL_MODE_EMV;
  // The PSE path falls back to the list of AIDs on most failures, so the list path is always
  // reachable.
  return g_runner.go(pse->value()[0] ? select_pse : select_list_of_aids);
}

int select_pse() {
  EMVK_LOG(EMVK_DBG_TRACE, "0. Using the PSE");
  // Candidates left from an earlier run are cleared before the directory is read.
  g_kernel.reset_candidates();
  if (!g_apdu.select(0x00, kPseName, int(sizeof kPseName))) {
    EMVK_LOG(EMVK_DBG_ERROR, "ERROR: transmit error !!");
    return g_runner.go(select_list_of_aids);
  }
  switch (g_apdu.sw) {
    case 0x9000:
      // The SELECT response stays in g_apdu for select_pse_records to parse.
      return g_runner.go(select_pse_records);
    case 0x6A81:
      // 6A81 ends selection entirely. Every other status, like a transmit error, falls back to the
      // list of AIDs.
      return Fail(EMVK_ERR_CARD_BLOCKED, "FATAL: CARD BLOCK or SELECT command is not supported !!");
    case 0x6A82:
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: PSE not found !!");
      break;
    case 0x6283:
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: PSE is blocked !!");
      break;
    default:
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: Status(%04X) <-- card returns other value", g_apdu.sw);
      break;
  }
  return g_runner.go(select_list_of_aids);
}

int select_pse_records() {
  KernelContext& k = g_kernel;
  TlvParser& p = g_apdu.parser;
  // The fallback restarts from select_list_of_aids, which resets the candidates, so candidates
  // already taken from the directory are discarded.
  auto fallBack = [](const char* message) {
    if (message) EMVK_LOG(EMVK_DBG_ERROR, "%s", message);
    return g_runner.go(select_list_of_aids);
  };
  if (g_apdu.parse_response() != 0) return fallBack("ERROR: fail to parse received R-APDU !!");
  if (!p.check_path(kPseFciMandatory, 2)) return fallBack("ERROR: Mandatory element missing of select !!");
  p.find(kPseSfi);
  const uint8_t sfi = p.value()[0];
  // Only SFIs 1 to 10 are accepted for the directory file.
  if (sfi < 1 || sfi > 10) return fallBack("ERROR: Received Wrong SFI value !!");
  // One code table index, 0 when 9F11 is absent, applies to every entry found in this directory.
  const uint8_t codeTable = p.find(kCodeTableIndex) ? p.value()[0] : 0;
  EMVK_LOG(EMVK_DBG_TRACE, "Finding matched app. onlyOneMatch(%d)", int(k.onlyOneMatch));

  // Records are read from 1 upward until the card answers 6A83 or a transmission fails. Both cases
  // end the directory normally rather than falling back.
  for (int record = 1; record <= 255; ++record) {
    if (!g_apdu.read_record(uint8_t(record), sfi)) break;
    if (g_apdu.sw == 0x6A83) break;
    if (g_apdu.sw != 0x9000) {
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: Card returns other value(%04X) !!", g_apdu.sw);
      return fallBack(nullptr);
    }
    if (g_apdu.parse_response() != 0) return fallBack("ERROR: fail to parse received R-APDU !!");
    if (!p.find(kPseTemplate)) return fallBack("ERROR: Application Template Missing !!");
    // The first pass checks every entry of the record before any is added, so one malformed entry
    // rejects the whole directory.
    do {
      if (!p.check_child_path(kPseEntryChildren, 2)) return fallBack("ERROR: APPLICATION ID or LABEL Missing !!");
    } while (p.find_again());
    // Every entry holds a valid 4F now; each that names a supported application is a candidate.
    p.find(kPseTemplate);
    do {
      // The entry's cursor is restored after walking its children so that find_again continues
      // from this 61 entry.
      const uint8_t entry = p.get_cursor();
      for (int more = p.child(); more; more = p.next()) {
        if (p.tag() != 0x4F) continue;
        int length = 0;
        const uint8_t* name = p.value(&length);
        ZT4EMV_SUPPORT_APP_t* app = _sel_match_supported(name, length);
        // Only the first 4F of an entry is examined. If it matches no supported application, the
        // entry is ignored.
        if (!app) break;
        // The DF name is passed as null: _sel_candidate_from_fci walks all children of the 61
        // entry and takes the 4F node as the DF name.
        if (!_sel_add_candidate(app, codeTable, nullptr, name, length))
          return Fail(EMVK_ERR_NO_MEMORY, "FATAL: Out of memory !!");
        // candidateCount, not the add result, is tested, because duplicates and rejected entries
        // return success without adding anything.
        if (k.onlyOneMatch && k.candidateCount) return g_runner.finish(STEP_OK);
        break;
      }
      p.set_cursor(entry);
    } while (p.find_again());
  }
  if (k.candidateCount) return g_runner.finish(STEP_OK);
  return fallBack("ERROR: No found matched ADF using PSE !!");
}

int select_list_of_aids() {
  KernelContext& k = g_kernel;
  EMVK_LOG(EMVK_DBG_TRACE, "0. Using a list of AIDs");
  k.reset_candidates();
  const int skipTried = k.option_enabled(OPTION_SKIP_DUPLICATE_SELECTION);
  const int orbics = k.option_enabled(OPTION_ORBICS);
  bool allOrbics = false;
  // allOrbics is true only when the ORBICS option is on, the supported list is non-empty and every
  // supported AID is an ORBICS AID. In that case a non-fatal error on an ORBICS AID becomes fatal
  // below.
  if (orbics && k.supported.head) {
    allOrbics = true;
    for (EmvkNode* n = k.supported.head; n; n = n->pNext) {
      const auto* a = static_cast<const ZT4EMV_SUPPORT_APP_t*>(n);
      if (!_is_orbics_aid(a->aid, a->aidLength)) allOrbics = false;
    }
  }
  const int total = int(emvk::_list_count(&k.supported));
  int index = 0;
  for (EmvkNode* n = k.supported.head; n; n = n->pNext) {
    auto* app = static_cast<ZT4EMV_SUPPORT_APP_t*>(n);
    ++index;
    // Entries with no AID are skipped but still counted in the logged index.
    if (app->aidLength == 0) continue;
    // An AID is skipped when an earlier supported AID of equal or greater length starts with it.
    // For example, an earlier A0 00 00 00 03 10 10 causes a later A0 00 00 00 03 to be skipped.
    if (skipTried && _sel_aid_tried(app)) {
      EMVK_LOG(EMVK_DBG_TRACE, "  Try select AID. index(%d/%d): skipped <-- already tried", index, total);
      continue;
    }
    EMVK_LOG(EMVK_DBG_TRACE, "  Try select AID. onlyOneMatch(%d) index(%d/%d)", int(k.onlyOneMatch), index, total);
    if (orbics && _is_orbics_aid(app->aid, app->aidLength)) {
      // This mode makes _sel_check_select_response treat a blocked application, a bad element
      // length or an inexact DF name as fatal.
      k.mode = KERNEL_MODE_ORBICS_SELECTING;
      EMVK_LOG(EMVK_DBG_TRACE, " * ORBICS AID selection");
    } else {
      k.mode = KERNEL_MODE_EMV;
    }
    if (!g_apdu.select(0x00, app->aid, app->aidLength)) return Fail(EMVK_ERR_EXCHANGE, "FATAL: Fail to exchange APDU !!");
    if (g_apdu.sw == 0x6A81) return Fail(EMVK_ERR_CARD_BLOCKED, "FATAL: CARD BLOCK or SELECT command is not supported !!");
    const int r = _sel_check_select_response(app);
    // Code 2 is fatal and the callee has already set the error. Code 17 only moves on to the next
    // AID.
    if (r == 2) return g_runner.finish(STEP_FAILED);
    if (r == 17 && k.mode == KERNEL_MODE_ORBICS_SELECTING && allOrbics)
      return Fail(EMVK_ERR_ORBICS_SELECTION, "FATAL: ORBICS selection error !!");
    if (k.onlyOneMatch && k.candidateCount >= 1) return g_runner.finish(STEP_OK);
  }
  if (k.candidateCount) return g_runner.finish(STEP_OK);
  // The error reports that everything was blocked only if at least one application answered as
  // blocked.
  _status_set_error(k.blockedCount >= 1 ? EMVK_ERR_ALL_BLOCKED : EMVK_ERR_NO_CANDIDATE);
  EMVK_LOG(EMVK_DBG_ERROR, "FATAL: Candidate list is empty. blocked count(%d)!!", int(k.blockedCount));
  return g_runner.finish(STEP_FAILED);
}

int _sel_check_select_response(ZT4EMV_SUPPORT_APP_t* app) {
  KernelContext& k = g_kernel;
  TlvParser& p = g_apdu.parser;
  int nextOccurrences = 0;
  // The loop keeps issuing SELECT next occurrence (P2 02) while the card answers 9000, or 6283,
  // which this code treats as a blocked application. Returns 0 when the AID is finished, 2 on a
  // fatal error and 17 on a non-fatal one.
  while (g_apdu.sw == 0x9000 || g_apdu.sw == 0x6283) {
    const bool ok = g_apdu.sw == 0x9000;
    if (k.mode == KERNEL_MODE_ORBICS_SELECTING && !ok) {
      _status_set_error(EMVK_ERR_CARD_BLOCKED);
      EMVK_LOG(EMVK_DBG_ERROR, "FATAL: Status(6283) <-- ORBICS application is blocked");
      return 2;
    }
    if (g_apdu.parse_response() != 0) {
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: fail to parse received R-APDU");
      return 17;
    }
    if (!p.check_path(kFciMandatory, 2)) {
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: missing mandatory element !!");
      return 17;
    }
    p.find(kDfName);
    int length = 0;
    const uint8_t* name = p.value(&length);
    if (k.mode == KERNEL_MODE_ORBICS_SELECTING) {
      if (!p.check(kOrbicsFciLengths, int(sizeof kOrbicsFciLengths / sizeof kOrbicsFciLengths[0]))) {
        _status_set_error(EMVK_ERR_ELEMENT_LENGTH);
        EMVK_LOG(EMVK_DBG_ERROR, "FATAL: invalid length of tag !!");
        return 2;
      }
      // Under ORBICS the DF name must equal the AID exactly; a longer name that only starts with
      // it is fatal.
      if (length != app->aidLength || std::memcmp(name, app->aid, size_t(length)) != 0) {
        _status_set_error(EMVK_ERR_ORBICS_CHECK);
        EMVK_LOG(EMVK_DBG_ERROR, "FATAL: DFName don't exactly matched !!");
        return 2;
      }
    }
    // Each response states its own code table; one occurrence's index never leaks into the next.
    const uint8_t codeTable = p.find(kCodeTableIndex) ? p.value()[0] : 0;
    // A DF name must be 5 to 16 bytes long.
    if (length < 5 || length > 16) {
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: wrong length(%d) of DF Name element", length);
      return 17;
    }
    // A full match finishes the AID after one response, so no next occurrence is requested. A
    // blocked match only raises blockedCount.
    if (length == app->aidLength && std::memcmp(name, app->aid, size_t(length)) == 0) {
      if (ok) {
        EMVK_LOG(EMVK_DBG_TRACE, "Matched(Full)");
        if (AddFromSelectResponse(app, codeTable, name, length) != 0) return 2;
      } else {
        EMVK_LOG(EMVK_DBG_TRACE, "The application is blocked. in full matching");
        ++k.blockedCount;
      }
      return 0;
    }
    // Without partial matching, a response whose DF name differs from the AID ends this AID
    // quietly with 0.
    if (!app->partialMatch) return 0;
    // A partial match needs a longer name that begins with the AID. For example, AID A0 00 00 00
    // 03 (5 bytes) matches DF name A0 00 00 00 03 10 10 (7 bytes). Non-matching responses still
    // lead to the next occurrence.
    if (length > app->aidLength && std::memcmp(name, app->aid, app->aidLength) == 0) {
      if (ok) {
        EMVK_LOG(EMVK_DBG_TRACE, "Matched(Partial)");
        if (AddFromSelectResponse(app, codeTable, name, length) != 0) return 2;
        if (k.onlyOneMatch) return 0;
      } else {
        EMVK_LOG(EMVK_DBG_TRACE, "The application is blocked. in partial matching");
        ++k.blockedCount;
      }
    }
    // Next occurrences are capped at SELECT_MAX_NEXT_OCCURRENCES, so a card that keeps answering
    // 9000 cannot loop forever.
    if (nextOccurrences >= SELECT_MAX_NEXT_OCCURRENCES) {
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: too many occurrences(%d) of one AID", nextOccurrences);
      return 17;
    }
    ++nextOccurrences;
    if (!g_apdu.select(0x02, app->aid, app->aidLength)) {
      _status_set_error(EMVK_ERR_EXCHANGE);
      EMVK_LOG(EMVK_DBG_ERROR, "FATAL: Fail to exchange APDU !!");
      return 2;
    }
  }
  const uint8_t sw1 = uint8_t(g_apdu.sw >> 8);
  // Every status that ends the loop, such as 6A82 once the occurrences run out, returns 17. The
  // two branches differ only in their log text.
  if (sw1 != 0x62 && sw1 != 0x63) {
    EMVK_LOG(EMVK_DBG_TRACE, "ERROR: Status(%04X) != = '9000' '62xx' '63xx'", g_apdu.sw);
  } else {
    EMVK_LOG(EMVK_DBG_TRACE, "ERROR: Status(%04X) <-- card returns any other status", g_apdu.sw);
  }
  return 17;
}

ZT4EMV_SUPPORT_APP_t* _sel_match_supported(const uint8_t* name, int length) {
  if (!name || length <= 0) return nullptr;
  for (EmvkNode* n = g_kernel.supported.head; n; n = n->pNext) {
    auto* a = static_cast<ZT4EMV_SUPPORT_APP_t*>(n);
    // A supported AID must be a prefix of the given name. Entries that fail the test fall through
    // to later entries in the list.
    if (a->aidLength == 0 || a->aidLength > length || std::memcmp(a->aid, name, a->aidLength) != 0) continue;
    if (a->partialMatch) {
      EMVK_LOG(EMVK_DBG_TRACE, "Matched(Partial)");
      return a;
    }
    // A full-match-only entry needs equal length. For example, a 7-byte AID does not match an
    // 8-byte name that starts with it.
    if (a->aidLength == length) {
      EMVK_LOG(EMVK_DBG_TRACE, "Matched(Full)");
      return a;
    }
  }
  return nullptr;
}

int _sel_add_candidate(ZT4EMV_SUPPORT_APP_t* app, uint8_t codeTableIndex, TlvNode* dfNameNode, const uint8_t* name,
                       int length) {
  KernelContext& k = g_kernel;
  // Duplicates are detected by name against every candidate, so the same application found twice
  // is kept once.
  if (_sel_candidate_exists(name, length)) {
    EMVK_LOG(EMVK_DBG_TRACE, "Ignored this App. <-- duplicated");
    return 1;
  }
  EMVK_LOG(EMVK_DBG_TRACE, "Added to Candidate List. codeTableIndex(%X)", codeTableIndex);
  // Returns 0 only when this allocation fails. A candidate rejected by the FCI checks returns 1
  // without being linked or counted.
  void* mem = k.candidatePool.alloc(sizeof(ZT4EMV_MATCHED_APP_t), 1);
  if (!mem) {
    EMVK_LOG(EMVK_DBG_ERROR, "ERROR: ignore candidate : fail to alloc [ZT4EMV_MATCHED_APP_t] !!");
    return 0;
  }
  auto* c = new (mem) ZT4EMV_MATCHED_APP_t;
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  // This index is provisional; candidates_finalise renumbers the candidates in list order.
  c->index = uint8_t(k.candidateCount + 1);
  // 15 is the default used when the card gives no priority, so such candidates sort after every
  // prioritised one.
  c->priority = 15;
  c->codeTableIndex = codeTableIndex;
  c->support = app;
  if (dfNameNode) {
    c->dfName = dfNameNode;
    // The DF name taken from the SELECT response goes into the candidate's FCI list first.
    emvk::_list_add_node(&c->fci, dfNameNode, 1);
  }
  if (!_sel_candidate_from_fci(c)) return 1;
  ++k.candidateCount;
  _sel_insert_by_priority(c);
  return 1;
}

int _sel_candidate_from_fci(ZT4EMV_MATCHED_APP_t* c) {
  KernelContext& k = g_kernel;
  TlvParser& p = g_apdu.parser;
  // The cursor is restored on every exit so that the caller's own walk over entries or children
  // continues correctly.
  const uint8_t saved = p.get_cursor();
  const TlvNode* confirm = _find_tag(kTagSupportConfirm, 1, 1);
  const uint8_t terminalConfirms = confirm ? confirm->value()[0] : 0;
  int accepted = 1;
  // The walk starts from the first sibling of the current node, so every element at that level is
  // seen, not only those after the cursor.
  for (int more = p.first_sibling(); more && accepted; more = p.next()) {
    const uint32_t tag = p.tag();
    if (_tag_origin(tag) != TAG_ORIGIN_CARD) continue;
    TlvNode* n = p.to_node(&k.candidatePool);
    if (!n) {
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: ignore candidate : fail to alloc [TlvNode] !!");
      accepted = 0;
      break;
    }
    emvk::_list_add_node(&c->fci, n, 1);
    if (tag == 0x4F || tag == 0x84) c->dfName = n;
    else if (tag == 0x50) c->label = n;
    else if (tag == 0x9F12) c->preferredName = n;
    else if (tag == 0x87) {
      if (n->length != 1) {
        EMVK_LOG(EMVK_DBG_ERROR, "ERROR: ignore candidate : length(%d) !!", int(n->length));
        accepted = 0;
        break;
      }
      const uint8_t api = n->value()[0];
      // The low nibble gives the priority (0 becomes 15) and the top bit gives confirmation. For
      // example, 0x82 yields priority 2 with confirmation, and 0x00 yields priority 15 without.
      c->priority = (api & 0x0F) ? (api & 0x0F) : 15;
      c->confirmation = (api & 0x80) ? 1 : 0;
      // A card asking for confirmation is rejected when the terminal's flag is 0 or the flag is
      // missing.
      if (c->confirmation && terminalConfirms == 0) {
        EMVK_LOG(EMVK_DBG_ERROR, "ERROR: ignore candidate : user confirm ICC(%d).Terminal(%d) !!", 1, 0);
        accepted = 0;
        break;
      }
    }
    // The children of a constructed element, such as the contents of BF0C, are copied too; a copy
    // failure rejects the candidate.
    if (p.has_child() && !_sel_copy_icc_tlvs(0, &p, &c->fci, &k.candidatePool)) {
      accepted = 0;
      break;
    }
  }
  p.set_cursor(saved);
  return accepted;
}

void _sel_insert_by_priority(ZT4EMV_MATCHED_APP_t* c) {
  EmvkList& list = g_kernel.candidates;
  EmvkNode* prev = nullptr;
  // The walk stops at the first entry with a strictly larger priority, so equal priorities keep
  // their arrival order. For example, a new 3 in [1, 3, 3, 15] goes after the second 3.
  for (EmvkNode* n = list.head; n; prev = n, n = n->pNext) {
    if (static_cast<ZT4EMV_MATCHED_APP_t*>(n)->priority > c->priority) break;
  }
  if (!prev) {
    emvk::_list_add_node(&list, c, 0);
    return;
  }
  // The count and cursor are updated here only for an insertion after an existing node.
  if (emvk::_list_s_add_node_at_next(&list, prev, c)) {
    ++list.count;
    list.cursor = nullptr;
  }
}

int _sel_candidate_exists(const uint8_t* name, int length) { return FindCandidate(false, 0, name, length) ? 1 : 0; }

int _sel_aid_tried(const ZT4EMV_SUPPORT_APP_t* app) {
  // Only entries before app in the supported list are compared.
  for (EmvkNode* n = g_kernel.supported.head; n && n != app; n = n->pNext) {
    const auto* a = static_cast<const ZT4EMV_SUPPORT_APP_t*>(n);
    if (a->aidLength >= app->aidLength && std::memcmp(a->aid, app->aid, app->aidLength) == 0) return 1;
  }
  return 0;
}

int _sel_copy_icc_tlvs(int fromSibling, TlvParser* p, EmvkList* list, BlockPool* pool) {
  const uint8_t saved = p->get_cursor();
  // fromSibling chooses between the first sibling and the first child. Having nothing to walk
  // counts as success.
  const int any = fromSibling ? p->first_sibling() : p->child();
  const int ok = any ? CopyRun(p, list, pool, 0) : 1;
  p->set_cursor(saved);
  return ok;
}

void _sel_remove_candidate(const uint8_t* name, int length) {
  if (debugFlag & EMVK_DBG_TRACE) _log_hexdump("Remove Candidate by AID", name, length);
  // An AID that is not a candidate leaves the list unchanged.
  if (ZT4EMV_MATCHED_APP_t* c = FindCandidate(false, 0, name, length)) Unlink(c);
}

// ---- finalising and the final SELECT -------------------------------------------------------

int candidates_finalise() {
  KernelContext& k = g_kernel;
  const TlvNode* confirm = _find_tag(kTagSupportConfirm, 1, 1);
  if (!confirm) return Fail(EMVK_ERR_MISSING_DATA, "FATAL: missing mandatory config value !!");
  uint8_t index = 0;
  int needConfirmation = 0;
  for (EmvkNode* n = k.candidates.head; n; n = n->pNext) {
    auto* c = static_cast<ZT4EMV_MATCHED_APP_t*>(n);
    // Indexes are renumbered 1, 2, … in priority order, replacing the provisional ones set when
    // each candidate was added.
    c->index = ++index;
    if (c->confirmation) ++needConfirmation;
  }
  // The selection kind is decided only before the first final selection attempt. After a failed
  // attempt, the kind chosen earlier is kept.
  if (k.selectionKind == 0 || k.finalSelectionAttempts == 0) {
    if (confirm->value()[0] == 1) {
      const auto* only = static_cast<const ZT4EMV_MATCHED_APP_t*>(k.candidates.head);
      // With the flag at 1, automatic selection (1) needs exactly one candidate that asks for no
      // confirmation; otherwise the cardholder chooses (2).
      k.selectionKind = (k.candidateCount == 1 && only && !only->confirmation) ? 1 : 2;
    } else {
      k.selectionKind = 1;
      // Candidates asking for confirmation were already rejected when the flag is 0, so this is
      // reached only for a flag value other than 0 and 1.
      if (needConfirmation) {
        EMVK_LOG(EMVK_DBG_ERROR, "FATAL: this code block should not be executed !!");
        return Fail(EMVK_ERR_CONFIRMATION, "FATAL: terminal does not support user confirmation !!");
      }
    }
  }
  if (debugFlag & EMVK_DBG_TRACE) {
    _log_printf("                            Candidate List - Count(%d)", int(k.candidateCount));
    for (EmvkNode* n = k.candidates.head; n; n = n->pNext) {
      const auto* c = static_cast<const ZT4EMV_MATCHED_APP_t*>(n);
      char label[17], preferred[17];
      _log_printf(" [%2d] prio(%2d) confirm(%d) Label(%-16s) code(%2X) Prefer(%s)", int(c->index), int(c->priority),
                  int(c->confirmation), NodeText(c->label, label, sizeof label), c->codeTableIndex,
                  NodeText(c->preferredName, preferred, sizeof preferred));
    }
    _log_printf(" auto Selection(%d)", k.selectionKind == 1 ? 1 : 0);
  }
  // The emptiness check comes after the trace so that an empty list is still logged.
  if (k.candidateCount == 0) return Fail(EMVK_ERR_NO_CANDIDATE, "FATAL: Candidate list is empty. !!");
  return g_runner.finish(STEP_OK);
}

int _sel_select_by_index(int index, int remove) {
  // Data from an earlier attempt is cleared before a new candidate is chosen.
  g_kernel.reset_transaction();
  EMVK_LOG(EMVK_DBG_TRACE, "Select Application by appIndex(%d)", index);
  // An index beyond one byte would wrap onto another candidate: it selects nothing.
  ZT4EMV_MATCHED_APP_t* c = (index >= 1 && index <= 255) ? FindCandidate(true, index, nullptr, 0) : nullptr;
  return SelectCandidate(c, remove);
}

int _sel_select_by_aid(const uint8_t* name, int length, int remove) {
  g_kernel.reset_transaction();
  if (debugFlag & EMVK_DBG_TRACE) _log_hexdump("Select Application by AID", name, length);
  // A null or empty name matches nothing, and final_selection then sees whatever k.selected
  // already holds.
  ZT4EMV_MATCHED_APP_t* c = (name && length > 0) ? FindCandidate(false, 0, name, length) : nullptr;
  return SelectCandidate(c, remove);
}

int final_selection() {
  KernelContext& k = g_kernel;
  ZT4EMV_MATCHED_APP_t* c = k.selected;
  if (!c) {
    _status_set_next(EMVK_NEXT_STOP);
    _status_set_error(EMVK_ERR_NO_CONTROL);
    EMVK_LOG(EMVK_DBG_ERROR, "FATAL: ptrSelected(%08X) is NULL !!", 0u);
    return g_runner.finish(STEP_FAILED);
  }
  const struct {
    uint32_t tag;
    uint32_t length;
  } fresh[] = {{0x8A, 2}, {0x95, 5}, {0x9B, 2}, {0x9F34, 3}};
  for (const auto& f : fresh) {
    TlvNode* n = _tlv_node_new(&k.transactionPool, f.tag, f.length, nullptr);
    if (!n) return Stop(EMVK_ERR_NO_MEMORY, "FATAL: Out of memory !!");
    emvk::_list_add_node(&k.transactionData, n, 0);
  }
  if (c->dfName) {
    // The candidate's DF name is also kept as 9F06.
    TlvNode* n = _tlv_node_new(&k.transactionPool, 0x9F06, c->dfName->length, c->dfName->value());
    if (!n) return Stop(EMVK_ERR_NO_MEMORY, "FATAL: Out of memory !!");
    emvk::_list_add_node(&k.transactionData, n, 0);
  }
  char label[17], preferred[17];
  EMVK_LOG(EMVK_DBG_TRACE, "App info - index(%02d) prio(%2d) confirm(%d) Label(%s) Prefer(%s)", int(c->index),
           int(c->priority), int(c->confirmation), NodeText(c->label, label, sizeof label),
           NodeText(c->preferredName, preferred, sizeof preferred));
  // The attempt is counted before the SELECT so that a later candidates_finalise keeps the
  // selection kind already chosen.
  ++k.finalSelectionAttempts;
  const uint32_t result = g_runner.run(select_final_df);
  if (result != STEP_OK) {
    EMVK_LOG(EMVK_DBG_TRACE, "Failure   index(%02d) prio(%2d) confirm(%d) Label(%s) Prefer(%s)", int(c->index),
             int(c->priority), int(c->confirmation), label, preferred);
    // Nothing of a rejected application may be served: its sources go, and so does what the
    // transaction data took from it (the error stays in the status word).
    const uint32_t status = k.status;
    k.set_selected(nullptr);
    // k.status is saved and restored around the reset because the reset would otherwise replace
    // the reported failure.
    k.reset_transaction();
    k.status = status;
  }
  return g_runner.finish(result);
}

int select_final_df() {
  KernelContext& k = g_kernel;
  TlvParser& p = g_apdu.parser;
  EMVK_LOG(EMVK_DBG_TRACE, "1. Select Application");
  const TlvNode* dfName = k.selected ? k.selected->dfName : nullptr;
  if (!dfName) {
    _status_set_next(EMVK_NEXT_STOP);
    _status_set_error(EMVK_ERR_NO_CONTROL);
    EMVK_LOG(EMVK_DBG_ERROR, "FATAL: DFName(%08X) is NULL !!", 0u);
    return g_runner.finish(STEP_FAILED);
  }
  // The mode is set from the selected DF name, so ORBICS length checks apply to the final response
  // as well.
  if (k.option_enabled(OPTION_ORBICS) && _is_orbics_aid(dfName->value(), dfName->length)) {
    k.mode = KERNEL_MODE_ORBICS;
    EMVK_LOG(EMVK_DBG_TRACE, "ORBICS transaction");
  } else {
    k.mode = KERNEL_MODE_EMV;
  }
  // Card-side failures finish as STEP_NOT_PERFORMED, which SelectCandidate reports as 2 so that
  // another candidate can be offered. Only out-of-memory stops the transaction.
  auto another = [](const char* message) {
    EMVK_LOG(EMVK_DBG_ERROR, "%s", message);
    return g_runner.finish(STEP_NOT_PERFORMED);
  };
  if (!g_apdu.select(0x00, dfName->value(), dfName->length)) return another("ERROR: fail to exchange(select DFName) !!");
  if (g_apdu.sw != 0x9000) {
    EMVK_LOG(EMVK_DBG_ERROR, "ERROR: status return (%04X) other than 9000 !!", g_apdu.sw);
    return g_runner.finish(STEP_NOT_PERFORMED);
  }
  if (g_apdu.parse_response() != 0) return another("ERROR: fail to parse received R-APDU !!");
  if (!p.check_path(kFciMandatory, 2)) return another("ERROR: missing mandatory element !!");
  if (k.mode == KERNEL_MODE_ORBICS && !p.check(kOrbicsFciLengths, int(sizeof kOrbicsFciLengths / sizeof kOrbicsFciLengths[0])))
    return another("ERROR: invalid length of tag !!");
  p.find(kDfName);
  int length = 0;
  const uint8_t* name = p.value(&length);
  // The DF name in the response must equal the candidate's byte for byte; a prefix is not enough
  // here.
  if (!SameName(dfName, name, length)) return another("ERROR: DF Name don't exactly matched !!");
  // After the find, the cursor sits on 84, so CopyRun copies 84 and then descends its sibling A5
  // without copying A5 itself.
  if (!CopyRun(&p, &k.transactionData, &k.transactionPool, 0)) return Stop(EMVK_ERR_NO_MEMORY, "FATAL: Out of memory !!");
  return g_runner.finish(STEP_OK);
}
