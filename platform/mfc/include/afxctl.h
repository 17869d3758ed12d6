// The framework's control support, as small as an in-process control needs: the module
// (COleControlModule), class factories (COleObjectFactory), the control (COleControl) whose
// methods, read-only properties and events come from one table of dispatch ids, property pages
// (COlePropertyPage) and self-registration. Nothing here ever shows a window or a modal box.
//
// Target platform_mfc_ole (static), linked into the server's own library. Each server library has
// its own copy and so its own module state: its application object, factories and counts.
//
// Module life: the server's exports begin with AFX_MANAGE_STATE(AfxGetStaticModuleState()). The
// first such entry runs the application's InitInstance (when it fails, ExitInstance at once, and
// the module serves no class); ExitInstance runs when the library is unloaded or the process ends,
// before the application object is destroyed.
//
// The dispatch table (BEGIN_DISPATCH_MAP ... END_DISPATCH_MAP) lists methods, read-only properties
// (plain or with parameters) and the events of the event interface. Parameter types are VTS_
// strings checked at compile time against the member function: VTS_I2 short, VTS_I4 long or int,
// VTS_BOOL BOOL, VTS_BSTR LPCTSTR (a NULL string arrives as NULL). Results: VT_I2 short, VT_I4 long
// or int, VT_BOOL BOOL, VT_BSTR a BSTR the caller then owns, VT_VARIANT a VARIANT it owns, VT_EMPTY
// void. IDispatch::Invoke takes the arguments in the published order (rgvarg[cArgs - 1] first),
// converts each with VariantChangeType and answers:
//   DISP_E_MEMBERNOTFOUND  no method or property with that id (events are not members), or a
//                          method asked to be put
//   DISP_E_NONAMEDARGS     named arguments except on a put
//   DISP_E_PARAMNOTFOUND   a put without the one named argument DISPID_PROPERTYPUT
//   DISP_E_BADPARAMCOUNT   another number of arguments (a put counts the value too)
//   DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW  an argument that does not convert; *puArgErr is its
//                          index in rgvarg
//   DISP_E_EXCEPTION       a put on a property (all are read-only; EXCEPINFO scode
//                          CTL_E_SETNOTSUPPORTED), or a member that threw (scode E_UNEXPECTED)
// GetIDsOfNames finds members by name ignoring case (parameter names are not looked up there).
// Type information: when the module has a type library resource (PLAT_TYPELIB_RESOURCE) listing the
// primary dispatch interface, GetTypeInfoCount answers 1 and GetTypeInfo(0) that interface's
// ITypeInfo, built from the dispatch table: properties without parameters as read-only variables,
// methods as functions, properties with parameters as property-get functions, with the parameters'
// names and types. Its library (GetContainingTypeLib) holds the resource's types in their order:
// the event interface with the events as functions, and the class with the primary interface
// (default) and the event interface (default, source) as its implemented types. Without such a
// resource the count is 0.
// Interfaces of a control: IUnknown, IDispatch and the primary dispatch interface,
// IConnectionPointContainer with one point for the event interface, ISpecifyPropertyPages, IPersist.
#pragma once

#include <afxwin.h>
#include <olectl.h>

#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

class CCmdTarget;
class COleControl;
class COleObjectFactory;

// ---- module -------------------------------------------------------------------------------------

struct AFX_MODULE_STATE;
// This library's module state.
AFX_MODULE_STATE* AfxGetStaticModuleState();

// Runs the module's InitInstance on the first entry (see the top).
class AFX_MAINTAIN_STATE2 {
 public:
  explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* pModuleState);
};
#define AFX_MANAGE_STATE(p) AFX_MAINTAIN_STATE2 _ctlState(p);

// This library's module handle, as LoadLibraryW returned it (NULL inside the program itself).
HINSTANCE AfxGetInstanceHandle();

// Live objects and server locks; the module may be unloaded when both are 0.
void AfxOleLockApp();
void AfxOleUnlockApp();
BOOL AfxOleCanExitApp();

// For the module's DllGetClassObject and DllCanUnloadNow: the factory of the class
// (CLASS_E_CLASSNOTAVAILABLE when the module has none, or its InitInstance failed), and S_OK or
// S_FALSE by the counts above.
HRESULT AfxDllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
HRESULT AfxDllCanUnloadNow();

