// OLE Automation as the ticket-printer control uses it: BSTR, VARIANT, one-dimensional SAFEARRAYs,
// IDispatch with its DISPPARAMS and EXCEPINFO, and type libraries for registration.
//
// Layouts are the published ones: a BSTR points at its first character, with the length in bytes
// (without the terminator) in the 32-bit word before it and a zero OLECHAR after the last one; a
// VARIANT is the 16-bit type, three reserved words and an 8-aligned value area two pointers wide;
// a SAFEARRAY descriptor is followed by its bounds. OLECHAR is 4 bytes here (objbase.h).
//
// Conversions (VariantChangeType) cover what a dispatch call coerces its arguments to: VT_I2, VT_I4
// and VT_BSTR, from VT_EMPTY, the integer types, VT_BOOL and VT_BSTR; VT_R4 and VT_R8 to the integer
// types, rounded to the nearest integer with halves to the even one. A VT_BYREF source is read
// through its reference (a VT_VARIANT reference: the variant it points to).
//
// A type library is a module's resource: PLAT_TYPELIB_RESOURCE(1, description) in the module, which
// LoadTypeLib finds by the module's path; those libraries serve registration (RegisterTypeLib,
// UnRegisterTypeLib) and LoadRegTypeLib, and build no ITypeInfo. Type information with members is
// built from a description of the members (plat::CreateTypeLib at the end): a control serves its
// dispatch and event interfaces so, from its dispatch table.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "objbase.h"

typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
typedef double DATE;
typedef LONG DISPID;
typedef DISPID MEMBERID;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct IDispatch;
struct tagSAFEARRAY;

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    struct tagSAFEARRAY* parray;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    PVOID byref;
    // With VT_BYREF: the address of the value.
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    struct tagVARIANT* pvarVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    // The widest member, a record's data and its description: gives the value area its size.
    struct {
      PVOID pvRecord;
      PVOID pRecInfo;
    } brecVal;
  };
} VARIANT, VARIANTARG, *LPVARIANT, *LPVARIANTARG;

#define V_VT(v) ((v)->vt)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_ARRAY(v) ((v)->parray)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_UNKNOWN(v) ((v)->punkVal)

typedef struct tagSAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

typedef struct tagDISPPARAMS {
  VARIANTARG* rgvarg;  // the arguments in reverse order: rgvarg[cArgs - 1] is the first
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)

#define DISP_E_UNKNOWNINTERFACE ((HRESULT)0x80020001L)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003L)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004L)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005L)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006L)
#define DISP_E_NONAMEDARGS ((HRESULT)0x80020007L)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009L)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000AL)
#define DISP_E_BADINDEX ((HRESULT)0x8002000BL)
#define DISP_E_UNKNOWNLCID ((HRESULT)0x8002000CL)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000DL)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000EL)
#define DISP_E_PARAMNOTOPTIONAL ((HRESULT)0x8002000FL)

#define TYPE_E_REGISTRYACCESS ((HRESULT)0x8002801CL)
#define TYPE_E_LIBNOTREGISTERED ((HRESULT)0x8002801DL)
#define TYPE_E_ELEMENTNOTFOUND ((HRESULT)0x8002802BL)
#define TYPE_E_CANTLOADLIBRARY ((HRESULT)0x80029C4AL)

struct ITypeInfo;
struct ITypeComp;  // not built here

struct IDispatch : public IUnknown {
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) PURE;
  STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) PURE;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) PURE;
  STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                    VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;
};
typedef IDispatch* LPDISPATCH;
EXTERN_C PLAT_COM_EXPORT const IID IID_IDispatch;

// ---- BSTR ---------------------------------------------------------------------------------------

