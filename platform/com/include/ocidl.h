// Connection points (the events of a control), property-page lists and IPersist.
#pragma once

#include <vector>

#include "oleauto.h"

typedef struct tagCONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
} CONNECTDATA, *LPCONNECTDATA;

struct IConnectionPointContainer;

struct IEnumConnections : public IUnknown {
  STDMETHOD(Next)(ULONG cConnections, LPCONNECTDATA rgcd, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cConnections) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumConnections** ppEnum) PURE;
};

struct IConnectionPoint : public IUnknown {
  STDMETHOD(GetConnectionInterface)(IID* pIID) PURE;
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) PURE;
  STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) PURE;
  STDMETHOD(Unadvise)(DWORD dwCookie) PURE;
  STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) PURE;
};

struct IEnumConnectionPoints : public IUnknown {
  STDMETHOD(Next)(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cConnections) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumConnectionPoints** ppEnum) PURE;
};

struct IConnectionPointContainer : public IUnknown {
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) PURE;
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) PURE;
};

typedef struct tagCAUUID {
  ULONG cElems;
  GUID* pElems;  // CoTaskMemAlloc'd; the caller frees it
} CAUUID;

struct ISpecifyPropertyPages : public IUnknown {
  STDMETHOD(GetPages)(CAUUID* pPages) PURE;
};

struct IPersist : public IUnknown {
  STDMETHOD(GetClassID)(CLSID* pClassID) PURE;
};

EXTERN_C PLAT_COM_EXPORT const IID IID_IEnumConnections;
EXTERN_C PLAT_COM_EXPORT const IID IID_IConnectionPoint;
EXTERN_C PLAT_COM_EXPORT const IID IID_IEnumConnectionPoints;
EXTERN_C PLAT_COM_EXPORT const IID IID_IConnectionPointContainer;
EXTERN_C PLAT_COM_EXPORT const IID IID_ISpecifyPropertyPages;
EXTERN_C PLAT_COM_EXPORT const IID IID_IPersist;

#define CONNECT_E_NOCONNECTION ((HRESULT)0x80040200L)
#define CONNECT_E_ADVISELIMIT ((HRESULT)0x80040201L)
#define CONNECT_E_CANNOTCONNECT ((HRESULT)0x80040202L)
#define CONNECT_E_OVERRIDDEN ((HRESULT)0x80040203L)

namespace plat {

// One outgoing dispatch interface of an object and the sinks advised on it. It lives inside its
// container and counts references on it. Advise asks the sink for the point's interface
// (CONNECT_E_CANNOTCONNECT when it has none); cookies start at 1 and are never reused.
// Used on the container's thread only.
class PLAT_COM_EXPORT ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer* container, REFIID iid);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetConnectionInterface)(IID* pIID) override;
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) override;
  STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  STDMETHOD(Unadvise)(DWORD dwCookie) override;
  STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) override;

  REFIID Iid() const { return iid_; }
  size_t SinkCount() const { return sinks_.size(); }
  // Releases every sink.
  void UnadviseAll();

  // Calls Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params) on each sink
  // advised when the call begins, in the order of advising; one that unadvises meanwhile is still
  // called. A sink's failure or exception does not keep the event from the others; once all have
  // had it, the first exception is rethrown. Returns how many sinks were called.
  size_t FireDispatch(DISPID dispid, DISPPARAMS* params);

 private:
  IConnectionPointContainer* container_;
  IID iid_;
  std::vector<CONNECTDATA> sinks_;
  DWORD nextCookie_ = 1;
};

// An enumerator over connection points, each AddRef'd while it is listed.
PLAT_COM_EXPORT IEnumConnectionPoints* NewEnumConnectionPoints(const std::vector<IConnectionPoint*>& points);

}  // namespace plat
