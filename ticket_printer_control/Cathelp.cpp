#include "Cathelp.h"

#include <cwchar>

namespace {

HRESULT Manager(ICatRegister** reg) {
  *reg = nullptr;
  return CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                          reinterpret_cast<void**>(reg));
}

}  // namespace

HRESULT RegisterComponentCategory(REFCATID catid, const wchar_t* description) {
  ICatRegister* reg = nullptr;
  HRESULT hr = Manager(&reg);
  if (FAILED(hr)) return hr;
  CATEGORYINFO info;
  memset(&info, 0, sizeof info);
  info.catid = catid;
  info.lcid = 0x409;
  const size_t n = description ? wcsnlen(description, 127) : 0;
  if (n) wmemcpy(info.szDescription, description, n);
  info.szDescription[n] = 0;
  hr = reg->RegisterCategories(1, &info);
  reg->Release();
  return hr;
}

HRESULT AddClassToCategory(REFCLSID clsid, REFCATID catid) {
  ICatRegister* reg = nullptr;
  HRESULT hr = Manager(&reg);
  if (FAILED(hr)) return hr;
  CATID ids[1] = {catid};
  hr = reg->RegisterClassImplCategories(clsid, 1, ids);
  reg->Release();
  return hr;
}

HRESULT RemoveClassFromCategory(REFCLSID clsid, REFCATID catid) {
  ICatRegister* reg = nullptr;
  HRESULT hr = Manager(&reg);
  if (FAILED(hr)) return hr;
  CATID ids[1] = {catid};
  hr = reg->UnRegisterClassImplCategories(clsid, 1, ids);
  reg->Release();
  return hr;
}