// The module's string table. Characters copied (the buffer holds at most nMaxBuf - 1 and a
// terminator), 0 for a string the module does not have.
int AfxLoadString(UINT nIDS, LPTSTR lpszBuf, UINT nMaxBuf = 256);
namespace plat {
// Stands in for an entry of the module's string table, which a resource file would give.
void SetResourceString(UINT nID, LPCWSTR lpszText);
}  // namespace plat

class COleControlModule : public CWinApp {
 public:
  BOOL InitInstance() override;
  int ExitInstance() override;
};

// ---- objects and factories ----------------------------------------------------------------------

// A COM object: one reference count for all its interfaces; alive objects count for the module.
class CCmdTarget {
 public:
  CCmdTarget();
  virtual ~CCmdTarget();
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;

  DWORD ExternalAddRef();
  // The last release calls OnFinalRelease.
  DWORD ExternalRelease();
  HRESULT ExternalQueryInterface(REFIID iid, LPVOID* ppvObj);
  // Deletes the object.
  virtual void OnFinalRelease();
  virtual HRESULT GetClassID(LPCLSID pclsid);

 protected:
  // The object's interface for iid (not AddRef'd), or NULL.
  virtual LPUNKNOWN GetInterface(REFIID iid);

 private:
  std::atomic<LONG> m_dwRef;
};

struct CRuntimeClass {
  LPCSTR m_lpszClassName;
  CCmdTarget* (*m_pfnCreateObject)();
  // A new object, or NULL when memory runs out.
  CCmdTarget* CreateObject() const;
};

#define DECLARE_DYNCREATE(class_name)            \
 public:                                         \
  static const CRuntimeClass class##class_name; \
  static CCmdTarget* CreateObject();
#define IMPLEMENT_DYNCREATE(class_name, base_class_name)             \
  CCmdTarget* class_name::CreateObject() { return new class_name; } \
  const CRuntimeClass class_name::class##class_name = {#class_name, &class_name::CreateObject};
#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

// A class factory of the module; static objects, listed in the order they are built.
class COleObjectFactory : public IClassFactory {
 public:
  COleObjectFactory(REFCLSID clsid, const CRuntimeClass* pRuntimeClass, BOOL bMultiInstance, LPCTSTR lpszProgID);
  virtual ~COleObjectFactory();
  COleObjectFactory(const COleObjectFactory&) = delete;
  COleObjectFactory& operator=(const COleObjectFactory&) = delete;

  REFCLSID GetClassID() const { return m_clsid; }
  // Writes (TRUE) or removes (FALSE) the class's registration. This base registers nothing: FALSE.
  virtual BOOL UpdateRegistry(BOOL bRegister);
  // UpdateRegistry of every factory of the module in order; FALSE at the first that fails.
  static BOOL UpdateRegistryAll(BOOL bRegister = TRUE);

  // Static: references are not counted; LockServer counts as a module lock.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // CLASS_E_NOAGGREGATION with an outer object, E_OUTOFMEMORY when the object cannot be made.
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
  STDMETHOD(LockServer)(BOOL fLock) override;

  CLSID m_clsid;
  const CRuntimeClass* m_pRuntimeClass;
  BOOL m_bMultiInstance;
  LPCTSTR m_lpszProgID;

 protected:
  virtual CCmdTarget* OnCreateObject();

 private:
  friend HRESULT AfxDllGetClassObject(REFCLSID, REFIID, LPVOID*);
  COleObjectFactory* m_pNextFactory;
};
typedef COleObjectFactory COleObjectFactoryEx;

// A nested factory class_name##Factory (its UpdateRegistry to be written), its object `factory`,
// the class id `guid` and GetClassID.
#define DECLARE_OLECREATE_EX(class_name)                                                                  \
 public:                                                                                                  \
  class class_name##Factory : public COleObjectFactoryEx {                                                \
   public:                                                                                                \
    class_name##Factory(REFCLSID clsid, const CRuntimeClass* pRuntimeClass, BOOL bMultiInstance,          \
                        LPCTSTR lpszProgID)                                                               \
        : COleObjectFactoryEx(clsid, pRuntimeClass, bMultiInstance, lpszProgID) {}                        \
    BOOL UpdateRegistry(BOOL bRegister) override;                                                         \
  };                                                                                                      \
  static class_name##Factory factory;                                                                     \
  static const GUID guid;                                                                                 \
  HRESULT GetClassID(LPCLSID pclsid) override;
