// Type information built from member descriptions: a library and its types. The types are parts of
// the library object and count their references on it, so a type and its container live together.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include <oleauto.h>

#include "com_internal.h"

namespace {

class Library;

class TypeInfo final : public ITypeInfo {
 public:
  TypeInfo(Library* lib, UINT index, plat::TypeInfoDescription d) : lib_(lib), index_(index), d_(std::move(d)) {
    for (size_t i = 0; i < d_.members.size(); ++i) (d_.members[i].variable ? vars_ : funcs_).push_back(i);
  }

  const plat::TypeInfoDescription& Description() const { return d_; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITypeInfo) return E_NOINTERFACE;
    *ppv = static_cast<ITypeInfo*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP GetTypeAttr(TYPEATTR** pp) override;
  STDMETHODIMP GetTypeComp(ITypeComp** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetFuncDesc(UINT index, FUNCDESC** pp) override;
  STDMETHODIMP GetVarDesc(UINT index, VARDESC** pp) override;
  STDMETHODIMP GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) override {
    if (!names || !count) return E_INVALIDARG;
    *count = 0;
    const plat::MemberInfo* m = Find(memid);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    std::vector<const std::wstring*> all{&m->name};
    for (const plat::ParamInfo& p : m->params) all.push_back(&p.name);
    for (UINT i = 0; i < maxNames && i < all.size(); ++i) {
      names[i] = SysAllocString(all[i]->c_str());
      if (!names[i]) {
        for (UINT j = 0; j < i; ++j) SysFreeString(names[j]);
        return E_OUTOFMEMORY;
      }
      *count = i + 1;
    }
    return S_OK;
  }
  STDMETHODIMP GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
    if (!ref) return E_INVALIDARG;
    if (index >= d_.implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ref = HREFTYPE(d_.implTypes[index].first);
    return S_OK;
  }
  STDMETHODIMP GetImplTypeFlags(UINT index, INT* flags) override {
    if (!flags) return E_INVALIDARG;
    if (index >= d_.implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = d_.implTypes[index].second;
    return S_OK;
  }
  // The first name is a member's (case ignored), the others its parameters', whose ids are their
  // positions. A name not found gets MEMBERID_NIL and the answer DISP_E_UNKNOWNNAME.
  STDMETHODIMP GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    HRESULT hr = S_OK;
    const plat::MemberInfo* m = nullptr;
    for (const plat::MemberInfo& c : d_.members) {
      if (names[0] && _wcsicmp(c.name.c_str(), names[0]) == 0) {
        m = &c;
        break;
      }
    }
    ids[0] = m ? m->id : MEMBERID_NIL;
    if (!m) hr = DISP_E_UNKNOWNNAME;
    for (UINT i = 1; i < count; ++i) {
      ids[i] = MEMBERID_NIL;
      for (size_t p = 0; m && names[i] && p < m->params.size(); ++p) {
        if (_wcsicmp(m->params[p].name.c_str(), names[i]) == 0) {
          ids[i] = MEMBERID(p);
          break;
        }
      }
      if (ids[i] == MEMBERID_NIL) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  STDMETHODIMP Invoke(PVOID, MEMBERID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  // MEMBERID_NIL: the type itself.
  STDMETHODIMP GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context, BSTR* helpFile) override {
    const std::wstring* n = nullptr;
    const std::wstring* h = nullptr;
    if (memid == MEMBERID_NIL) {
      n = &d_.name;
      h = &d_.doc;
    } else if (const plat::MemberInfo* m = Find(memid)) {
      n = &m->name;
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    if (name) *name = SysAllocString(n->c_str());
    if (doc) *doc = h && !h->empty() ? SysAllocString(h->c_str()) : nullptr;
    if (context) *context = 0;
    if (helpFile) *helpFile = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetRefTypeInfo(HREFTYPE ref, ITypeInfo** pp) override;
  STDMETHODIMP AddressOfMember(MEMBERID, INVOKEKIND, PVOID* pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID, PVOID* pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetMops(MEMBERID, BSTR* mops) override {
    if (mops) *mops = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetContainingTypeLib(ITypeLib** pp, UINT* index) override;
  STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR* a) override { std::free(a); }
  STDMETHODIMP_(void) ReleaseFuncDesc(FUNCDESC* f) override { std::free(f); }
  STDMETHODIMP_(void) ReleaseVarDesc(VARDESC* v) override { std::free(v); }

 private:
  const plat::MemberInfo* Find(MEMBERID memid) const {
    for (const plat::MemberInfo& m : d_.members) {
      if (m.id == memid) return &m;
    }
    return nullptr;
  }

  Library* lib_;
  UINT index_;
  plat::TypeInfoDescription d_;
  std::vector<size_t> funcs_;  // members that are functions, in description order
  std::vector<size_t> vars_;   // members that are variables
};

class Library final : public plat::com::TypeLibBase {
 public:
  Library(const plat::TypeLibDescription& lib, const std::vector<plat::TypeInfoDescription>& types)
      : attr_{lib.libid, lib.lcid, lib.syskind, lib.wMajorVerNum, lib.wMinorVerNum, 0},
        name_(lib.name ? lib.name : L""),
        doc_(lib.doc ? lib.doc : L"") {
    types_.reserve(types.size());
    for (UINT i = 0; i < types.size(); ++i) types_.emplace_back(this, i, types[i]);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  STDMETHODIMP_(UINT) GetTypeInfoCount() override { return UINT(types_.size()); }
  STDMETHODIMP GetTypeInfo(UINT index, ITypeInfo** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (index >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pp = &types_[index];
    AddRef();
    return S_OK;
  }
  STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (!kind) return E_INVALIDARG;
    if (index >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *kind = types_[index].Description().kind;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    for (UINT i = 0; i < types_.size(); ++i) {
      if (types_[i].Description().guid == guid) return GetTypeInfo(i, pp);
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  STDMETHODIMP GetLibAttr(TLIBATTR** pp) override {
    if (!pp) return E_INVALIDARG;
    auto* a = static_cast<TLIBATTR*>(std::malloc(sizeof(TLIBATTR)));
    if (!a) return E_OUTOFMEMORY;
    *a = attr_;
    *pp = a;
    return S_OK;
  }
  STDMETHODIMP GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context, BSTR* helpFile) override {
    if (index == -1) {
      if (name) *name = SysAllocString(name_.c_str());
      if (doc) *doc = doc_.empty() ? nullptr : SysAllocString(doc_.c_str());
      if (context) *context = 0;
      if (helpFile) *helpFile = nullptr;
      return S_OK;
    }
    if (index < 0 || UINT(index) >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
    return types_[index].GetDocumentation(MEMBERID_NIL, name, doc, context, helpFile);
  }

 private:
  ~Library() = default;

  TLIBATTR attr_;
  std::wstring name_;
  std::wstring doc_;
  std::vector<TypeInfo> types_;  // never resized after construction: the types' addresses hold
};

ULONG TypeInfo::AddRef() { return lib_->AddRef(); }
ULONG TypeInfo::Release() { return lib_->Release(); }

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  // A reference is a library index, as GetRefTypeOfImplType gives it.
  return lib_->GetTypeInfo(UINT(ref), pp);
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** pp, UINT* index) {
  if (!pp) return E_INVALIDARG;
  *pp = lib_;
  lib_->AddRef();
  if (index) *index = index_;
  return S_OK;
}

HRESULT TypeInfo::GetTypeAttr(TYPEATTR** pp) {
  if (!pp) return E_INVALIDARG;
  auto* a = static_cast<TYPEATTR*>(std::calloc(1, sizeof(TYPEATTR)));
  if (!a) return E_OUTOFMEMORY;
  TLIBATTR* lib = nullptr;
  if (SUCCEEDED(lib_->GetLibAttr(&lib))) {
    a->lcid = lib->lcid;
    a->wMajorVerNum = lib->wMajorVerNum;
    a->wMinorVerNum = lib->wMinorVerNum;
    lib_->ReleaseTLibAttr(lib);
  }
  a->guid = d_.guid;
  a->memidConstructor = MEMBERID_NIL;
  a->memidDestructor = MEMBERID_NIL;
  a->typekind = d_.kind;
  a->cFuncs = WORD(funcs_.size());
  a->cVars = WORD(vars_.size());
  a->cImplTypes = WORD(d_.implTypes.size());
  // A dispatch interface is called through IDispatch's seven slots.
  a->cbSizeVft = WORD(d_.kind == TKIND_DISPATCH ? 7 * sizeof(void*) : 0);
  a->cbSizeInstance = ULONG(sizeof(void*));
  a->cbAlignment = WORD(alignof(void*));
  a->wTypeFlags = d_.typeFlags;
  a->tdescAlias.vt = VT_EMPTY;
  *pp = a;
  return S_OK;
}

HRESULT TypeInfo::GetFuncDesc(UINT index, FUNCDESC** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  if (index >= funcs_.size()) return TYPE_E_ELEMENTNOTFOUND;
  const plat::MemberInfo& m = d_.members[funcs_[index]];
  // One block: the description, then its parameters' descriptions.
  const size_t n = m.params.size();
  void* block = std::calloc(1, sizeof(FUNCDESC) + n * sizeof(ELEMDESC));
  if (!block) return E_OUTOFMEMORY;
  auto* f = static_cast<FUNCDESC*>(block);
  auto* params = reinterpret_cast<ELEMDESC*>(static_cast<char*>(block) + sizeof(FUNCDESC));
  for (size_t i = 0; i < n; ++i) {
    params[i].tdesc.vt = m.params[i].vt;
    params[i].paramdesc.wParamFlags = PARAMFLAG_NONE;
  }
  f->memid = m.id;
  f->lprgelemdescParam = n ? params : nullptr;
  f->funckind = FUNC_DISPATCH;
  f->invkind = m.invkind;
  f->callconv = CC_STDCALL;
  f->cParams = SHORT(n);
  f->elemdescFunc.tdesc.vt = m.vt;
  *pp = f;
  return S_OK;
}

HRESULT TypeInfo::GetVarDesc(UINT index, VARDESC** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  if (index >= vars_.size()) return TYPE_E_ELEMENTNOTFOUND;
  const plat::MemberInfo& m = d_.members[vars_[index]];
  auto* v = static_cast<VARDESC*>(std::calloc(1, sizeof(VARDESC)));
  if (!v) return E_OUTOFMEMORY;
  v->memid = m.id;
  v->elemdescVar.tdesc.vt = m.vt;
  v->wVarFlags = m.readonly ? VARFLAG_FREADONLY : 0;
  v->varkind = VAR_DISPATCH;
  *pp = v;
  return S_OK;
}

}  // namespace

namespace plat {

ITypeLib* CreateTypeLib(const TypeLibDescription& library, const std::vector<TypeInfoDescription>& types) {
  return new (std::nothrow) Library(library, types);
}

}  // namespace plat
