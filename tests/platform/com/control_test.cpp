// The control support through a real control library (ComFixture.dll): IDispatch::Invoke from the
// dispatch table, events through the connection point, the module's life and its counts.
#include <map>
#include <string>
#include <vector>

#include "com_test_util.h"

namespace {

using comtest::ComTest;
using comtest::FixtureLibrary;
using comtest::Sink;

std::string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_I2: return "I2:" + std::to_string(v.iVal);
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_BOOL: return "BOOL:" + std::to_string(v.boolVal);
    case VT_BSTR: return "BSTR:" + plat::WideToUtf8(std::wstring(v.bstrVal ? v.bstrVal : L"", SysStringLen(v.bstrVal)));
    default: return "vt" + std::to_string(v.vt);
  }
}

VARIANT Null() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_NULL;
  return v;
}

VARIANT NullText() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = nullptr;
  return v;
}

struct Outcome {
  HRESULT hr;
  std::string result;
  UINT argErr;
  SCODE scode;
};

// Invokes with the arguments given in declared order, placing them in rgvarg last to first as
// published; a put passes the one named argument DISPID_PROPERTYPUT (the value, rgvarg[0]).
Outcome Call(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> declared, UINT named = 0) {
  std::vector<VARIANT> rg(declared.rbegin(), declared.rend());
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{rg.empty() ? nullptr : rg.data(), named ? &put : nullptr, UINT(rg.size()), named};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO excep{};
  UINT argErr = 999;
  Outcome o;
  o.hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &excep, &argErr);
  o.result = Describe(result);
  o.argErr = argErr;
  o.scode = o.hr == DISP_E_EXCEPTION ? excep.scode : 0;
  if (o.hr == DISP_E_EXCEPTION) {
    EXPECT_NE(excep.bstrDescription, nullptr);
  }
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrSource);
  VariantClear(&result);
  for (VARIANT& v : rg) VariantClear(&v);
  return o;
}

class ControlTest : public ComTest {};

