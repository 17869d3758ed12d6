/* Kestrin, the EMV contact level-2 kernel: the C interface of libkestrin.so.
 *
 * Two generations of calls act on one process-wide kernel: the newer zt4emv_ calls (0 is success;
 * after 1 the error code is read with zt4emv_get_error) and the older emvkrnl_ calls (1 is
 * success, negative codes otherwise). Every record that crosses the interface is byte-packed and
 * allocated by the host. The host calls the kernel from one thread at a time; the callbacks run
 * on that thread during the call. */
#ifndef KESTRIN_H
#define KESTRIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The card exchange: command bytes and length; the response data followed by SW1 SW2 is written
 * to `response`, whose capacity (280) comes in through `responseLength` and whose length goes out
 * there. 0 is success. */
typedef int (*ZT4EMV_EXCHANGE_FUNC)(unsigned char* command, uint32_t commandLength, unsigned char* response,
                                    uint32_t* responseLength);
/* The log sink: the plain (masked) text of every log line and its length. */
typedef void (*ZT4EMV_LOG_FUNC)(const char* text, int length);

/* The older card exchange: slot (always 0), command, its length, response buffer, its capacity in
 * and length out; 1 is success. */
typedef int (*IFMCommFunc)(int slot, unsigned char* command, int commandLength, unsigned char* response,
                           int* responseLength);

#pragma pack(push, 1)

typedef struct ZT4EMV_CALLBACK_t {
  ZT4EMV_EXCHANGE_FUNC exchange;
  ZT4EMV_LOG_FUNC log;
} ZT4EMV_CALLBACK_t;

/* 115 bytes. */
typedef struct ZT4EMV_INFO_t {
  char configName[33];     /* NUL-terminated, at most 32 characters */
  char kernelChecksum[41]; /* 40 upper-case hex digits and NUL */
  char configChecksum[41];
} ZT4EMV_INFO_t;

/* 53 bytes, one per candidate. Label and preferred name: text of at most 16 characters, empty
 * when longer or absent, NUL behind. */
typedef struct ZT4EMV_CANDIDATE_t {
  uint8_t index;
  uint8_t codeTableIndex;
  uint8_t dfNameLength;
  uint8_t dfName[16];
  char label[17];
  char preferredName[17];
} ZT4EMV_CANDIDATE_t;

/* 24 bytes: an AID of 0 to 16 bytes (a longer length is cut to 16). */
typedef struct EmvkrnlAidRow {
  int32_t aidLength;
  uint8_t aid[16];
  uint8_t unused[4];
} EmvkrnlAidRow;

/* Input of emvkrnl_Sel_ApplicationSelection: 4 + 24 x count bytes. */
typedef struct EmvkrnlAidList {
  int32_t count;
  EmvkrnlAidRow rows[];
} EmvkrnlAidList;

/* 184 bytes. Label and preferred name carry a NUL behind them when shorter than 32; the bytes
 * marked unused are not written. */
typedef struct EmvkrnlDisplayRow {
  uint8_t labelLength;
  char label[32];
  uint8_t dfNameLength;
  uint8_t dfName[16];
  uint8_t priority;
  uint8_t unused1[37];
  uint8_t preferredNameLength;
  char preferredName[32];
  uint8_t codeTableIndex;
  uint8_t countryCodeLength; /* 2, or 0 when the card gave no issuer country code 5F55 */
  char countryCode[2];
  uint8_t iin[3];            /* issuer identification number 42, or zeros */
  uint8_t unused2[56];
} EmvkrnlDisplayRow;

/* Output of emvkrnl_Sel_MakeDisplayAppList: 8 + 184 x rows bytes. */
typedef struct EmvkrnlDisplayList {
  int32_t confirmation; /* 1 when the cardholder chooses */
  int32_t count;
  EmvkrnlDisplayRow rows[];
} EmvkrnlDisplayList;

#pragma pack(pop)

/* Final outcomes (zt4emv_get_final). */
enum {
  ZT4EMV_OUTCOME_NONE = 0,
  ZT4EMV_OUTCOME_OFFLINE_APPROVED = 1,
  ZT4EMV_OUTCOME_OFFLINE_DECLINED = 2,
  ZT4EMV_OUTCOME_ONLINE_REVERSED = 3,
  ZT4EMV_OUTCOME_ONLINE_APPROVED = 4,
  ZT4EMV_OUTCOME_ONLINE_DECLINED = 5,
  ZT4EMV_OUTCOME_UNABLE_ONLINE_APPROVED = 6,
  ZT4EMV_OUTCOME_UNABLE_ONLINE_DECLINED = 7
};

/* ---- newer generation ----------------------------------------------------------------------- */

int zt4emv_initialize(void);
int zt4emv_set_callback(const ZT4EMV_CALLBACK_t* callback);
void zt4emv_set_debug_flag(uint32_t flags);
void zt4emv_set_debug_path(const char* folder);
int zt4emv_set_config(const unsigned char* data, int length);
void zt4emv_clear_tran_controls(void);
int zt4emv_add_tran_control(const unsigned char* aid, int aidLength, uint8_t code, uint8_t mode, uint8_t flags,
                            uint8_t category);
