// The state runner behind every transaction step, the step functions that the exported API
// calls, and the kernel's set-up and finalisation.
//
// A step is a chain of handlers: each handler either names the next one (`StepRunner::go`) or
// ends the chain with a result word (`StepRunner::finish`). Chains nest up to five deep.
#pragma once

#include <cstdint>

#include "KernelErrors.h"

// 0: go on with the handler now current; 1: the chain is finished.
typedef int (*StepHandler)();

constexpr int STEP_MAX_DEPTH = 5;

struct StepRunner {
  StepHandler current;
  StepHandler previous;
  uint32_t depth;
  StepHandler saved[STEP_MAX_DEPTH];
  uint32_t result;

  void init();
  // Runs a chain to its end and returns its result word; the current handler is restored. A
  // null handler, or a chain beyond the depth limit, fails with 2 at once.
  uint32_t run(StepHandler handler);
  int go(StepHandler handler);
  int finish(uint32_t result);
};

extern StepRunner g_runner;

// The first handlers of the steps and the issuer-data check of ORBICS transactions, provided by
// the files that implement them. A step whose handler is not set fails (tests replace them).
struct StepHandlers {
  StepHandler select_start;
  StepHandler candidates_finalise;
  StepHandler final_selection;
  StepHandler gpo_request;
  StepHandler read_records;
  StepHandler oda_not_performed;
  StepHandler restrict_version;
  StepHandler restrict_usage_control;
  StepHandler restrict_dates;
  StepHandler cvm_list;
  StepHandler trm_checks;
  StepHandler taa_denial;
  StepHandler taa_online;
  StepHandler taa_default;
  StepHandler card_action_analysis;
  StepHandler online_processing;
  // 1 when the issuer application data of the first (1) or second (2) GENERATE AC is valid.
  int (*iad_valid)(int which);
};

extern StepHandlers g_stepHandlers;

// Masks of the steps that run a selection of checks.
constexpr uint32_t RESTRICT_VERSION = 1;
constexpr uint32_t RESTRICT_DATES = 2;
constexpr uint32_t RESTRICT_USAGE_CONTROL = 4;
constexpr uint32_t TAA_DENIAL = 1;
constexpr uint32_t TAA_ONLINE = 2;
constexpr uint32_t TAA_DEFAULT = 4;

int _step_build_candidates(uint32_t* count);
int _step_finalise_candidates(uint32_t* count, uint32_t* automatic);
int _step_initiate_application();
int _step_read_application();
int _step_oda();
int _step_restrictions(uint32_t mask);
int _step_cvm();
int _step_trm();
int _step_taa(uint32_t mask);
int _step_first_gen_ac();
int _step_completion(int online, int approved);

// Once per process: runner, parser pool, channel, context, defaults and default controls.
void _kernel_data_setup();
void _kernel_finalize();
bool _kernel_is_set_up();