#define IMPLEMENT_OLECREATE_EX(class_name, external_name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)        \
  const GUID class_name::guid = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};                             \
  class_name::class_name##Factory class_name::factory(class_name::guid, RUNTIME_CLASS(class_name), FALSE, \
                                                      L"" external_name);                                  \
  HRESULT class_name::GetClassID(LPCLSID pclsid) {                                                        \
    if (!pclsid) return E_POINTER;                                                                       \
    *pclsid = guid;                                                                                       \
    return S_OK;                                                                                          \
  }

// ---- registration -------------------------------------------------------------------------------

enum { afxRegDefault = 0x0000, afxRegApartmentThreading = 0x0002 };

// Writes under HKEY_CLASSES_ROOT (type name: string idTypeName; path: the module's file name):
//   CLSID\{clsid}                  = type name
//     ProgID                       = pszProgID (when given)
//     InprocServer32               = path; ThreadingModel = "Apartment" with afxRegApartmentThreading
//     ToolboxBitmap32              = "<path>, <idBitmap>"
//     MiscStatus = "0", MiscStatus\1 = dwMiscStatus in decimal
//     Control                      (a key without values)
//     TypeLib                      = {tlid}
//     Version                      = "<wVerMajor>.<wVerMinor>"
//   <pszProgID> = type name, <pszProgID>\CLSID = {clsid}
// FALSE when the string or the module's file name is missing or a write fails (what was written
// stays).
BOOL AfxOleRegisterControlClass(HINSTANCE hInstance, REFCLSID clsid, LPCTSTR pszProgID, UINT idTypeName,
                                UINT idBitmap, int nRegFlags, DWORD dwMiscStatus, REFGUID tlid, WORD wVerMajor,
                                WORD wVerMinor);
// CLSID\{clsid} = type name, InprocServer32 = path (ThreadingModel as above).
BOOL AfxOleRegisterPropertyPageClass(HINSTANCE hInstance, REFCLSID clsid, UINT idTypeName, int nRegFlags = 0);
// Removes CLSID\{clsid} and the ProgID's key (when given), and keys that leaves empty.
BOOL AfxOleUnregisterClass(REFCLSID clsid, LPCTSTR pszProgID);
// RegisterTypeLib of the module's type library (pszFileName: another file in the module's folder),
// whose id must be tlid; HELPDIR is pszHelpDir or the module's folder.
BOOL AfxOleRegisterTypeLib(HINSTANCE hInstance, REFGUID tlid, LPCTSTR pszFileName = NULL, LPCTSTR pszHelpDir = NULL);
BOOL AfxOleUnregisterTypeLib(REFGUID tlid, WORD wVerMajor, WORD wVerMinor, LCID lcid = 0);

// ---- dispatch table -----------------------------------------------------------------------------

#define VTS_NONE ""
#define VTS_I2 "\x02"
#define VTS_I4 "\x03"
#define VTS_BSTR "\x08"
#define VTS_BOOL "\x0B"
#define EVENT_PARAM(vtsParams) reinterpret_cast<const BYTE*>(vtsParams)

enum AFX_DISPKIND { afxDispMethod = 1, afxDispProperty = 2, afxDispEvent = 3 };

// Calls the member with the arguments converted to the row's types, in declared order.
typedef HRESULT (*AFX_DISPCALL)(COleControl* pControl, VARIANT* pArgs, VARIANT* pResult);

struct AFX_DISPMAP_ENTRY {
  LPCWSTR lpszName;  // NULL ends the table
  DISPID lDispID;
  AFX_DISPKIND kind;
  VARTYPE vt;               // a method's result, a property's type; VT_EMPTY for an event
  const char* lpszParams;   // VTS_ string of the parameters
  AFX_DISPCALL pfn;         // NULL for an event
  LPCWSTR lpszParamNames;   // the parameters' names separated by ","; "" when not given
};