// NULL for a NULL source or when memory runs out.
STDAPI_(BSTR) SysAllocString(const OLECHAR* psz);
// ui characters from pch (embedded zeros kept); with pch NULL, ui zero characters.
STDAPI_(BSTR) SysAllocStringLen(const OLECHAR* pch, UINT ui);
STDAPI_(void) SysFreeString(BSTR bstr);
// Characters, from the length word; 0 for NULL.
STDAPI_(UINT) SysStringLen(BSTR bstr);
// Bytes, the length word itself; 0 for NULL.
STDAPI_(UINT) SysStringByteLen(BSTR bstr);

// ---- VARIANT ------------------------------------------------------------------------------------

STDAPI_(void) VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (a BSTR, an array, an interface reference) and leaves it VT_EMPTY.
// DISP_E_BADVARTYPE for a type it does not know (the variant is left as it was).
STDAPI VariantClear(VARIANTARG* pvarg);
// Clears the destination, then copies: a BSTR and an array are duplicated, an interface AddRef'd.
STDAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Converts into pvargDest (which may be pvarSrc) as described at the top. DISP_E_TYPEMISMATCH for
// a conversion that does not exist or a text that is not a number, DISP_E_OVERFLOW for a value out
// of the target's range; the destination is then unchanged. A VT_BOOL becomes "-1" or "0".
STDAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);

// ---- SAFEARRAY ----------------------------------------------------------------------------------
// Element types: VT_VARIANT, VT_BSTR, VT_I2, VT_I4, VT_BOOL, VT_UI1. One dimension.

// NULL for another element type, another number of dimensions, or no memory. The elements start
// zeroed (empty variants, NULL strings).
STDAPI_(SAFEARRAY*) SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
STDAPI_(SAFEARRAY*) SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the elements' strings, variants' contents and the array; DISP_E_ARRAYISLOCKED while locked.
STDAPI SafeArrayDestroy(SAFEARRAY* psa);
STDAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
STDAPI_(UINT) SafeArrayGetDim(SAFEARRAY* psa);
STDAPI_(UINT) SafeArrayGetElemsize(SAFEARRAY* psa);
STDAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// nDim counts from 1. DISP_E_BADINDEX for another dimension.
STDAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
STDAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
STDAPI SafeArrayLock(SAFEARRAY* psa);
STDAPI SafeArrayUnlock(SAFEARRAY* psa);
STDAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
STDAPI SafeArrayUnaccessData(SAFEARRAY* psa);
// Stores a copy (a BSTR for VT_BSTR, a VARIANT* for VT_VARIANT, else the value's address);
// DISP_E_BADINDEX outside the bounds.
STDAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// Gives a copy the caller owns.
STDAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);

// ---- type libraries -----------------------------------------------------------------------------

typedef enum tagSYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 } SYSKIND;

typedef enum tagTYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
  TKIND_MAX = 8
} TYPEKIND;

typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
} TLIBATTR, *LPTLIBATTR;

// ---- type information (published layouts) ----

typedef DWORD HREFTYPE;

#define MEMBERID_NIL DISPID_UNKNOWN

typedef struct tagTYPEDESC {
  union {
    struct tagTYPEDESC* lptdesc;
    struct tagARRAYDESC* lpadesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
} TYPEDESC;

typedef struct tagIDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
} IDLDESC;

typedef struct tagPARAMDESC {
  struct tagPARAMDESCEX* pparamdescex;
  USHORT wParamFlags;
} PARAMDESC;

#define PARAMFLAG_NONE 0x00
#define PARAMFLAG_FIN 0x01
#define PARAMFLAG_FOUT 0x02
#define PARAMFLAG_FRETVAL 0x08
#define PARAMFLAG_FOPT 0x10

typedef struct tagELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
} ELEMDESC;

typedef enum tagFUNCKIND {
  FUNC_VIRTUAL = 0,
  FUNC_PUREVIRTUAL = 1,
  FUNC_NONVIRTUAL = 2,
  FUNC_STATIC = 3,
  FUNC_DISPATCH = 4
} FUNCKIND;