TEST_F(ControlTest, InvokeTakesArgumentsInPublishedOrderAndAnswersAsPublished) {
  using comtest::I2;
  using comtest::I4;
  using comtest::Str;
  FixtureLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  IDispatch* d = lib.Create<IDispatch>(IID_IDispatch);
  ASSERT_NE(d, nullptr);
  const WORD M = DISPATCH_METHOD, G = DISPATCH_PROPERTYGET, P = DISPATCH_PROPERTYPUT;
  const UINT none = 999;
  struct Row {
    const char* what;
    DISPID id;
    WORD flags;
    std::vector<VARIANT> args;
    UINT named;
    uint32_t hr;
    const char* result;
    UINT argErr;
    uint32_t scode;
  };
  // Join(BSTR a, long b, short c) answers "a|b|c"; Item(short) is a property with a parameter.
  const std::vector<Row> rows = {
      {"method", 20, M, {Str(L"a"), I4(5), I2(3)}, 0, 0, "BSTR:a|5|3", none, 0},
      {"method called as get", 20, M | G, {Str(L"a"), I4(-5), I2(-3)}, 0, 0, "BSTR:a|-5|-3", none, 0},
      {"arguments converted", 20, M, {I2(5), Str(L"12"), I4(3)}, 0, 0, "BSTR:5|12|3", none, 0},
      {"NULL string arrives as NULL", 20, M, {NullText(), I4(1), I2(2)}, 0, 0, "BSTR:(null)|1|2", none, 0},
      {"too few arguments", 20, M, {Str(L"a"), I4(5)}, 0, 0x8002000E, "EMPTY", none, 0},
      {"too many arguments", 20, M, {Str(L"a"), I4(5), I2(3), I2(4)}, 0, 0x8002000E, "EMPTY", none, 0},
      {"last argument overflows short", 20, M, {Str(L"a"), I4(5), I4(70000)}, 0, 0x8002000A, "EMPTY", 0, 0},
      {"second argument not a number", 20, M, {Str(L"a"), Str(L"x"), I2(3)}, 0, 0x80020005, "EMPTY", 1, 0},
      {"first argument VT_NULL", 20, M, {Null(), I4(5), I2(3)}, 0, 0x80020005, "EMPTY", 2, 0},
      {"named argument on a method", 20, M, {Str(L"a"), I4(5), I2(3)}, 1, 0x80020007, "EMPTY", none, 0},
      {"method put", 20, P, {Str(L"a"), I4(5), I2(3)}, 1, 0x80020003, "EMPTY", none, 0},
      {"no flags", 20, 0, {Str(L"a"), I4(5), I2(3)}, 0, 0x80020003, "EMPTY", none, 0},
      {"unknown member", 99, M, {}, 0, 0x80020003, "EMPTY", none, 0},
      {"an event id is no member", 9, M, {}, 0, 0x80020003, "EMPTY", none, 0},
      {"BSTR property", 1, G, {}, 0, 0, "BSTR:fixture", none, 0},
      {"BOOL property", 3, G, {}, 0, 0, "BOOL:-1", none, 0},
      {"long property", 4, G, {}, 0, 0, "I4:305419896", none, 0},
      {"property read as a method", 4, M, {}, 0, 0, "I4:305419896", none, 0},
      {"property with its parameter", 7, G, {I2(2)}, 0, 0, "BSTR:two", none, 0},
      {"parameter converted", 7, G, {Str(L"3")}, 0, 0, "BSTR:three", none, 0},
      {"parameter missing", 7, G, {}, 0, 0x8002000E, "EMPTY", none, 0},
      {"property with an argument", 1, G, {I2(1)}, 0, 0x8002000E, "EMPTY", none, 0},
      {"put on a read-only property", 1, P, {Str(L"new")}, 1, 0x80020009, "EMPTY", none, 0x800A017F},
      {"put of a parameterised one", 7, P, {I2(1), Str(L"new")}, 1, 0x80020009, "EMPTY", none, 0x800A017F},
      {"put without the named argument", 1, P, {Str(L"new")}, 0, 0x80020004, "EMPTY", none, 0},
      {"put with a value too many", 1, P, {I2(1), Str(L"new")}, 1, 0x8002000E, "EMPTY", none, 0},
      {"method without a result", 22, M, {}, 0, 0, "EMPTY", none, 0},
      {"member that throws", 23, M, {}, 0, 0x80020009, "EMPTY", none, 0x8000FFFF},
  };
  for (const Row& r : rows) {
    const Outcome o = Call(d, r.id, r.flags, r.args, r.named);
    EXPECT_EQ(uint32_t(o.hr), r.hr) << r.what;
    EXPECT_EQ(o.result, r.result) << r.what;
    EXPECT_EQ(o.argErr, r.argErr) << r.what;
    EXPECT_EQ(uint32_t(o.scode), r.scode) << r.what;
  }

  // Another interface id; no argument block; a named argument other than DISPID_PROPERTYPUT.
  DISPPARAMS empty{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(d->Invoke(1, IID_IDispatch, 0, G, &empty, &result, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, G, nullptr, &result, nullptr, nullptr), E_INVALIDARG);
  VARIANT value = Str(L"v");
  DISPID other = 5;
  DISPPARAMS wrongName{&value, &other, 1, 1};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, P, &wrongName, nullptr, nullptr, nullptr), DISP_E_PARAMNOTFOUND);
  VariantClear(&value);
  // No place for the result: it is freed, and the put's exception needs no EXCEPINFO.
  VARIANT nameArgs[1];
  DISPPARAMS noArgs{nameArgs, nullptr, 0, 0};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, G, &noArgs, nullptr, nullptr, nullptr), S_OK);
  VARIANT newName = Str(L"x");
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS putArgs{&newName, &put, 1, 1};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, P, &putArgs, nullptr, nullptr, nullptr), DISP_E_EXCEPTION);
  VariantClear(&newName);

  // The calls that reached the control: the five successful Join calls and Touch.
  EXPECT_EQ(Call(d, 2, G, {}).result, "I2:5");
  EXPECT_EQ(d->Release(), 0u);
}