namespace afx {

template <class T>
struct ArgOf;  // parameter types the table supports
template <>
struct ArgOf<short> {
  static constexpr bool Accepts(unsigned vt) { return vt == VT_I2; }
  static short Get(const VARIANT& v) { return v.iVal; }
};
template <>
struct ArgOf<long> {
  static constexpr bool Accepts(unsigned vt) { return vt == VT_I4; }
  static long Get(const VARIANT& v) { return v.lVal; }
};
template <>
struct ArgOf<int> {  // LONG or BOOL
  static constexpr bool Accepts(unsigned vt) { return vt == VT_I4 || vt == VT_BOOL; }
  static int Get(const VARIANT& v) { return v.vt == VT_BOOL ? (v.boolVal ? TRUE : FALSE) : v.lVal; }
};
template <>
struct ArgOf<const wchar_t*> {
  static constexpr bool Accepts(unsigned vt) { return vt == VT_BSTR; }
  static const wchar_t* Get(const VARIANT& v) { return v.bstrVal; }
};

template <class R>
struct ResultOf {
  static constexpr bool Accepts(unsigned) { return false; }
};
template <>
struct ResultOf<void> {
  static constexpr bool Accepts(unsigned vt) { return vt == VT_EMPTY; }
};
template <>
struct ResultOf<short> {
  static constexpr bool Accepts(unsigned vt) { return vt == VT_I2; }
  static void Put(short r, VARTYPE, VARIANT* v) { v->vt = VT_I2, v->iVal = r; }
};
template <>
struct ResultOf<long> {
  static constexpr bool Accepts(unsigned vt) { return vt == VT_I4; }
  static void Put(long r, VARTYPE, VARIANT* v) { v->vt = VT_I4, v->lVal = LONG(r); }
};
template <>
struct ResultOf<int> {
  static constexpr bool Accepts(unsigned vt) { return vt == VT_I4 || vt == VT_BOOL; }
  static void Put(int r, VARTYPE vt, VARIANT* v) {
    if (vt == VT_BOOL)
      v->vt = VT_BOOL, v->boolVal = r ? VARIANT_TRUE : VARIANT_FALSE;
    else
      v->vt = VT_I4, v->lVal = r;
  }
};
template <>
struct ResultOf<BSTR> {
  static constexpr bool Accepts(unsigned vt) { return vt == VT_BSTR; }
  static void Put(BSTR r, VARTYPE, VARIANT* v) { v->vt = VT_BSTR, v->bstrVal = r; }
};
template <>
struct ResultOf<VARIANT> {
  static constexpr bool Accepts(unsigned vt) { return vt == VT_VARIANT; }
  static void Put(const VARIANT& r, VARTYPE, VARIANT* v) { *v = r; }
};

template <class... A>
struct ParamList;
template <>
struct ParamList<> {
  static constexpr bool Match(const char* vts) { return *vts == 0; }
};
template <class A0, class... A>
struct ParamList<A0, A...> {
  static constexpr bool Match(const char* vts) {
    return *vts != 0 && ArgOf<A0>::Accepts(static_cast<unsigned char>(*vts)) && ParamList<A...>::Match(vts + 1);
  }
};

template <class M>
struct Member;
template <class C, class R, class... A>
struct Member<R (C::*)(A...)> {
  using Result = R;
  using Params = ParamList<A...>;
  template <auto PMF, class T, size_t... I>
  static R Call(T* obj, VARIANT* args, std::index_sequence<I...>) {
    return (obj->*PMF)(ArgOf<A>::Get(args[I])...);
  }
  static constexpr size_t kCount = sizeof...(A);
};
template <class C, class R, class... A>
struct Member<R (C::*)(A...) const> : Member<R (C::*)(A...)> {};

template <class M>
constexpr bool ParamsMatch(const char* vts) {
  return Member<M>::Params::Match(vts);
}

template <class C, auto PMF, VARTYPE vtResult>
struct Thunk {
  using M = Member<decltype(PMF)>;
  using R = typename M::Result;
  static HRESULT Call(COleControl* control, VARIANT* args, VARIANT* result) {
    C* obj = static_cast<C*>(control);
    auto seq = std::make_index_sequence<M::kCount>{};
    if constexpr (std::is_void_v<R>) {
      M::template Call<PMF>(obj, args, seq);
      result->vt = VT_EMPTY;
    } else {
      ResultOf<R>::Put(M::template Call<PMF>(obj, args, seq), vtResult, result);
    }
    return S_OK;
  }
};

// Parameter names: none given, or one (non-empty) for each VTS_ type.
constexpr bool NamesMatch(const char* vts, const wchar_t* names) {
  if (*names == 0) return true;
  size_t count = 1;
  bool empty = true;
  for (const wchar_t* p = names; *p; ++p) {
    if (*p == L',') {
      if (empty) return false;
      ++count;
      empty = true;
    } else {
      empty = false;
    }
  }
  size_t types = 0;
  while (vts[types]) ++types;
  return !empty && count == types;
}

template <class C, auto PMF, VARTYPE vtResult, bool kParamsMatch, bool kNamesMatch>
constexpr AFX_DISPMAP_ENTRY DispEntry(LPCWSTR name, DISPID dispid, AFX_DISPKIND kind, const char* vts,
                                      LPCWSTR names) {
  static_assert(kParamsMatch, "the VTS_ parameter types differ from the member function's");
  static_assert(kNamesMatch, "give one name for each parameter, or none");
  static_assert(ResultOf<typename Member<decltype(PMF)>::Result>::Accepts(vtResult),
                "the VT_ type differs from the member function's result");
  return AFX_DISPMAP_ENTRY{name, dispid, kind, vtResult, vts, &Thunk<C, PMF, vtResult>::Call, names};
}

template <bool kNamesMatch>
constexpr AFX_DISPMAP_ENTRY EventEntry(LPCWSTR name, DISPID dispid, const char* vts, LPCWSTR names) {
  static_assert(kNamesMatch, "give one name for each parameter, or none");
  return AFX_DISPMAP_ENTRY{name, dispid, afxDispEvent, VT_EMPTY, vts, nullptr, names};
}

// An event argument for the declared type; false for a value that does not fit it.
template <class T>
bool EventArg(unsigned vt, T value, VARIANT& out) {
  if constexpr (std::is_integral_v<T>) {
    if (vt == VT_I2) return out.vt = VT_I2, out.iVal = SHORT(value), true;
    if (vt == VT_I4) return out.vt = VT_I4, out.lVal = LONG(value), true;
    if (vt == VT_BOOL) return out.vt = VT_BOOL, out.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE, true;
    return false;
  } else {
    static_assert(std::is_convertible_v<T, const wchar_t*>, "event arguments are integers or wide texts");
    if (vt != VT_BSTR) return false;
    const wchar_t* s = value;
    out.bstrVal = s ? SysAllocString(s) : nullptr;
    out.vt = VT_BSTR;
    return !s || out.bstrVal;
  }
}

struct ControlInterfaces;

}  // namespace afx