typedef enum tagINVOKEKIND {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8
} INVOKEKIND;

typedef enum tagCALLCONV { CC_CDECL = 1, CC_STDCALL = 4 } CALLCONV;

typedef struct tagFUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  SHORT oVft;
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
} FUNCDESC;

typedef enum tagVARKIND { VAR_PERINSTANCE = 0, VAR_STATIC = 1, VAR_CONST = 2, VAR_DISPATCH = 3 } VARKIND;

#define VARFLAG_FREADONLY 0x1

typedef struct tagVARDESC {
  MEMBERID memid;
  LPOLESTR lpstrSchema;
  union {
    ULONG oInst;
    VARIANT* lpvarValue;
  };
  ELEMDESC elemdescVar;
  WORD wVarFlags;
  VARKIND varkind;
} VARDESC;

#define TYPEFLAG_FAPPOBJECT 0x01
#define TYPEFLAG_FCANCREATE 0x02
#define TYPEFLAG_FLICENSED 0x04
#define TYPEFLAG_FPREDECLID 0x08
#define TYPEFLAG_FHIDDEN 0x10
#define TYPEFLAG_FCONTROL 0x20
#define TYPEFLAG_FDUAL 0x40
#define TYPEFLAG_FNONEXTENSIBLE 0x80
#define TYPEFLAG_FOLEAUTOMATION 0x100
#define TYPEFLAG_FRESTRICTED 0x200
#define TYPEFLAG_FAGGREGATABLE 0x400
#define TYPEFLAG_FREPLACEABLE 0x800
#define TYPEFLAG_FDISPATCHABLE 0x1000

#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4

typedef struct tagTYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
} TYPEATTR;

struct ITypeLib;

// A type's description. What a host needs to list and bind members is answered: the attributes,
// functions (methods and properties with parameters) and variables (properties of a dispatch
// interface), names, ids of names (a member's, then its parameters' positions), documentation, the
// implemented types of a class and the containing library. GetTypeComp, Invoke, GetDllEntry,
// AddressOfMember, CreateInstance and GetMops answer E_NOTIMPL.
struct ITypeInfo : public IUnknown {
  STDMETHOD(GetTypeAttr)(TYPEATTR** ppTypeAttr) PURE;
  STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) PURE;
  STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** ppFuncDesc) PURE;
  STDMETHOD(GetVarDesc)(UINT index, VARDESC** ppVarDesc) PURE;
  STDMETHOD(GetNames)(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) PURE;
  STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* pRefType) PURE;
  STDMETHOD(GetImplTypeFlags)(UINT index, INT* pImplTypeFlags) PURE;
  STDMETHOD(GetIDsOfNames)(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) PURE;
  STDMETHOD(Invoke)(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                    EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;
  STDMETHOD(GetDocumentation)(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                              BSTR* pBstrHelpFile) PURE;
  STDMETHOD(GetDllEntry)(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                         WORD* pwOrdinal) PURE;
  STDMETHOD(GetRefTypeInfo)(HREFTYPE hRefType, ITypeInfo** ppTInfo) PURE;
  STDMETHOD(AddressOfMember)(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) PURE;
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) PURE;
  STDMETHOD(GetMops)(MEMBERID memid, BSTR* pBstrMops) PURE;
  STDMETHOD(GetContainingTypeLib)(ITypeLib** ppTLib, UINT* pIndex) PURE;
  STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* pTypeAttr) PURE;
  STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC* pFuncDesc) PURE;
  STDMETHOD_(void, ReleaseVarDesc)(VARDESC* pVarDesc) PURE;
};
typedef ITypeInfo* LPTYPEINFO;
EXTERN_C PLAT_COM_EXPORT const IID IID_ITypeInfo;

