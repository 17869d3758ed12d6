// COM's base as the ticket-printer control and its hosts use it: GUIDs and their text form, IUnknown,
// class factories, the published HRESULTs, and class creation through the registry.
//
// Interfaces are C++ abstract classes whose virtual functions are declared in the published method
// order and nothing else (no virtual destructor), so an object's vtable is the published one.
// OLECHAR is WCHAR, which is wchar_t here (4 bytes); layouts holding OLECHAR grow accordingly.
//
// CoCreateInstance finds an in-process server as Windows does: the key
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 names the library, which LoadLibraryW loads (its
// stand-in lib<X>.so), and its DllGetClassObject gives the class factory. Loaded servers stay
// loaded until CoFreeUnusedLibraries finds that their DllCanUnloadNow allows it.
#pragma once

#include <cstring>

#include <windows.h>

#define PLAT_COM_EXPORT __attribute__((visibility("default")))

#define EXTERN_C extern "C"
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
// Exported with default visibility, so a server's DllGetClassObject and friends are found by name.
#define STDAPI EXTERN_C PLAT_COM_EXPORT HRESULT
#define STDAPI_(type) EXTERN_C PLAT_COM_EXPORT type
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
#define STDMETHOD(method) virtual HRESULT method
#define STDMETHOD_(type, method) virtual type method
#define PURE = 0

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
#define OLESTR(str) L##str

typedef DWORD LCID;
typedef LONG SCODE;

#define LOCALE_NEUTRAL 0x0000
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800

// ---- HRESULTs ---------------------------------------------------------------------------------

#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_DISPATCH 2
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_CONTROL 10
#define MAKE_HRESULT(sev, fac, code) \
  ((HRESULT)(((unsigned long)(sev) << 31) | ((unsigned long)(fac) << 16) | ((unsigned long)(code))))
#define MAKE_SCODE(sev, fac, code) ((SCODE)MAKE_HRESULT(sev, fac, code))
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
#define HRESULT_SEVERITY(hr) (((hr) >> 31) & 0x1)
#define HRESULT_FROM_WIN32(x) \
  ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))

#define NOERROR 0
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_READREGDB ((HRESULT)0x80040150L)
#define REGDB_E_WRITEREGDB ((HRESULT)0x80040151L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#define CO_E_IIDSTRING ((HRESULT)0x800401F4L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)

// ---- GUIDs --------------------------------------------------------------------------------------

typedef struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

EXTERN_C PLAT_COM_EXPORT const GUID GUID_NULL;
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL
EXTERN_C PLAT_COM_EXPORT const IID IID_IUnknown;
EXTERN_C PLAT_COM_EXPORT const IID IID_IClassFactory;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: 38 characters and the terminator. Returns
// 39, or 0 when cchMax is smaller.
EXTERN_C PLAT_COM_EXPORT int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// A braced GUID (hexadecimal digits of either case), or else a ProgID registered under
// HKEY_CLASSES_ROOT; NULL gives CLSID_NULL. CO_E_CLASSSTRING when it is neither.
STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// A braced GUID only; CO_E_IIDSTRING otherwise.
STDAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// HKEY_CLASSES_ROOT\<ProgID>\CLSID; CO_E_CLASSSTRING when it is not registered.
STDAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);

// ---- interfaces ---------------------------------------------------------------------------------

struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
  STDMETHOD(LockServer)(BOOL fLock) PURE;
};
typedef IClassFactory* LPCLASSFACTORY;

// ---- class creation -----------------------------------------------------------------------------

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)

// Only in-process servers exist: REGDB_E_CLASSNOTREG when the class has no InprocServer32 (or
// CLSCTX_INPROC_SERVER is not asked for), CO_E_DLLNOTFOUND when its library cannot be loaded,
// CO_E_ERRORINDLL when that library has no DllGetClassObject. The platform's own component
// categories manager (CLSID_StdComponentCategoriesMgr, comcat.h) needs no registration.
STDAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
// Unloads the servers CoGetClassObject loaded whose DllCanUnloadNow answers S_OK.
STDAPI_(void) CoFreeUnusedLibraries();

STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb);
STDAPI_(void) CoTaskMemFree(LPVOID pv);

// Entry points of an in-process server (defined by the server).
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow();

namespace plat {
// The exception code Windows reports for a C++ exception; here every exception caught at a COM
// boundary is one.
constexpr DWORD kCppExceptionCode = 0xE06D7363;
}  // namespace plat
