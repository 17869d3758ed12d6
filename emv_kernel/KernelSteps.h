// The handlers and helpers of the card dialogue up to cardholder verification: application
// selection, GET PROCESSING OPTIONS and record reading with the DOL builder, the offline data
// authentication marker, the processing restrictions and the CVM list.
#pragma once

#include <cstdint>

#include "KernelApps.h"
#include "StepRunner.h"

class BlockPool;
class TlvParser;

// ---- selection -----------------------------------------------------------------------------

int select_start();
int select_pse();
int select_pse_records();
int select_list_of_aids();
int candidates_finalise();
int final_selection();
int select_final_df();

// A card that keeps answering next occurrences cannot hold the kernel: at most this many
// SELECT next-occurrence commands per supported AID.
constexpr int SELECT_MAX_NEXT_OCCURRENCES = 32;

// 0 go on, 2 stop (error set), 17 nothing usable from this AID.
int _sel_check_select_response(ZT4EMV_SUPPORT_APP_t* app);
ZT4EMV_SUPPORT_APP_t* _sel_match_supported(const uint8_t* name, int length);
// 1, or 0 when memory ran out.
int _sel_add_candidate(ZT4EMV_SUPPORT_APP_t* app, uint8_t codeTableIndex, TlvNode* dfNameNode, const uint8_t* name,
                       int length);
int _sel_candidate_from_fci(ZT4EMV_MATCHED_APP_t* candidate);
void _sel_insert_by_priority(ZT4EMV_MATCHED_APP_t* candidate);
int _sel_candidate_exists(const uint8_t* name, int length);
int _sel_aid_tried(const ZT4EMV_SUPPORT_APP_t* app);
// From the first sibling (1) or the first child (0) of the parser's current node; 1, or 0 when
// memory ran out. The cursor is restored.
int _sel_copy_icc_tlvs(int fromSibling, TlvParser* parser, EmvkList* list, BlockPool* pool);
void _sel_remove_candidate(const uint8_t* name, int length);
// 0 selected; 2 choose another application; 1 failed. An index outside 1..255 selects nothing.
int _sel_select_by_index(int index, int remove);
int _sel_select_by_aid(const uint8_t* name, int length, int remove);

// ---- GET PROCESSING OPTIONS, records, DOL --------------------------------------------------

int gpo_request();
int read_records();
int _gpo_format1();
int _gpo_format2();
int _afl_check(const uint8_t* afl, int length);
int _read_afl_entry(const uint8_t* entry);
int _len_in_range(uint32_t tag, int length, int minimum, int maximum);
// Bytes consumed, or a negative code (tag and length then 0).
int _dol_next(const uint8_t* dol, int left, uint32_t* tag, int* length);
void _dol_fill(uint8_t* field, int fieldLength, const uint8_t* value, int valueLength, uint32_t tag);
// Bytes written, or -1. With `hidden` (one byte per output byte) the bytes of sensitive values
// are marked 1, so that the channel's dump of a command carrying them can hide them.
int _dol_build(uint8_t* out, int size, const uint8_t* dol, int dolLength, int terminalOnly,
               uint8_t* hidden = nullptr);

// The first GENERATE AC's CDOL1 of ORBICS cards.
extern const uint8_t OrbicsCdol1[21];

// ---- data authentication, restrictions, cardholder verification ----------------------------

int oda_not_performed();
int restrict_version();
int restrict_usage_control();
int restrict_dates();
int cvm_list();

// 1 when the three BCD bytes YYMMDD are a real date of 1950..2049.
int _date_valid(const uint8_t* date);
// yyyymmdd; 0 when a nibble is not a decimal digit.
uint32_t _date_to_num(const uint8_t* date);
int _cvm_condition_met(uint8_t condition);
int _cvm_method_supported(uint8_t method);
int _cvm_method_known(uint8_t method);

// The handlers of every step built so far, as the runner's table starts out.
StepHandlers _kernel_step_handlers();