// Index -1 in GetDocumentation is the library itself. For a library loaded from a module's resource
// (LoadTypeLib, LoadRegTypeLib) GetTypeInfo and GetTypeInfoOfGuid answer E_NOTIMPL; one made by
// plat::CreateTypeLib serves them. GetTypeComp, IsName and FindName answer E_NOTIMPL.
struct ITypeLib : public IUnknown {
  STDMETHOD_(UINT, GetTypeInfoCount)() PURE;
  STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** ppTInfo) PURE;
  STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* pTKind) PURE;
  STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** ppTinfo) PURE;
  STDMETHOD(GetLibAttr)(TLIBATTR** ppTLibAttr) PURE;
  STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) PURE;
  STDMETHOD(GetDocumentation)(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                              BSTR* pBstrHelpFile) PURE;
  STDMETHOD(IsName)(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) PURE;
  STDMETHOD(FindName)(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                      USHORT* pcFound) PURE;
  STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* pTLibAttr) PURE;
};
typedef ITypeLib* LPTYPELIB;
EXTERN_C PLAT_COM_EXPORT const IID IID_ITypeLib;

// The type library resource 1 of the module szFile names (a path LoadLibraryW accepts).
// TYPE_E_CANTLOADLIBRARY when the module cannot be loaded or has no type library.
STDAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
// The library registered under HKEY_CLASSES_ROOT\TypeLib with the same major version and at least
// the minor one (the highest such), for lcid, its primary language or language neutral.
// TYPE_E_LIBNOTREGISTERED when there is none.
STDAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
// Writes TypeLib\{libid}\<major>.<minor> (hexadecimal) with the library's help string (or name),
// <lcid>\win32 = szFullPath, FLAGS and HELPDIR, and for each dispatch interface Interface\{iid}
// with its name, the automation proxy's class id and its TypeLib.
STDAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// Removes that version's entry for lcid and syskind; when no other language remains, the version,
// the interfaces registered with it, and keys left empty. TYPE_E_REGISTRYACCESS when that version
// is not registered.
STDAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

namespace plat {

struct TypeDescription {
  TYPEKIND kind;
  GUID guid;
  LPCOLESTR name;
  LPCOLESTR doc;    // help string, or NULL
  WORD typeFlags;   // TYPEFLAG_*
};

struct TypeLibDescription {
  GUID libid;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  LCID lcid;
  SYSKIND syskind;
  LPCOLESTR name;
  LPCOLESTR doc;  // help string, or NULL
  const TypeDescription* types;
  UINT count;
};

// Type information built from descriptions of the members (plat::CreateTypeLib).
struct ParamInfo {
  std::wstring name;
  VARTYPE vt;
};
struct MemberInfo {
  std::wstring name;
  MEMBERID id;
  bool variable;       // a property of a dispatch interface (a VARDESC); otherwise a function
  INVOKEKIND invkind;  // of a function
  VARTYPE vt;          // a function's result (VT_VOID for none), a variable's type
  bool readonly;       // of a variable
  std::vector<ParamInfo> params;
};
struct TypeInfoDescription {
  TYPEKIND kind;
  GUID guid;
  std::wstring name;
  std::wstring doc;
  WORD typeFlags;
  std::vector<MemberInfo> members;
  // Of a class: the library index of each type it implements, with its IMPLTYPEFLAG_*.
  std::vector<std::pair<UINT, INT>> implTypes;
};

// A type library of `types` (copied), with the id, version, locale, name and help string of
// `library` (whose own type list is not read); each type's ITypeInfo answers as described at
// ITypeInfo and hands out this library as its container. Reference count 1 for the caller.
PLAT_COM_EXPORT ITypeLib* CreateTypeLib(const TypeLibDescription& library,
                                        const std::vector<TypeInfoDescription>& types);

}  // namespace plat

// In a module: its type library resource n.
#define PLAT_TYPELIB_RESOURCE(n, description)                                                \
  extern "C" __attribute__((visibility("default"))) const plat::TypeLibDescription* const \
      plat_typelib_##n = &(description)