TEST_F(ControlTest, ListPropertiesAreArraysOfStringVariants) {
  FixtureLibrary lib;
  IDispatch* d = lib.Create<IDispatch>(IID_IDispatch);
  ASSERT_NE(d, nullptr);
  struct Row {
    DISPID id;
    std::vector<std::string> items;
  };
  for (const Row& r : {Row{5, {"one", "two", "three"}}, Row{6, {}}}) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(d->Invoke(r.id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr), S_OK);
    ASSERT_EQ(v.vt, 8204);  // VT_ARRAY | VT_VARIANT
    SAFEARRAY* a = v.parray;
    EXPECT_EQ(a->cDims, 1u);
    EXPECT_EQ(a->rgsabound[0].lLbound, 0);
    ASSERT_EQ(a->rgsabound[0].cElements, r.items.size());
    for (LONG i = 0; i < LONG(r.items.size()); ++i) {
      VARIANT e;
      ASSERT_EQ(SafeArrayGetElement(a, &i, &e), S_OK);
      EXPECT_EQ(Describe(e), "BSTR:" + r.items[size_t(i)]);
      VariantClear(&e);
    }
    EXPECT_EQ(VariantClear(&v), S_OK);
  }
  d->Release();
}

TEST_F(ControlTest, NamesInterfacesAndPropertyPages) {
  FixtureLibrary lib;
  IUnknown* unk = lib.Create<IUnknown>(IID_IUnknown);
  ASSERT_NE(unk, nullptr);

  // One identity: every interface answers IUnknown with the same pointer.
  struct Itf {
    const char* name;
    const IID& iid;
    bool present;
  };
  const Itf itfs[] = {{"IDispatch", IID_IDispatch, true},
                      {"primary dispatch interface", IID_DFixture, true},
                      {"IConnectionPointContainer", IID_IConnectionPointContainer, true},
                      {"ISpecifyPropertyPages", IID_ISpecifyPropertyPages, true},
                      {"IPersist", IID_IPersist, true},
                      {"event interface", IID_DFixtureEvents, false},
                      {"IClassFactory", IID_IClassFactory, false}};
  for (const Itf& i : itfs) {
    IUnknown* p = nullptr;
    const HRESULT hr = unk->QueryInterface(i.iid, reinterpret_cast<void**>(&p));
    EXPECT_EQ(hr, i.present ? S_OK : E_NOINTERFACE) << i.name;
    if (!p) continue;
    IUnknown* back = nullptr;
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, unk) << i.name;
    back->Release();
    p->Release();
  }

  IDispatch* d = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_DFixture, reinterpret_cast<void**>(&d)), S_OK);
  UINT count = 9;
  EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  // The type information of the dispatch interface, from the table: six plain properties as
  // variables; the property with a parameter and the four methods as functions.
  ITypeInfo* ti = nullptr;
  EXPECT_EQ(d->GetTypeInfo(1, 0, &ti), DISP_E_BADINDEX);
  ASSERT_EQ(d->GetTypeInfo(0, 0, &ti), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(attr->guid == IID_DFixture);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_EQ(attr->cVars, 6);
  EXPECT_EQ(attr->cFuncs, 5);
  ti->ReleaseTypeAttr(attr);
  std::map<MEMBERID, std::string> funcs;
  for (UINT i = 0; i < 5; ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(ti->GetFuncDesc(i, &f), S_OK);
    std::string text = std::to_string(f->invkind) + ":" + std::to_string(f->elemdescFunc.tdesc.vt) + "(";
    for (SHORT k = 0; k < f->cParams; ++k) text += (k ? "," : "") + std::to_string(f->lprgelemdescParam[k].tdesc.vt);
    funcs[f->memid] = text + ")";
    ti->ReleaseFuncDesc(f);
  }
  const std::map<MEMBERID, std::string> wantFuncs = {
      {7, "2:8(2)"}, {20, "1:8(8,3,2)"}, {21, "1:3(2)"}, {22, "1:24()"}, {23, "1:3()"}};
  EXPECT_EQ(funcs, wantFuncs);
  VARDESC* v = nullptr;
  ASSERT_EQ(ti->GetVarDesc(2, &v), S_OK);
  EXPECT_EQ(v->memid, 3);
  EXPECT_EQ(v->elemdescVar.tdesc.vt, VT_BOOL);
  EXPECT_EQ(v->varkind, VAR_DISPATCH);
  EXPECT_EQ(v->wVarFlags, VARFLAG_FREADONLY);
  ti->ReleaseVarDesc(v);
  EXPECT_EQ(ti->GetVarDesc(6, &v), TYPE_E_ELEMENTNOTFOUND);
  OLECHAR member[] = L"JOIN", second[] = L"small", first[] = L"Text";
  LPOLESTR bind[] = {member, second, first};
  MEMBERID bound[3] = {0, 0, 0};
  EXPECT_EQ(ti->GetIDsOfNames(bind, 3, bound), S_OK);
  EXPECT_EQ(bound[0], 20);
  EXPECT_EQ(bound[1], 2);
  EXPECT_EQ(bound[2], 0);
  ti->Release();
  OLECHAR name1[] = L"join";  // names ignore case
  OLECHAR name2[] = L"Ping";  // events are not members of the dispatch interface
  OLECHAR name3[] = L"a";     // not a parameter's name (IDispatch looks up members only)
  LPOLESTR names[] = {name1, name3};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 20);
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 20);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  names[0] = name2;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  EXPECT_EQ(d->GetIDsOfNames(IID_IDispatch, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
  d->Release();

  ISpecifyPropertyPages* pages = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)), S_OK);
  CAUUID ca{};
  ASSERT_EQ(pages->GetPages(&ca), S_OK);
  ASSERT_EQ(ca.cElems, 1u);
  EXPECT_TRUE(ca.pElems[0] == CLSID_FixturePage);
  CoTaskMemFree(ca.pElems);
  pages->Release();

  IPersist* persist = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)), S_OK);
  CLSID cls{};
  EXPECT_EQ(persist->GetClassID(&cls), S_OK);
  EXPECT_TRUE(cls == CLSID_FixtureCtrl);
  persist->Release();

  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_DFixture, &cp), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp, nullptr);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_DFixtureEvents, &cp), S_OK);
  IEnumConnectionPoints* e = nullptr;
  ASSERT_EQ(cpc->EnumConnectionPoints(&e), S_OK);
  IConnectionPoint* listed = nullptr;
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(1, &listed, &fetched), S_OK);
  EXPECT_EQ(listed, cp);
  listed->Release();
  EXPECT_EQ(e->Next(1, &listed, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  e->Release();
  cp->Release();
  cpc->Release();

  // The property page object of the second factory.
  IClassFactory* pageFactory = nullptr;
  ASSERT_EQ(lib.getClassObject(CLSID_FixturePage, IID_IClassFactory, reinterpret_cast<void**>(&pageFactory)), S_OK);
  IUnknown* page = nullptr;
  EXPECT_EQ(pageFactory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&page)), E_NOINTERFACE);
  EXPECT_EQ(page, nullptr);
  IUnknown* aggregated = nullptr;
  EXPECT_EQ(pageFactory->CreateInstance(unk, IID_IUnknown, reinterpret_cast<void**>(&aggregated)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(aggregated, nullptr);
  ASSERT_EQ(pageFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&page)), S_OK);
  EXPECT_EQ(lib.canUnloadNow(), S_FALSE);
  EXPECT_EQ(unk->Release(), 0u);
  EXPECT_EQ(lib.canUnloadNow(), S_FALSE);  // the page is still alive
  EXPECT_EQ(page->Release(), 0u);
  EXPECT_EQ(lib.canUnloadNow(), S_OK);
  IUnknown* gone = nullptr;
  EXPECT_EQ(lib.getClassObject(CLSID_NULL, IID_IClassFactory, reinterpret_cast<void**>(&gone)),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(gone, nullptr);
}

