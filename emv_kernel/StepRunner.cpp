#include "StepRunner.h"

#include "ApduChannel.h"
#include "EmvLog.h"
#include "KernelContext.h"
#include "KernelSteps.h"
#include "TranControl.h"
#include "UserConfig.h"

StepRunner g_runner = {nullptr, nullptr, 0, {}, 0};
StepHandlers g_stepHandlers = {select_start,     candidates_finalise, final_selection,   gpo_request,
                               read_records,     oda_not_performed,   restrict_version,  restrict_usage_control,
                               restrict_dates,   cvm_list,            trm_checks,        taa_denial,
                               taa_online,       taa_default,         card_action_analysis, online_processing,
                               _iad_valid};

namespace {
bool g_setUp = false;
}  // namespace

void StepRunner::init() {
  current = previous = nullptr;
  depth = 0;
  result = 0;
}

uint32_t StepRunner::run(StepHandler handler) {
  if (!handler || depth >= STEP_MAX_DEPTH) {
    EMVK_LOG(EMVK_DBG_ERROR, "FATAL: no handler to run. depth(%d)", int(depth));
    return STEP_FAILED;
  }
  saved[depth++] = current;
  current = handler;
  while (current && current() == 0) {
  }
  if (!current) result = STEP_FAILED;  // a handler that went nowhere ends its chain as failed
  current = saved[--depth];
  return result;
}

int StepRunner::go(StepHandler handler) {
  previous = current;
  current = handler;
  return 0;
}

int StepRunner::finish(uint32_t value) {
  result = value;
  return 1;
}

void _kernel_data_setup() {
  if (g_setUp) return;
  g_runner.init();
  g_parserPool.init(POOL_MINIMUM_BLOCK);
  g_apdu.init();
  g_kernel.init();
  _log_set_status_source(&g_kernel.status);
  _cfg_load_defaults();
  _control_load_defaults();
  g_setUp = true;
}

void _kernel_finalize() {
  if (!g_setUp) return;
  debugFlag = 0;
  g_kernel.release();
  g_apdu.reset();
  g_parserPool.release();
  // The parser's node blocks went with the pool: a later parse must not reuse them.
  g_apdu.parser.attach_pool(&g_parserPool);
  g_setUp = false;
}

bool _kernel_is_set_up() { return g_setUp; }
