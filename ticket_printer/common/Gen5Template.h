// GEN5 template commands for the EPIC printer: "^P|<id>|<number>|<field>|...|^" becomes one
// numbered field record per filled slot of an EPIC template (GS 'C', field number, text, CR) and
// a trailer that selects the template (GS 'O', template byte). Data that does not begin with '^'
// passes through unchanged.
#pragma once

#include <vector>

#include <windows.h>

#define EPIC_TEMPLATE_SLOTS 23
#define EPIC_TEMPLATE_SLOT_SIZE 256
#define EPIC_FIELD_TEXT_MAX 252  // a longer field text is cut to this
#define EPIC_FIELD_TITLE 15
#define EPIC_FIELD_VALIDATION 16

// Converts `size` bytes of raw data. TRUE: `converted` holds the bytes to send. FALSE (no data, a
// '^' command whose template id is unknown, or one with fewer tokens than its layout takes):
// `converted` is left as it was.
BOOL GetTemplateData(const char* data, int size, std::vector<BYTE>& converted);

// Writes the title record of template `id` into `slot` (EPIC_TEMPLATE_SLOT_SIZE bytes) and
// returns its length; an id without a title gives the record with no text (4 bytes).
int BuildTicketTitle(BYTE* slot, char id);
