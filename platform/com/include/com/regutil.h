// Registry steps shared by the registration code of this layer and of the control shims.
#pragma once

#include <string>

#include <objbase.h>

namespace plat {

// "{XXXXXXXX-...}" as StringFromGUID2 writes it.
PLAT_COM_EXPORT std::wstring GuidText(REFGUID guid);

// Creates root\subkey (with its path) and sets the REG_SZ value (NULL name: the default value).
// A NULL text creates the key only. Returns the Windows error number.
PLAT_COM_EXPORT LONG RegWriteText(HKEY root, const std::wstring& subkey, LPCWSTR name, LPCWSTR text);
// The REG_SZ value; false when the key or value is missing or not text.
PLAT_COM_EXPORT bool RegReadText(HKEY root, const std::wstring& subkey, LPCWSTR name, std::wstring* text);
// Deletes root\subkey with everything below it, then each key above it (below root) that holds
// nothing any more. A missing key counts as deleted. Returns the Windows error number.
PLAT_COM_EXPORT LONG RegDeleteTreeAndEmptyParents(HKEY root, const std::wstring& subkey);

}  // namespace plat