#define DECLARE_DISPATCH_MAP()                         \
 private:                                              \
  static const AFX_DISPMAP_ENTRY _dispatchEntries[];  \
                                                       \
 protected:                                            \
  const AFX_DISPMAP_ENTRY* GetDispatchMap() const override;
#define BEGIN_DISPATCH_MAP(theClass, baseClass)                                                  \
  const AFX_DISPMAP_ENTRY* theClass::GetDispatchMap() const { return theClass::_dispatchEntries; } \
  const AFX_DISPMAP_ENTRY theClass::_dispatchEntries[] = {
#define END_DISPATCH_MAP() \
  AFX_DISPMAP_ENTRY{nullptr, 0, afxDispMethod, VT_EMPTY, "", nullptr, L""}};
// Each row may end with the parameters' names, one text separated by "," (L"Name,Count"): type
// information lists them (see COleControl).
#define DISP_FUNCTION_ID(theClass, szExternalName, dispid, pfnMember, vtRetVal, vtsParams, ...)              \
  afx::DispEntry<theClass, &theClass::pfnMember, vtRetVal,                                                     \
                 afx::ParamsMatch<decltype(&theClass::pfnMember)>(vtsParams),                                  \
                 afx::NamesMatch(vtsParams, L"" __VA_ARGS__)>(L"" szExternalName, dispid, afxDispMethod,       \
                                                              vtsParams, L"" __VA_ARGS__),
// A read-only property; vtsParams VTS_NONE for a plain one.
#define DISP_PROPERTY_PARAM_GET_ID(theClass, szExternalName, dispid, pfnGet, vtPropType, vtsParams, ...)         \
  afx::DispEntry<theClass, &theClass::pfnGet, vtPropType, afx::ParamsMatch<decltype(&theClass::pfnGet)>(vtsParams), \
                 afx::NamesMatch(vtsParams, L"" __VA_ARGS__)>(L"" szExternalName, dispid, afxDispProperty,        \
                                                              vtsParams, L"" __VA_ARGS__),
