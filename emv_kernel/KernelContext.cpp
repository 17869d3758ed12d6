#include "KernelContext.h"

#include <cstring>
#include <initializer_list>

#include "EmvLog.h"
#include "TagDict.h"

KernelContext g_kernel __attribute__((init_priority(KERNEL_INIT_PRIORITY)));

const uint8_t OrbicsAids[2][7] = {
    {0xA0, 0x00, 0x00, 0x06, 0x02, 0x10, 0x10},
    {0xD3, 0x60, 0x00, 0x00, 0x01, 0x00, 0x00},
};

namespace {
void EmptyList(EmvkList* list) { emvk::_list_reset(list); }
}  // namespace

KernelContext::KernelContext()
    : mode(0),
      defaultValues{},
      terminal{},
      defaultControls{},
      controls{},
      options{},
      configName{},
      kernelChecksum{},
      configChecksum{},
      supported{},
      onlyOneMatch(0),
      selectionKind(0),
      candidateCount(0),
      blockedCount(0),
      finalSelectionAttempts(0),
      candidates{},
      transactionData{},
      selected(nullptr),
      aip{},
      afl(nullptr),
      scripts{},
      hostValues{},
      approved(0),
      unableOnline(0),
      script71Count(0),
      script72Count(0),
      scriptResultsLength(0),
      scriptResults(nullptr),
      sources{},
      status(0),
      outcome(0),
      decision(0) {}

// The pools free their blocks in their own destructors.
KernelContext::~KernelContext() = default;

void KernelContext::init() {
  mode = KERNEL_MODE_EMV;
  for (BlockPool* p : {&defaultPool, &terminalPool, &controlPool, &optionPool, &supportPool, &candidatePool,
                       &transactionPool})
    p->init(POOL_MINIMUM_BLOCK);
  for (EmvkList* l : {&defaultValues, &terminal, &defaultControls, &controls, &options, &supported, &candidates,
                      &transactionData, &scripts, &hostValues})
    EmptyList(l);
  std::memset(configName, 0, sizeof configName);
  std::memset(kernelChecksum, 0, sizeof kernelChecksum);
  std::memset(configChecksum, 0, sizeof configChecksum);
  onlyOneMatch = 0;
  selectionKind = candidateCount = blockedCount = finalSelectionAttempts = 0;
  reset_transaction();
  sources[SOURCE_DEFAULTS] = &defaultValues;
  sources[SOURCE_TERMINAL] = &terminal;
  sources[SOURCE_APPLICATION] = nullptr;
  sources[SOURCE_CANDIDATE_FCI] = nullptr;
  sources[SOURCE_TRANSACTION] = &transactionData;
  sources[SOURCE_HOST] = &hostValues;
}

void KernelContext::release() {
  set_selected(nullptr);
  reset_transaction();
  EmptyList(&transactionData);
  EmptyList(&scripts);
  EmptyList(&hostValues);
  transactionPool.release();
  EmptyList(&candidates);
  candidatePool.release();
  EmptyList(&supported);
  supportPool.release();
  EmptyList(&options);
  optionPool.release();
  EmptyList(&controls);
  controlPool.release();
  EmptyList(&terminal);
  terminalPool.release();
  EmptyList(&defaultValues);
  EmptyList(&defaultControls);
  defaultPool.release();
}

void KernelContext::reset_defaults() {
  EmptyList(&defaultValues);
  EmptyList(&defaultControls);
  defaultPool.reset(0);
}

void KernelContext::reset_terminal() {
  EmptyList(&terminal);
  terminalPool.reset(0);
  std::memset(configName, 0, sizeof configName);
  std::memset(kernelChecksum, 0, sizeof kernelChecksum);
  std::memset(configChecksum, 0, sizeof configChecksum);
}

void KernelContext::reset_controls() {
  EmptyList(&controls);
  controlPool.reset(0);
}

void KernelContext::reset_options() {
  EmptyList(&options);
  optionPool.reset(0);
}

// Source 2 points into the supported applications' lists: it must not outlive them.
void KernelContext::reset_support() {
  sources[SOURCE_APPLICATION] = nullptr;
  EmptyList(&supported);
  supportPool.reset(0);
}

// Source 3 points into a candidate's list, and the selected candidate lives in the same pool.
void KernelContext::reset_candidates() {
  set_selected(nullptr);
  selected = nullptr;
  selectionKind = candidateCount = blockedCount = finalSelectionAttempts = 0;
  EmptyList(&candidates);
  candidatePool.reset(0);
}

