// The kernel's one context: its pools and lists, the six data sources searched by priority, and
// the status word, outcome and decision that the exported API reads back.
//
// One process-wide instance, built once and used from one thread at a time: nothing here locks.
#pragma once

#include <cstdint>

#include "BlockPool.h"
#include "EmvkList.h"
#include "KernelApps.h"
#include "KernelErrors.h"

// Data sources, from the weakest to the strongest.
enum DataSource {
  SOURCE_DEFAULTS = 0,
  SOURCE_TERMINAL = 1,
  SOURCE_APPLICATION = 2,  // the supported application behind the selected candidate
  SOURCE_CANDIDATE_FCI = 3,
  SOURCE_TRANSACTION = 4,
  SOURCE_HOST = 5,
  SOURCE_COUNT = 6,
};

// Transaction modes.
constexpr uint32_t KERNEL_MODE_EMV = 0;
constexpr uint32_t KERNEL_MODE_ORBICS_SELECTING = 16;
constexpr uint32_t KERNEL_MODE_ORBICS = 17;

constexpr int CONFIG_NAME_SIZE = 33;
constexpr int CHECKSUM_SIZE = 20;
constexpr uint32_t POOL_MINIMUM_BLOCK = 128;

class KernelContext {
 public:
  KernelContext();
  ~KernelContext();
  KernelContext(const KernelContext&) = delete;
  KernelContext& operator=(const KernelContext&) = delete;

  void init();
  void release();

  void reset_defaults();
  void reset_terminal();
  void reset_controls();
  void reset_options();
  void reset_support();
  void reset_candidates();
  void reset_transaction();

  // Binds sources 2 and 3 to the candidate's configuration and FCI; null unbinds both.
  void set_selected(ZT4EMV_MATCHED_APP_t* candidate);
  // The first element with the tag from `start` down to source 0; a source whose element is out
  // of the bounds (0 = none) yields nothing.
  TlvNode* find_in_sources(int start, uint32_t tag, int minimum, int maximum);
  // 1 when the option list holds the tag with a first value byte other than 0.
  int option_enabled(uint32_t tag);

  uint32_t mode;
  BlockPool defaultPool;
  EmvkList defaultValues;
  BlockPool terminalPool;
  EmvkList terminal;
  BlockPool controlPool;
  EmvkList defaultControls;
  EmvkList controls;
  BlockPool optionPool;
  EmvkList options;
  char configName[CONFIG_NAME_SIZE];
  uint8_t kernelChecksum[CHECKSUM_SIZE];
  uint8_t configChecksum[CHECKSUM_SIZE];
  BlockPool supportPool;
  EmvkList supported;
  uint8_t onlyOneMatch;
  uint32_t selectionKind;  // 1 automatic, 2 by the cardholder
  uint32_t candidateCount;
  uint32_t blockedCount;
  uint32_t finalSelectionAttempts;
  BlockPool candidatePool;
  EmvkList candidates;
  BlockPool transactionPool;
  EmvkList transactionData;
  ZT4EMV_MATCHED_APP_t* selected;
  uint8_t aip[2];
  TlvNode* afl;
  EmvkList scripts;
  EmvkList hostValues;
  uint8_t approved;
  uint8_t unableOnline;
  uint8_t script71Count;
  uint8_t script72Count;
  uint16_t scriptResultsLength;
  TlvNode* scriptResults;
  EmvkList* sources[SOURCE_COUNT];
  uint32_t status;
  uint32_t outcome;
  uint32_t decision;
};

extern KernelContext g_kernel;

// The kernel's objects that need construction are built at this priority, ahead of the shared
// library's load entry (a constructor without priority), which starts the kernel up.
#define KERNEL_INIT_PRIORITY 1000

// One row of a step's table of required values.
struct RequiredTag {
  uint8_t output;
  uint8_t minimum;
  uint8_t maximum;
  uint32_t tag;
};

TlvNode* _find_tag(uint32_t tag, int minimum, int maximum);
// 1 when every row was found (outputs written in row order), 0 at the first miss.
int _find_required(const RequiredTag* table, int rows, TlvNode** output);
int _is_orbics_aid(const uint8_t* aid, int length);
extern const uint8_t OrbicsAids[2][7];

// Option tags.
constexpr uint32_t OPTION_FIRST = 0xDFFFFA00;
constexpr uint32_t OPTION_LAST = 0xDFFFFAFF;
constexpr uint32_t OPTION_SKIP_DUPLICATE_SELECTION = 0xDFFFFA01;
constexpr uint32_t OPTION_ORBICS = 0xDFFFFA02;

// Status word, outcome and decision of the global context.
void _status_set_next(uint32_t flags);
int _status_has_next(uint32_t mask);
void _status_set_error(uint32_t code);
uint32_t _status_error();
void _outcome_set(uint32_t outcome);
uint32_t _outcome_get();
void _decision_set(uint32_t value, int shift);
uint32_t _decision_get(int shift);

// Resets of the global context.
void _store_reset_terminal();
void _store_clear_controls();
void _store_clear_options();
void _store_reset_support();
void _store_reset_candidates();
void _store_reset_transaction();
