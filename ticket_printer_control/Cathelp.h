// Component-category helpers over the standard categories manager. The control itself calls none
// of them; they serve installers that file the control under a category.
#pragma once

#include <comcat.h>

// Registers the category (locale 0x409) with the description's first 127 characters.
HRESULT RegisterComponentCategory(REFCATID catid, const wchar_t* description);
HRESULT AddClassToCategory(REFCLSID clsid, REFCATID catid);
HRESULT RemoveClassFromCategory(REFCLSID clsid, REFCATID catid);
