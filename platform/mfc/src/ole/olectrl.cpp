// COleControl: IDispatch from the dispatch table, the event connection point, property pages.
#include <memory>
#include <string>
#include <vector>

#include <afxctl.h>

namespace afx {

const plat::TypeLibDescription* ModuleTypeLib();

// The control's interfaces; each forwards its references to the control.
struct ControlInterfaces {
  struct Dispatch final : IDispatch {
    COleControl* owner;
    explicit Dispatch(COleControl* o) : owner(o) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner->ExternalQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return owner->ExternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner->ExternalRelease(); }
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
      if (!pctinfo) return E_POINTER;
      *pctinfo = PrimaryType(owner) ? 1 : 0;
      return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** pp) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override;
  };

  struct Container final : IConnectionPointContainer {
    COleControl* owner;
    explicit Container(COleControl* o) : owner(o) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner->ExternalQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return owner->ExternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner->ExternalRelease(); }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;
  };

  struct Pages final : ISpecifyPropertyPages {
    COleControl* owner;
    explicit Pages(COleControl* o) : owner(o) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner->ExternalQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return owner->ExternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner->ExternalRelease(); }
    STDMETHODIMP GetPages(CAUUID* pPages) override;
  };

  struct Persist final : IPersist {
    COleControl* owner;
    explicit Persist(COleControl* o) : owner(o) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner->ExternalQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return owner->ExternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner->ExternalRelease(); }
    STDMETHODIMP GetClassID(CLSID* pClassID) override { return owner->GetClassID(pClassID); }
  };

  explicit ControlInterfaces(COleControl* o) : dispatch(o), container(o), pages(o), persist(o) {}

  Dispatch dispatch;
  Container container;
  Pages pages;
  Persist persist;
  std::unique_ptr<plat::ConnectionPoint> events;  // the event interface's, once it is known

  // The module's description of the control's primary dispatch interface, or null.
  static const plat::TypeDescription* PrimaryType(const COleControl* c) {
    const plat::TypeLibDescription* lib = ModuleTypeLib();
    for (UINT i = 0; lib && i < lib->count; ++i) {
      if (lib->types[i].kind == TKIND_DISPATCH && lib->types[i].guid == c->m_iidPrimary) return &lib->types[i];
    }
    return nullptr;
  }

  static const AFX_DISPMAP_ENTRY* Find(const COleControl* c, DISPID id, bool event) {
    for (const AFX_DISPMAP_ENTRY* e = c->GetDispatchMap(); e && e->lpszName; ++e) {
      if (e->lDispID == id && (e->kind == afxDispEvent) == event) return e;
    }
    return nullptr;
  }
};

namespace {

std::vector<plat::ParamInfo> Params(const AFX_DISPMAP_ENTRY& e) {
  std::vector<plat::ParamInfo> params;
  const std::wstring names = e.lpszParamNames ? e.lpszParamNames : L"";
  size_t at = 0;
  for (const char* p = e.lpszParams; *p; ++p) {
    std::wstring name;
    if (at <= names.size() && !names.empty()) {
      const size_t comma = names.find(L',', at);
      name = names.substr(at, comma == std::wstring::npos ? std::wstring::npos : comma - at);
      at = comma == std::wstring::npos ? names.size() + 1 : comma + 1;
    }
    params.push_back({name, VARTYPE(static_cast<unsigned char>(*p))});
  }
  return params;
}

// The table's rows as members of the primary dispatch interface, or of the event interface.
std::vector<plat::MemberInfo> Members(const AFX_DISPMAP_ENTRY* table, bool events) {
  std::vector<plat::MemberInfo> members;
  for (const AFX_DISPMAP_ENTRY* e = table; e && e->lpszName; ++e) {
    if ((e->kind == afxDispEvent) != events) continue;
    plat::MemberInfo m{e->lpszName, e->lDispID, false, INVOKE_FUNC, e->vt, false, Params(*e)};
    if (e->kind == afxDispProperty && m.params.empty()) {
      m.variable = true;
      m.readonly = true;  // every property here is read-only
    } else if (e->kind == afxDispProperty) {
      m.invkind = INVOKE_PROPERTYGET;
    }
    if (!m.variable && m.vt == VT_EMPTY) m.vt = VT_VOID;
    members.push_back(std::move(m));
  }
  return members;
}

HRESULT Exception(EXCEPINFO* excep, SCODE scode, LPCOLESTR description) {
  if (excep) {
    *excep = EXCEPINFO{};
    excep->scode = scode;
    excep->bstrDescription = SysAllocString(description);
  }
  return DISP_E_EXCEPTION;
}

}  // namespace

