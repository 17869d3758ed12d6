// Component categories: the standard manager's registration interface.
//
// The platform's manager (CoCreateInstance of CLSID_StdComponentCategoriesMgr) writes
//   HKEY_CLASSES_ROOT\Component Categories\{catid}   "<lcid in hexadecimal>" = description
//   HKEY_CLASSES_ROOT\CLSID\{clsid}\Implemented Categories\{catid}
// and unregistration removes them with the keys they leave empty. A description is read up to its
// terminator or the end of szDescription. Required categories are not supported (E_NOTIMPL).
#pragma once

#include "objbase.h"

typedef GUID CATID;
typedef const CATID& REFCATID;

typedef struct tagCATEGORYINFO {
  CATID catid;
  LCID lcid;
  OLECHAR szDescription[128];
} CATEGORYINFO, *LPCATEGORYINFO;

struct ICatRegister : public IUnknown {
  STDMETHOD(RegisterCategories)(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) PURE;
  STDMETHOD(UnRegisterCategories)(ULONG cCategories, CATID rgcatid[]) PURE;
  STDMETHOD(RegisterClassImplCategories)(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) PURE;
  STDMETHOD(UnRegisterClassImplCategories)(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) PURE;
  STDMETHOD(RegisterClassReqCategories)(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) PURE;
  STDMETHOD(UnRegisterClassReqCategories)(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) PURE;
};

EXTERN_C PLAT_COM_EXPORT const IID IID_ICatRegister;
EXTERN_C PLAT_COM_EXPORT const CLSID CLSID_StdComponentCategoriesMgr;