// Events come from the table: each sink gets each event with the arguments in published order;
// a sink that fails or throws keeps the event from no other sink, and the control's guard sees
// the exception once (with the code of a C++ exception) and goes on.
TEST_F(ControlTest, EventsReachEverySinkAndASinkThatThrowsStopsNothing) {
  FixtureLibrary lib;
  IDispatch* d = lib.Create<IDispatch>(IID_IDispatch);
  ASSERT_NE(d, nullptr);
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(d->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_DFixtureEvents, &cp), S_OK);
  cpc->Release();

  Sink first(IID_DFixtureEvents), failing(IID_DFixtureEvents, Sink::kFail), throwing(IID_DFixtureEvents, Sink::kThrow),
      last(IID_DFixtureEvents);
  DWORD cookies[4] = {};
  Sink* sinks[4] = {&first, &failing, &throwing, &last};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(cp->Advise(sinks[i], &cookies[i]), S_OK);

  struct Row {
    short which;
    const char* event;  // what every sink saw, or "" for nothing
    LONG guard;         // what the control's guard caught
  };
  const Row rows[] = {
      {1, "1(BSTR:hello,I4:7)", LONG(0xE06D7363)},
      {2, "2()", LONG(0xE06D7363)},
      {3, "3(BOOL:-1,I2:-2)", LONG(0xE06D7363)},
      {4, "", 0},  // types other than the table's: not fired
      {5, "", 0},  // no such event
      {6, "1(BSTR:null,I4:-1)", LONG(0xE06D7363)},
  };
  for (const Row& r : rows) {
    for (Sink* s : sinks) s->calls.clear();
    const Outcome o = Call(d, 21, DISPATCH_METHOD, {comtest::I2(r.which)});
    EXPECT_EQ(o.hr, S_OK) << r.which;
    EXPECT_EQ(o.result, "I4:" + std::to_string(r.guard)) << r.which;
    for (Sink* s : sinks) {
      if (*r.event) {
        ASSERT_EQ(s->calls.size(), 1u) << r.which;
        EXPECT_EQ(s->calls[0], r.event) << r.which;
      } else {
        EXPECT_TRUE(s->calls.empty()) << r.which;
      }
    }
  }

  // Without the throwing sink the guard sees nothing; unadvised sinks hear nothing.
  EXPECT_EQ(cp->Unadvise(cookies[2]), S_OK);
  EXPECT_EQ(throwing.refs, 1u);
  for (Sink* s : sinks) s->calls.clear();
  EXPECT_EQ(Call(d, 21, DISPATCH_METHOD, {comtest::I2(2)}).result, "I4:0");
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(failing.calls.size(), 1u);
  EXPECT_TRUE(throwing.calls.empty());
  EXPECT_EQ(last.calls.size(), 1u);

  // Releasing the control releases the sinks still advised.
  cp->Release();
  EXPECT_EQ(d->Release(), 0u);
  for (Sink* s : sinks) EXPECT_EQ(s->refs, 1u);
}

