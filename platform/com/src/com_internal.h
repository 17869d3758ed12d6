// Shared between the layer's sources.
#pragma once

#include <atomic>
#include <cstdlib>

#include <objbase.h>
#include <oleauto.h>

namespace plat {
namespace com {

// IUnknown of an object that serves one interface and deletes itself with its last reference;
// kFirstRefs is the count it is born with (1 when its maker hands out the first reference).
template <class Itf, const IID* kIid, ULONG kFirstRefs>
class SingleUnknown : public Itf {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != *kIid) return E_NOINTERFACE;
    *ppv = static_cast<Itf*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  SingleUnknown() = default;
  virtual ~SingleUnknown() = default;

 private:
  std::atomic<ULONG> refs_{kFirstRefs};
};

// A type library's members that no library of this layer serves: type comps and name searches.
class TypeLibBase : public SingleUnknown<ITypeLib, &IID_ITypeLib, 1> {
 public:
  STDMETHODIMP GetTypeComp(ITypeComp** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP IsName(LPOLESTR, ULONG, BOOL* pf) override {
    if (pf) *pf = FALSE;
    return E_NOTIMPL;
  }
  STDMETHODIMP FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT* pc) override {
    if (pc) *pc = 0;
    return E_NOTIMPL;
  }
  STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* a) override { std::free(a); }
};

// The class object of the component categories manager (static, never freed).
IClassFactory* CategoriesManagerFactory();

}  // namespace com
}  // namespace plat

#include <cstring>

namespace plat {
namespace com {

// Calls slot `slot` of an interface's vtable as a plain function taking the interface pointer
// first, as a C caller does. For objects the host hands in (event sinks, interfaces in variants),
// which need not be C++ objects: a virtual call would look for C++ type information there.
template <class R, class... A>
R ForeignCall(void* itf, size_t slot, A... args) {
  void** vtbl = nullptr;
  std::memcpy(&vtbl, itf, sizeof vtbl);
  using Fn = R (*)(void*, A...);
  return reinterpret_cast<Fn>(vtbl[slot])(itf, args...);
}

inline HRESULT ForeignQueryInterface(IUnknown* p, REFIID riid, void** ppv) {
  return ForeignCall<HRESULT, const IID*, void**>(p, 0, &riid, ppv);
}
inline ULONG ForeignAddRef(IUnknown* p) { return ForeignCall<ULONG>(p, 1); }
inline ULONG ForeignRelease(IUnknown* p) { return ForeignCall<ULONG>(p, 2); }

}  // namespace com
}  // namespace plat