void zt4emv_clear_options(void);
int zt4emv_add_option(uint32_t tag, int length, const unsigned char* value);
int zt4emv_add_options(int length, const unsigned char* data);
void zt4emv_begin_transaction(void);
int zt4emv_set_tlv(int length, const unsigned char* data);
int zt4emv_set_tlv_value(uint32_t tag, int length, const unsigned char* value);
int zt4emv_set_tlv_list(int length, const unsigned char* data);
int zt4emv_build_candidate(uint32_t* count);
int zt4emv_setup_candidate(ZT4EMV_CANDIDATE_t* rows, int maximumRows, uint32_t* automatic);
int zt4emv_select_application_by_index(int index);
int zt4emv_select_application_by_aid(const unsigned char* dfName, int length);
int zt4emv_initiate_application(void);
int zt4emv_read_application(void);
int zt4emv_offline_data_authentication(void);
int zt4emv_processing_restrictions(uint32_t mask);
int zt4emv_cardholder_verification(void);
int zt4emv_terminal_risk_management(void);
int zt4emv_terminal_action_analysis(uint32_t mask);
int zt4emv_card_action_analysis(uint32_t* decision);
int zt4emv_completion(uint8_t onlineReached, uint8_t issuerApproved);
int zt4emv_get_final(void);
int zt4emv_get_error(void);
int zt4emv_get_tlv(uint32_t tag, int size, unsigned char* buffer);
int zt4emv_get_tlv_value(uint32_t tag, int size, unsigned char* buffer);
void zt4emv_get_info(ZT4EMV_INFO_t* info);
void zt4emv_end_transaction(void);
void zt4emv_finalize(void);

/* ---- older generation ----------------------------------------------------------------------- */

int emvkrnl_RegistIFMCommFunc(IFMCommFunc exchange);
void emvkrnl_Sel_SetOnlyOneAID(char yes);
void emvkrnl_Sel_ASI(int value);
int emvkrnl_Sel_ApplicationSelection(void* unused, const EmvkrnlAidList* list, int* count);
int emvkrnl_Sel_MakeDisplayAppList(void* unused, int maximumRows, EmvkrnlDisplayList* list);
void emvkrnl_Sel_RemoveCandidateList(void* unused, int length, const unsigned char* dfName);
int emvkrnl_Sel_FinalAppSelection(int length, const unsigned char* dfName);
void emvkrnl_Trans_Initial(void);
int emvkrnl_Trans_InitApplication(void);
int emvkrnl_Trans_ReadAppData(void);
int emvkrnl_Trans_OfflineDataAuth(void);
int emvkrnl_Trans_ProcessRestrict(void);
int emvkrnl_V7_Trans_ProcessRestrict(uint32_t mask);
int emvkrnl_Trans_CardholderVerify(void);
int emvkrnl_Trans_TerminalRiskMgmt(void);
int emvkrnl_Trans_TerminalActionAnalysis(void);
int emvkrnl_V7_Trans_TerminalActionAnalysis(uint32_t mask);
int emvkrnl_Trans_CardActionAnalysis(uint8_t* result);
int emvkrnl_Trans_OnlineProcess(int mode, uint8_t acquirerCid);
int emvkrnl_Trans_Completion(void);
/* *length: the buffer's size in, the value's length out; 0 in means a buffer of 1024 bytes. */
int emvkrnl_Tlv_GetVal(int tagId, int* length, unsigned char* buffer);
int emvkrnl_Tlv_StoreVal(int tagId, int length, const unsigned char* value);
int emvkrnl_Tlv_StoreValFromRecord(const unsigned char* record, int unused, int length);
int emvkrnl_V7_Tlv_StoreValue(uint32_t tag, int length, const unsigned char* value);
int emvkrnl_V7_Tlv_StoreTlv(int length, const unsigned char* data);
int emvkrnl_V7_Tlv_StoreTlvList(int length, const unsigned char* data);
int emvkrnl_V7_Tlv_GetTlv(uint32_t tag, int size, unsigned char* buffer);   /* = zt4emv_get_tlv */
int emvkrnl_V7_Tlv_GetValue(uint32_t tag, int size, unsigned char* buffer); /* = zt4emv_get_tlv_value */
int emvkrnl_V7_tran_control_add(const unsigned char* aid, int aidLength, uint8_t code, uint8_t mode, uint8_t flags,
                                uint8_t category);
void emvkrnl_V7_tran_control_clear(void); /* = zt4emv_clear_tran_controls */
void emvkrnl_Util_SetKernelLogPath(const char* folder, int length);
void emvkrnl_Util_SetKernelLogType(const char* extension, int length);
void emvkrnl_Util_SetDebugFlag(int preset);

/* Deprecated: they only log their call. */
int ORBICS_Chk_AFL(void);
int ORBICS_Chk_CDOL1Type(void);
int ORBICS_Chk_IAD(void);
int ORBICS_Chk_TagData(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_H */