HRESULT ControlInterfaces::Dispatch::GetTypeInfo(UINT index, LCID, ITypeInfo** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (index != 0 || !PrimaryType(owner)) return DISP_E_BADINDEX;
  const plat::TypeLibDescription* lib = ModuleTypeLib();
  std::vector<plat::TypeInfoDescription> types;
  int primary = -1, events = -1;
  for (UINT i = 0; i < lib->count; ++i) {
    const plat::TypeDescription& t = lib->types[i];
    if (t.kind == TKIND_DISPATCH && t.guid == owner->m_iidPrimary) primary = int(i);
    if (t.kind == TKIND_DISPATCH && t.guid == owner->m_iidEvents && owner->m_iidEvents != IID_NULL) events = int(i);
  }
  for (UINT i = 0; i < lib->count; ++i) {
    const plat::TypeDescription& t = lib->types[i];
    plat::TypeInfoDescription d{t.kind, t.guid, t.name ? t.name : L"", t.doc ? t.doc : L"", t.typeFlags, {}, {}};
    if (int(i) == primary) d.members = Members(owner->GetDispatchMap(), false);
    if (int(i) == events) d.members = Members(owner->GetDispatchMap(), true);
    if (t.kind == TKIND_COCLASS) {
      d.implTypes.push_back({UINT(primary), IMPLTYPEFLAG_FDEFAULT});
      if (events >= 0) d.implTypes.push_back({UINT(events), IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE});
    }
    types.push_back(std::move(d));
  }
  ITypeLib* built = plat::CreateTypeLib(*lib, types);
  if (!built) return E_OUTOFMEMORY;
  const HRESULT hr = built->GetTypeInfo(UINT(primary), pp);
  built->Release();  // the type information holds its library
  return hr;
}

HRESULT ControlInterfaces::Dispatch::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids || count == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  ids[0] = DISPID_UNKNOWN;
  for (const AFX_DISPMAP_ENTRY* e = owner->GetDispatchMap(); e && e->lpszName && names[0]; ++e) {
    if (e->kind != afxDispEvent && _wcsicmp(e->lpszName, names[0]) == 0) {
      ids[0] = e->lDispID;
      break;
    }
  }
  if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  // Parameter names are bound through the type information only.
  for (UINT i = 1; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT ControlInterfaces::Dispatch::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                            VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!params || (params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs) ||
      params->cNamedArgs > params->cArgs)
    return E_INVALIDARG;
  const AFX_DISPMAP_ENTRY* e = Find(owner, id, false);
  if (!e) return DISP_E_MEMBERNOTFOUND;
  const UINT declared = UINT(std::strlen(e->lpszParams));
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (put) {
    if (e->kind != afxDispProperty) return DISP_E_MEMBERNOTFOUND;
    if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
    if (params->cArgs != declared + 1) return DISP_E_BADPARAMCOUNT;
    // Every property of a control here is read-only.
    return Exception(excep, CTL_E_SETNOTSUPPORTED, L"Property is read-only.");
  }
  if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
  if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
  if (params->cArgs != declared) return DISP_E_BADPARAMCOUNT;

  // The arguments in declared order: rgvarg holds them last to first.
  std::vector<VARIANT> args(declared + 1);
  for (VARIANT& v : args) VariantInit(&v);
  auto clear = [&] {
    for (VARIANT& v : args) VariantClear(&v);
  };
  for (UINT i = 0; i < declared; ++i) {
    const UINT at = declared - 1 - i;
    const HRESULT hr =
        VariantChangeType(&args[i], &params->rgvarg[at], 0, VARTYPE(static_cast<unsigned char>(e->lpszParams[i])));
    if (FAILED(hr)) {
      if (argErr) *argErr = at;
      clear();
      return hr;
    }
  }
  VARIANT out;
  VariantInit(&out);
  HRESULT hr;
  try {
    hr = e->pfn(owner, args.data(), &out);
  } catch (...) {
    clear();
    return Exception(excep, E_UNEXPECTED, L"The control raised an exception.");
  }
  clear();
  if (result) {
    *result = out;
  } else {
    VariantClear(&out);
  }
  return hr;
}