std::vector<std::string>& Observed() {
  static std::vector<std::string> seen;
  return seen;
}
void Observe(const char* what) { Observed().push_back(what); }

TEST_F(ControlTest, ModuleStartsOnItsFirstEntryAndEndsWhenUnloaded) {
  Observed().clear();
  {
    FixtureLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    lib.setObserver(&Observe);
    EXPECT_TRUE(Observed().empty());
    EXPECT_EQ(lib.canUnloadNow(), S_OK);  // the first entry starts the module
    EXPECT_EQ(Observed(), std::vector<std::string>{"InitInstance"});

    // Live objects and server locks keep it loaded.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(lib.getClassObject(CLSID_FixtureCtrl, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(lib.canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(lib.canUnloadNow(), S_OK);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_NE(a, b);  // a new object each time
    IUnknown* c = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&c)), E_NOINTERFACE);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(lib.canUnloadNow(), S_FALSE);
    a->Release();
    EXPECT_EQ(lib.canUnloadNow(), S_FALSE);
    b->Release();
    EXPECT_EQ(lib.canUnloadNow(), S_OK);
    EXPECT_EQ(Observed(), std::vector<std::string>{"InitInstance"});
  }
  // FreeLibrary unloaded it: ExitInstance ran once.
  EXPECT_EQ(Observed(), (std::vector<std::string>{"InitInstance", "ExitInstance"}));

  // An InitInstance that fails ends the module at once; it then serves no class.
  Observed().clear();
  {
    FixtureLibrary lib;
    lib.setObserver(&Observe);
    lib.configure(1, 0);
    IClassFactory* factory = nullptr;
    EXPECT_EQ(lib.getClassObject(CLSID_FixtureCtrl, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(Observed(), (std::vector<std::string>{"InitInstance", "ExitInstance"}));
  }
  EXPECT_EQ(Observed(), (std::vector<std::string>{"InitInstance", "ExitInstance"}));
}

}  // namespace