void KernelContext::reset_transaction() {
  status = outcome = decision = 0;
  sources[SOURCE_APPLICATION] = nullptr;
  sources[SOURCE_CANDIDATE_FCI] = nullptr;
  EmptyList(&transactionData);
  transactionPool.reset(1);
  selected = nullptr;
  aip[0] = aip[1] = 0;
  afl = nullptr;
  EmptyList(&scripts);
  EmptyList(&hostValues);
  approved = unableOnline = 0;
  script71Count = script72Count = 0;
  scriptResultsLength = 0;
  scriptResults = nullptr;
}

void KernelContext::set_selected(ZT4EMV_MATCHED_APP_t* candidate) {
  if (!candidate) {
    sources[SOURCE_CANDIDATE_FCI] = nullptr;
    sources[SOURCE_APPLICATION] = nullptr;
    return;
  }
  sources[SOURCE_CANDIDATE_FCI] = &candidate->fci;
  sources[SOURCE_APPLICATION] = candidate->support ? &candidate->support->elements : nullptr;
}

TlvNode* KernelContext::find_in_sources(int start, uint32_t tag, int minimum, int maximum) {
  if (start < 0) return nullptr;
  if (start > SOURCE_HOST) start = SOURCE_HOST;
  for (int p = start; p >= 0; --p) {
    if (!sources[p]) continue;
    if (TlvNode* n = emvk::_list_find_tag(sources[p], tag, minimum, maximum)) return n;
  }
  return nullptr;
}

int KernelContext::option_enabled(uint32_t tag) {
  TlvNode* n = emvk::_list_find_tag(&options, tag, 0, 0);
  if (!n || n->length == 0 || n->value()[0] == 0) return 0;
  if (debugFlag & EMVK_DBG_TRACE) {
    char name[TAG_NAME_BUFFER];
    _tag_name(tag, name);
    _log_printf("Enabled option : %s", name);
  }
  return 1;
}

TlvNode* _find_tag(uint32_t tag, int minimum, int maximum) {
  return g_kernel.find_in_sources(SOURCE_HOST, tag, minimum, maximum);
}

int _find_required(const RequiredTag* table, int rows, TlvNode** output) {
  for (int i = 0; i < rows; ++i) {
    TlvNode* n = _find_tag(table[i].tag, table[i].minimum, table[i].maximum);
    if (!n) return 0;
    if (output) output[table[i].output] = n;
  }
  return 1;
}

int _is_orbics_aid(const uint8_t* aid, int length) {
  if (!aid || length != 7) return 0;
  for (const auto& a : OrbicsAids)
    if (std::memcmp(aid, a, 7) == 0) return 1;
  return 0;
}

void _status_set_next(uint32_t flags) { g_kernel.status = (g_kernel.status & ~0xFF00u) | (flags & 0xFF00u); }
int _status_has_next(uint32_t mask) { return (g_kernel.status & mask & 0xFF00u) ? 1 : 0; }
void _status_set_error(uint32_t code) { g_kernel.status = (g_kernel.status & ~0xFFu) | (code & 0xFFu); }
uint32_t _status_error() { return g_kernel.status & 0xFFu; }
void _outcome_set(uint32_t outcome) { g_kernel.outcome = (g_kernel.outcome & ~0xFFu) | (outcome & 0xFFu); }
uint32_t _outcome_get() { return g_kernel.outcome & 0xFFu; }

void _decision_set(uint32_t value, int shift) {
  if (shift < 0 || shift > 12 || shift % 4) return;
  g_kernel.decision = (g_kernel.decision & ~(0x0Fu << shift)) | ((value & 0x0Fu) << shift);
}

uint32_t _decision_get(int shift) {
  if (shift < 0 || shift > 12 || shift % 4) return 0;
  return (g_kernel.decision >> shift) & 0x0Fu;
}

void _store_reset_terminal() { g_kernel.reset_terminal(); }
void _store_clear_controls() { g_kernel.reset_controls(); }
void _store_clear_options() { g_kernel.reset_options(); }
void _store_reset_support() { g_kernel.reset_support(); }
void _store_reset_candidates() { g_kernel.reset_candidates(); }
void _store_reset_transaction() { g_kernel.reset_transaction(); }
