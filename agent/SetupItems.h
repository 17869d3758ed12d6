// The setup items: 97 settings of the banking application that the monitoring host reads and
// writes by name. Each lives at a fixed place of the NVRAM system areas, except three that come
// from the signed update-sources list (see UpdateSources.h). The value operations are members of
// CATMSoftwareInfoAPI (Get_SetupValue, Set_SetupValue, Set_SetupValue_array, in SetupItems.cpp).
//
// Values are narrow text in the ANSI code page, as the NVRAM holds them. A value that does not fit
// its place (too long, outside the 16 bits of a word, a malformed or overflowing amount, an array
// index beyond the item) is refused whole: nothing is stored, rather than a different value.
#pragma once

// How an item is kept.
enum SetupPlaceKind : int {
  kSetupWord,           // unsigned 16-bit little-endian word
  kSetupText,           // `width` bytes of text, ending at the first zero byte
  kSetupDwordArray,     // array elements: signed 32-bit little-endian words, 4 bytes apart
  kSetupFlagArray,      // array elements: one byte each, 0 or 1
  kSetupUpdateSources,  // not in NVRAM: the signed update-sources list
};

struct SetupItem {
  int id;             // 0..96, also the row's index
  int category;       // 0 "Host", 1 "Customer", 2 "System"
  int arrayLength;    // 0 scalar, 6 array
  const char* key;    // unique, the JSON key
  const char* type;   // "string" or "Array of String"
  const char* readOnly;     // "Y" or ""
  const char* uiType;       // "Input Field", "DropDown", "Toggle Switch", "Reverse Toggle Switch"
  int snapshotSlot;         // -1 or 0..5
  const char* lineages;     // "" every lineage, else the lineage letters that have the item
  int area;                 // NVRAM system area (0 for the update-sources items)
  int offset;               // byte offset in the area
  SetupPlaceKind kind;
  int width;                // bytes of the place (of the whole array for array items)
};

constexpr int kSetupItemCount = 97;
constexpr int kSetupCategoryCount = 3;
// The accessor's value buffer: Get_SetupValue's answer and the longest value Set_* take (less one).
constexpr int kSetupValueSize = 1024;

extern const SetupItem SetupItemTable[kSetupItemCount];

// The row of an id; nullptr outside 0..96.
const SetupItem* FindSetupItem(int id);
