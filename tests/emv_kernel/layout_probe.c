/* The interface records as a C caller of libkestrin.so sees them: one line per size or offset. */
#include <stddef.h>
#include <stdio.h>

#include "kestrin.h"

#define SIZE(t) printf("sizeof %s %zu\n", #t, sizeof(t))
#define OFFSET(t, f) printf("offsetof %s.%s %zu\n", #t, #f, offsetof(t, f))

int main(void) {
  SIZE(ZT4EMV_CALLBACK_t);
  OFFSET(ZT4EMV_CALLBACK_t, log);
  SIZE(ZT4EMV_INFO_t);
  OFFSET(ZT4EMV_INFO_t, kernelChecksum);
  OFFSET(ZT4EMV_INFO_t, configChecksum);
  SIZE(ZT4EMV_CANDIDATE_t);
  OFFSET(ZT4EMV_CANDIDATE_t, codeTableIndex);
  OFFSET(ZT4EMV_CANDIDATE_t, dfNameLength);
  OFFSET(ZT4EMV_CANDIDATE_t, dfName);
  OFFSET(ZT4EMV_CANDIDATE_t, label);
  OFFSET(ZT4EMV_CANDIDATE_t, preferredName);
  SIZE(EmvkrnlAidRow);
  OFFSET(EmvkrnlAidRow, aid);
  SIZE(EmvkrnlAidList);
  OFFSET(EmvkrnlAidList, rows);
  SIZE(EmvkrnlDisplayRow);
  OFFSET(EmvkrnlDisplayRow, label);
  OFFSET(EmvkrnlDisplayRow, dfNameLength);
  OFFSET(EmvkrnlDisplayRow, dfName);
  OFFSET(EmvkrnlDisplayRow, priority);
  OFFSET(EmvkrnlDisplayRow, preferredNameLength);
  OFFSET(EmvkrnlDisplayRow, preferredName);
  OFFSET(EmvkrnlDisplayRow, codeTableIndex);
  OFFSET(EmvkrnlDisplayRow, countryCodeLength);
  OFFSET(EmvkrnlDisplayRow, countryCode);
  OFFSET(EmvkrnlDisplayRow, iin);
  SIZE(EmvkrnlDisplayList);
  OFFSET(EmvkrnlDisplayList, count);
  OFFSET(EmvkrnlDisplayList, rows);
  return 0;
}
