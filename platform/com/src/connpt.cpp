// Connection points: sinks advised on an outgoing dispatch interface, and their enumerators.
#include <atomic>
#include <exception>

#include <ocidl.h>

#include "com_internal.h"

using plat::com::ForeignAddRef;
using plat::com::ForeignCall;
using plat::com::ForeignQueryInterface;
using plat::com::ForeignRelease;

namespace {

// An enumerator over a fixed list; Item is CONNECTDATA (its sink held) or IConnectionPoint*.
template <class Itf, class Item, const IID* kIid>
class Enumerator final : public plat::com::SingleUnknown<Itf, kIid, 0> {
 public:
  Enumerator(std::vector<Item> items, size_t pos) : items_(std::move(items)), pos_(pos) {
    for (Item& i : items_) Hold(i);
  }
  ~Enumerator() {
    for (Item& i : items_) Drop(i);
  }
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  // Each item handed out carries a reference of its own, which the caller releases.
  STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && pos_ < items_.size()) {
      out[n] = items_[pos_++];
      Hold(out[n++]);
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    const size_t left = items_.size() - pos_;
    pos_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    pos_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Itf** pp) override {
    if (!pp) return E_POINTER;
    auto* copy = new Enumerator(items_, pos_);
    copy->AddRef();
    *pp = copy;
    return S_OK;
  }

 private:
  static void Hold(CONNECTDATA& c) { ForeignAddRef(c.pUnk); }
  static void Drop(CONNECTDATA& c) { ForeignRelease(c.pUnk); }
  static void Hold(IConnectionPoint* p) { p->AddRef(); }
  static void Drop(IConnectionPoint* p) { p->Release(); }

  std::vector<Item> items_;
  size_t pos_;
};

using ConnectionsEnumerator = Enumerator<IEnumConnections, CONNECTDATA, &IID_IEnumConnections>;
using PointsEnumerator = Enumerator<IEnumConnectionPoints, IConnectionPoint*, &IID_IEnumConnectionPoints>;

}  // namespace

namespace plat {

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, REFIID iid) : container_(container), iid_(iid) {}

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
  *ppv = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

ULONG ConnectionPoint::AddRef() { return container_->AddRef(); }

ULONG ConnectionPoint::Release() { return container_->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  *ppCPC = container_;
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (!pdwCookie) return E_POINTER;
  *pdwCookie = 0;
  if (!pUnkSink) return E_POINTER;
  IUnknown* sink = nullptr;
  if (FAILED(ForeignQueryInterface(pUnkSink, iid_, reinterpret_cast<void**>(&sink))) || !sink)
    return CONNECT_E_CANNOTCONNECT;
  if (nextCookie_ == 0) ++nextCookie_;
  sinks_.push_back(CONNECTDATA{sink, nextCookie_});
  *pdwCookie = nextCookie_++;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) {
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->dwCookie == dwCookie) {
      IUnknown* sink = it->pUnk;
      sinks_.erase(it);
      ForeignRelease(sink);
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto* e = new ConnectionsEnumerator(sinks_, 0);
  e->AddRef();
  *ppEnum = e;
  return S_OK;
}

void ConnectionPoint::UnadviseAll() {
  std::vector<CONNECTDATA> sinks;
  sinks.swap(sinks_);
  for (CONNECTDATA& c : sinks) ForeignRelease(c.pUnk);
}

size_t ConnectionPoint::FireDispatch(DISPID dispid, DISPPARAMS* params) {
  // A sink may unadvise itself or others while it handles the event: the list is taken first and
  // every sink on it is held until all have been called.
  std::vector<CONNECTDATA> sinks = sinks_;
  for (CONNECTDATA& c : sinks) ForeignAddRef(c.pUnk);
  std::exception_ptr first;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  for (CONNECTDATA& c : sinks) {
    try {
      // IDispatch::Invoke, slot 6.
      ForeignCall<HRESULT, DISPID, const IID*, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*>(
          c.pUnk, 6, dispid, &IID_NULL, LOCALE_USER_DEFAULT, WORD(DISPATCH_METHOD), params ? params : &none, nullptr,
          nullptr, nullptr);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  for (CONNECTDATA& c : sinks) ForeignRelease(c.pUnk);
  if (first) std::rethrow_exception(first);
  return sinks.size();
}

IEnumConnectionPoints* NewEnumConnectionPoints(const std::vector<IConnectionPoint*>& points) {
  auto* e = new PointsEnumerator(points, 0);
  e->AddRef();
  return e;
}

}  // namespace plat
