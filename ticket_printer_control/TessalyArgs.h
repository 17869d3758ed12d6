// The control's argument parsing: each method's texts to the XFS command data. No session, no
// trace: the control reports what these refuse.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tessaly {

// Longest ANSI forms the methods take (characters, without the terminator).
constexpr size_t kMaxName = 1023;         // actions, form and media names, field names
constexpr size_t kMaxQueryName = 255;     // names of the query methods
constexpr size_t kMaxFieldValues = 8191;  // FieldValues, RawData
constexpr size_t kMaxTracedRawData = 4096;

// The ANSI form of `text` (NULL: empty). False when it is longer than `limit`: such a text is
// refused, never cut.
bool ToAnsi(LPCWSTR text, size_t limit, std::string& out);

// 0 to 15 for '0'-'9', 'A'-'F', 'a'-'f', else -1.
int HexDigitValue(char c);

// The FieldValues text to the lpszFields list (name=value or name[index]=value texts, each ended by
// a null, the list by an empty text). 0, or -1 for an empty or malformed text (no list then).
int ParseFieldValues(const std::string& text, std::vector<char>& out);

// The media-control word of the Actions text; false for a name that is not one of the actions.
bool ParseControlMedia(const std::string& actions, DWORD& word);

// Hex pairs to bytes; false for an odd length or a character that is not a hex digit.
bool ParseRawData(const std::string& text, std::vector<BYTE>& out);

// The values of PrintForm's and DispensePaper's names; false for a name the method does not take.
bool PrintAlignment(const std::wstring& name, WORD& value);
bool PrintResolution(const std::wstring& name, WORD& value);
bool PrintPaperSource(const std::wstring& name, WORD& value);
bool DispensePaperSource(const std::wstring& name, WORD& value);

}  // namespace tessaly
