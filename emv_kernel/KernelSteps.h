// The handlers and helpers of the card dialogue: application selection, GET PROCESSING OPTIONS
// and record reading with the DOL builder, the offline data authentication marker, the
// processing restrictions and the CVM list, terminal risk management, terminal and card action
// analysis with GENERATE AC, and online processing, completion and issuer scripts.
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
// Marks the bytes of a field of `tag` that the plain log hides.
void _dol_mark_sensitive(uint32_t tag, uint8_t* hidden, int length);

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

// ---- terminal risk management, action analysis, GENERATE AC --------------------------------

int trm_checks();
int taa_denial();
int taa_online();
int taa_default();
int taa_result_decline();
int taa_result_online();
int taa_result_approve();
int card_action_analysis();

// Amounts in the minor unit; the percentages of random selection are taken as 0..99.
void _trm_floor_limit(int64_t amount);
void _trm_random_selection(int64_t amount);
// The transaction target percentage of random selection, 0..99.
int64_t _trm_target_percentage(int64_t amount, int64_t threshold, int64_t floorLimit, int64_t target,
                               int64_t maximum);
void _trm_velocity();

void _bytes_or(uint8_t* out, const uint8_t* a, const uint8_t* b, int length);
void _bytes_and(uint8_t* out, const uint8_t* a, const uint8_t* b, int length);
int _bytes_any(const uint8_t* bytes, int length);
inline uint32_t _identity(uint32_t value) { return value; }

// GENERATE AC with the CDOL related data of `cdol` (which: 1 first, 2 second); the cryptogram
// type (CID & 0xC0) and the CID come back. 0, or 2 with the error set.
int _generate_ac(uint8_t p1, uint8_t* type, uint8_t* cid, const TlvNode* cdol, int which);
int _generate_ac_first(uint8_t p1, uint8_t* type, uint8_t* cid);
int _generate_ac_second(uint8_t p1, uint8_t* type, uint8_t* cid);
int _genac_format1();
int _genac_format2();
// Bytes written, 0 on error. With `hidden` the bytes of sensitive values are marked as by
// _dol_build.
int _cdol_build(uint8_t* out, int size, const uint8_t* cdol, int cdolLength, uint8_t* hidden = nullptr);
// 1 when the issuer application data of the first (1) or second (2) GENERATE AC is valid.
int _iad_valid(int which);

// ---- online processing, completion, issuer scripts -----------------------------------------

int online_processing();
int completion_decision();
int completion_decline();
int completion_approval();

// The device's limit on the issuer script data of one transaction.
constexpr int SCRIPT_MAX_TOTAL = 256;
// The longest script command sent.
constexpr int SCRIPT_MAX_COMMAND = 260;

void _scripts_run(uint32_t templateTag, TlvNode* tvr, TlvNode* tsi);
void _script_run_one(TlvParser* parser, const TlvNode* script, int position, TlvNode* tvr, TlvNode* tsi);

// The handlers of every step, as the runner's table starts out.
StepHandlers _kernel_step_handlers();