HRESULT ControlInterfaces::Container::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::vector<IConnectionPoint*> points;
  if (owner->m_pInterfaces->events) points.push_back(owner->m_pInterfaces->events.get());
  *ppEnum = plat::NewEnumConnectionPoints(points);
  return S_OK;
}

HRESULT ControlInterfaces::Container::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  ControlInterfaces* parts = owner->m_pInterfaces;
  if (!parts->events || riid != parts->events->Iid()) return CONNECT_E_NOCONNECTION;
  *ppCP = parts->events.get();
  parts->events->AddRef();
  return S_OK;
}

HRESULT ControlInterfaces::Pages::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->cElems = 0;
  pPages->pElems = nullptr;
  ULONG count = 0;
  LPCLSID ids = owner->GetPropPageIDs(count);
  if (!ids || count == 0) return S_OK;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(count * sizeof(GUID)));
  if (!pPages->pElems) return E_OUTOFMEMORY;
  std::memcpy(pPages->pElems, ids, count * sizeof(GUID));
  pPages->cElems = count;
  return S_OK;
}

}  // namespace afx

COleControl::COleControl() : m_iidPrimary(IID_NULL), m_iidEvents(IID_NULL), m_pInterfaces(new afx::ControlInterfaces(this)) {}

COleControl::~COleControl() { delete m_pInterfaces; }

void COleControl::InitializeIIDs(const IID* piidPrimary, const IID* piidEvents) {
  m_iidPrimary = piidPrimary ? *piidPrimary : IID_NULL;
  m_iidEvents = piidEvents ? *piidEvents : IID_NULL;
  m_pInterfaces->events.reset(piidEvents ? new plat::ConnectionPoint(&m_pInterfaces->container, m_iidEvents) : nullptr);
}

LPUNKNOWN COleControl::GetInterface(REFIID iid) {
  afx::ControlInterfaces* parts = m_pInterfaces;
  if (iid == IID_IUnknown || iid == IID_IDispatch || (iid == m_iidPrimary && iid != IID_NULL)) return &parts->dispatch;
  if (iid == IID_IConnectionPointContainer) return &parts->container;
  if (iid == IID_ISpecifyPropertyPages) return &parts->pages;
  if (iid == IID_IPersist) return &parts->persist;
  return nullptr;
}

const AFX_DISPMAP_ENTRY* COleControl::GetDispatchMap() const {
  static const AFX_DISPMAP_ENTRY none[] = {{nullptr, 0, afxDispMethod, VT_EMPTY, "", nullptr, L""}};
  return none;
}

LPCLSID COleControl::GetPropPageIDs(ULONG& cPropPages) {
  cPropPages = 0;
  return nullptr;
}

void COleControl::RefuseEvent(DISPID dispid) {
  OutputDebugStringW((L"COleControl::FireEvent: event " + std::to_wstring(dispid) +
                      L" does not match the dispatch table; not fired\n").c_str());
}

void COleControl::FireEventArgs(DISPID dispid, const BYTE* pbParams, VARIANT* pArgs, UINT nArgs) {
  const char* vts = pbParams ? reinterpret_cast<const char*>(pbParams) : "";
  const AFX_DISPMAP_ENTRY* e = afx::ControlInterfaces::Find(this, dispid, true);
  if (!e || std::strcmp(e->lpszParams, vts) != 0 || std::strlen(vts) != nArgs || (nArgs && !pArgs)) {
    for (UINT i = 0; i < nArgs && pArgs; ++i) VariantClear(&pArgs[i]);
    RefuseEvent(dispid);
    return;
  }
  std::vector<VARIANT> reversed(nArgs + 1);
  for (UINT i = 0; i < nArgs; ++i) {
    reversed[nArgs - 1 - i] = pArgs[i];
    VariantInit(&pArgs[i]);  // taken over
  }
  DISPPARAMS params{nArgs ? reversed.data() : nullptr, nullptr, nArgs, 0};
  auto clear = [&] {
    for (UINT i = 0; i < nArgs; ++i) VariantClear(&reversed[i]);
  };
  if (!m_pInterfaces->events) {
    clear();
    return;
  }
  try {
    m_pInterfaces->events->FireDispatch(dispid, &params);
  } catch (...) {
    clear();
    throw;
  }
  clear();
}