#define DISP_PROPERTY_GET_ID(theClass, szExternalName, dispid, pfnGet, vtPropType) \
  DISP_PROPERTY_PARAM_GET_ID(theClass, szExternalName, dispid, pfnGet, vtPropType, VTS_NONE)
#define EVENT_CUSTOM_ID(szExternalName, dispid, vtsParams, ...)                                          \
  afx::EventEntry<afx::NamesMatch(vtsParams, L"" __VA_ARGS__)>(L"" szExternalName, dispid, vtsParams, \
                                                                L"" __VA_ARGS__),

// The control's property pages: BEGIN_PROPPAGEIDS(C, 1) PROPPAGEID(clsid) END_PROPPAGEIDS(C).
#define BEGIN_PROPPAGEIDS(class_name, count)            \
  LPCLSID class_name::GetPropPageIDs(ULONG& cPropPages) { \
    static CLSID _ids[count];                             \
    const ULONG _max = count;                             \
    ULONG _n = 0;
#define PROPPAGEID(clsid) \
  if (_n < _max) _ids[_n++] = clsid;
#define END_PROPPAGEIDS(class_name) \
  cPropPages = _n;                  \
  return _ids;                      \
  }

// ---- the control --------------------------------------------------------------------------------

class COleControl : public CWnd, public CCmdTarget {
 public:
  COleControl();
  ~COleControl() override;

  // The primary dispatch interface (answered by QueryInterface like IDispatch) and the event
  // interface (the one connection point).
  void InitializeIIDs(const IID* piidPrimary, const IID* piidEvents);

  // Fires event `dispid` to every sink advised on the event interface. pbParams gives the
  // parameter types (EVENT_PARAM(VTS_BSTR VTS_I4)); integers become VT_I2, VT_I4 or VT_BOOL and
  // wide texts VT_BSTR. An event the table does not list with exactly these types, or an argument
  // that does not fit its type, fires nothing. A sink's failure does not keep the event from the
  // others; an exception a sink raised is rethrown once all of them have had the event.
  template <class... Args>
  void FireEvent(DISPID dispid, const BYTE* pbParams, Args... args) {
    VARIANT v[sizeof...(Args) + 1];
    for (VARIANT& x : v) VariantInit(&x);
    const char* vts = pbParams ? reinterpret_cast<const char*>(pbParams) : "";
    UINT i = 0;
    auto put = [&](auto arg) {
      const bool fits = afx::EventArg(static_cast<unsigned char>(vts[i]), arg, v[i]);
      ++i;
      return fits;
    };
    (void)put;
    bool ok = std::strlen(vts) == sizeof...(Args);
    ok = ok && (true && ... && put(args));
    if (!ok) {
      for (VARIANT& x : v) VariantClear(&x);
      RefuseEvent(dispid);
      return;
    }
    FireEventArgs(dispid, pbParams, v, UINT(sizeof...(Args)));
  }
  // The same with the arguments as variants in declared order; takes them over (clears them).
  void FireEventArgs(DISPID dispid, const BYTE* pbParams, VARIANT* pArgs, UINT nArgs);

  // The class ids of the property pages; none by default.
  virtual LPCLSID GetPropPageIDs(ULONG& cPropPages);

 protected:
  // The dispatch table; an empty one by default.
  virtual const AFX_DISPMAP_ENTRY* GetDispatchMap() const;
  LPUNKNOWN GetInterface(REFIID iid) override;

 private:
  friend struct afx::ControlInterfaces;
  void RefuseEvent(DISPID dispid);

  IID m_iidPrimary;
  IID m_iidEvents;
  afx::ControlInterfaces* m_pInterfaces;
};

// ---- property pages -----------------------------------------------------------------------------

struct CDataExchange {
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
};

// A property page object: its dialog (never shown here) and caption string. Interfaces: IUnknown.
class COlePropertyPage : public CDialog, public CCmdTarget {
 public:
  COlePropertyPage(UINT idDlg, UINT idCaption);
  ~COlePropertyPage() override;

  UINT GetCaptionID() const { return m_idCaption; }
  // Runs DoDataExchange; TRUE.
  BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

 protected:
  virtual void DoDataExchange(CDataExchange* pDX);
  LPUNKNOWN GetInterface(REFIID iid) override;

 private:
  UINT m_idCaption;
  struct Unknown;
  Unknown* m_pUnknown;
};

// Applies the exchanged property values to the page's objects: there are none here.
void DDP_PostProcessing(CDataExchange* pDX);
