// Connection points: advise and unadvise, enumeration, and firing to every sink whatever one of
// them does.
#include <exception>
#include <stdexcept>

#include "com_test_util.h"

namespace {

using comtest::Sink;

const IID kEvents = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// The smallest container: one point for kEvents.
class Container : public IConnectionPointContainer {
 public:
  Container() : point(this, kEvents) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IConnectionPointContainer) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** pp) override {
    *pp = plat::NewEnumConnectionPoints({&point});
    return S_OK;
  }
  STDMETHODIMP FindConnectionPoint(REFIID, IConnectionPoint**) override { return E_NOTIMPL; }

  ULONG refs = 1;
  plat::ConnectionPoint point;
};

// An unknown without the event interface.
struct Stranger : IUnknown {
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

TEST(ConnectionPoint, AdviseUnadviseAndEnumerate) {
  Container c;
  plat::ConnectionPoint& cp = c.point;
  IID iid{};
  EXPECT_EQ(cp.GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(iid == kEvents);
  IConnectionPointContainer* back = nullptr;
  EXPECT_EQ(cp.GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back, &c);
  back->Release();
  // The point's references are its container's.
  cp.AddRef();
  EXPECT_EQ(c.refs, 2u);
  cp.Release();

  Sink a(kEvents), b(kEvents);
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(cp.Advise(&a, &ca), S_OK);
  ASSERT_EQ(cp.Advise(&b, &cb), S_OK);
  EXPECT_NE(ca, 0u);
  EXPECT_NE(ca, cb);
  EXPECT_EQ(a.refs, 2u);  // held while advised

  Stranger s;
  DWORD cs = 77;
  EXPECT_EQ(cp.Advise(&s, &cs), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cs, 0u);

  IEnumConnections* e = nullptr;
  ASSERT_EQ(cp.EnumConnections(&e), S_OK);
  CONNECTDATA got[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(got[0].dwCookie, ca);
  EXPECT_EQ(got[1].dwCookie, cb);
  EXPECT_EQ(a.refs, 4u);  // the enumerator's and the one handed out
  for (ULONG i = 0; i < fetched; ++i) got[i].pUnk->Release();
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  IEnumConnections* clone = nullptr;
  ASSERT_EQ(e->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Next(1, got, nullptr), S_OK);
  EXPECT_EQ(got[0].dwCookie, cb);
  got[0].pUnk->Release();
  EXPECT_EQ(e->Skip(2), S_FALSE);
  clone->Release();
  e->Release();
  EXPECT_EQ(a.refs, 2u);

  EXPECT_EQ(cp.Unadvise(ca), S_OK);
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(cp.Unadvise(ca), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp.Unadvise(0), CONNECT_E_NOCONNECTION);
  // Cookies are not reused.
  DWORD again = 0;
  ASSERT_EQ(cp.Advise(&a, &again), S_OK);
  EXPECT_NE(again, ca);
  EXPECT_NE(again, cb);

  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(c.EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* p = nullptr;
  EXPECT_EQ(points->Next(1, &p, nullptr), S_OK);
  EXPECT_EQ(p, &cp);
  p->Release();
  EXPECT_EQ(points->Next(1, &p, nullptr), S_FALSE);
  points->Release();
  EXPECT_EQ(c.refs, 1u);

  cp.UnadviseAll();
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 1u);
}

// Every sink gets the event in the order of advising, whatever the others do; the first exception
// comes back once all have had it; a sink may unadvise itself and others while it is called.
TEST(ConnectionPoint, FiresToEverySinkWhateverOneDoes) {
  struct Row {
    const char* what;
    Sink::Behaviour middle;
    bool rethrown;
  };
  const Row rows[] = {{"all answer", Sink::kOk, false},
                      {"the middle one fails", Sink::kFail, false},
                      {"the middle one throws", Sink::kThrow, true}};
  for (const Row& r : rows) {
    Container c;
    Sink first(kEvents), middle(kEvents, r.middle), last(kEvents);
    DWORD cookies[3];
    ASSERT_EQ(c.point.Advise(&first, &cookies[0]), S_OK);
    ASSERT_EQ(c.point.Advise(&middle, &cookies[1]), S_OK);
    ASSERT_EQ(c.point.Advise(&last, &cookies[2]), S_OK);
    VARIANT args[2] = {comtest::I4(7), comtest::Str(L"hello")};  // reversed: "hello" is the first
    DISPPARAMS params{args, nullptr, 2, 0};
    std::string caught;
    try {
      c.point.FireDispatch(5, &params);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, r.rethrown ? "sink" : "") << r.what;
    for (Sink* s : {&first, &middle, &last}) {
      ASSERT_EQ(s->calls.size(), 1u) << r.what;
      EXPECT_EQ(s->calls[0], "5(BSTR:hello,I4:7)") << r.what;
      EXPECT_EQ(s->refs, 2u) << r.what;  // held only while advised
    }
    VariantClear(&args[1]);
    c.point.UnadviseAll();
  }

  // Which exception comes back: the first sink's, not the last's.
  Container c;
  struct Thrower : Sink {
    using Sink::Sink;
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
      ++count;
      throw std::logic_error(std::to_string(count) + " of " + name);
    }
    int count = 0;
    std::string name;
  };
  Thrower one(kEvents), two(kEvents);
  one.name = "one";
  two.name = "two";
  DWORD k1, k2;
  ASSERT_EQ(c.point.Advise(&one, &k1), S_OK);
  ASSERT_EQ(c.point.Advise(&two, &k2), S_OK);
  EXPECT_THROW(
      {
        try {
          c.point.FireDispatch(1, nullptr);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "1 of one");
          throw;
        }
      },
      std::logic_error);
  EXPECT_EQ(two.count, 1);
  c.point.UnadviseAll();

  // Unadvising and advising during the event: the sinks on the list when it began are each called
  // once, and only they.
  Container d;
  Sink a(kEvents), b(kEvents), z(kEvents);
  DWORD ka, kb, kz;
  ASSERT_EQ(d.point.Advise(&a, &ka), S_OK);
  ASSERT_EQ(d.point.Advise(&b, &kb), S_OK);
  a.onCall = [&] {
    EXPECT_EQ(d.point.Unadvise(kb), S_OK);
    EXPECT_EQ(d.point.Advise(&z, &kz), S_OK);  // joins for the next event
  };
  EXPECT_EQ(d.point.FireDispatch(2, nullptr), 2u);
  EXPECT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(b.calls.size(), 1u);
  EXPECT_TRUE(z.calls.empty());
  EXPECT_EQ(a.refs, 2u);
  EXPECT_EQ(b.refs, 1u);
  a.onCall = [&] { EXPECT_EQ(d.point.Unadvise(ka), S_OK); };  // a sink leaving on its own event
  EXPECT_EQ(d.point.FireDispatch(2, nullptr), 2u);
  EXPECT_EQ(a.calls.size(), 2u);
  EXPECT_EQ(b.calls.size(), 1u);
  ASSERT_EQ(z.calls.size(), 1u);
  EXPECT_EQ(z.calls[0], "2()");
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(d.point.FireDispatch(2, nullptr), 1u);
  EXPECT_EQ(a.calls.size(), 2u);
  EXPECT_EQ(z.calls.size(), 2u);
  d.point.UnadviseAll();
}

}  // namespace
