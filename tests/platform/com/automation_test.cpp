// OLE Automation types against their published layouts and values: HRESULTs, GUIDs, BSTR,
// VARIANT with its conversions, SAFEARRAY, DISPPARAMS, EXCEPINFO.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <comcat.h>
#include <olectl.h>

namespace {

uint32_t U(HRESULT hr) { return uint32_t(hr); }

TEST(ComValues, PublishedHresultsAndConstants) {
  struct Row {
    const char* name;
    HRESULT value;
    uint32_t published;
  };
  const Row rows[] = {
      {"E_UNEXPECTED", E_UNEXPECTED, 0x8000FFFF},
      {"E_NOTIMPL", E_NOTIMPL, 0x80004001},
      {"E_NOINTERFACE", E_NOINTERFACE, 0x80004002},
      {"E_POINTER", E_POINTER, 0x80004003},
      {"E_FAIL", E_FAIL, 0x80004005},
      {"E_OUTOFMEMORY", E_OUTOFMEMORY, 0x8007000E},
      {"E_INVALIDARG", E_INVALIDARG, 0x80070057},
      {"CLASS_E_NOAGGREGATION", CLASS_E_NOAGGREGATION, 0x80040110},
      {"CLASS_E_CLASSNOTAVAILABLE", CLASS_E_CLASSNOTAVAILABLE, 0x80040111},
      {"REGDB_E_CLASSNOTREG", REGDB_E_CLASSNOTREG, 0x80040154},
      {"CO_E_CLASSSTRING", CO_E_CLASSSTRING, 0x800401F3},
      {"DISP_E_UNKNOWNINTERFACE", DISP_E_UNKNOWNINTERFACE, 0x80020001},
      {"DISP_E_MEMBERNOTFOUND", DISP_E_MEMBERNOTFOUND, 0x80020003},
      {"DISP_E_PARAMNOTFOUND", DISP_E_PARAMNOTFOUND, 0x80020004},
      {"DISP_E_TYPEMISMATCH", DISP_E_TYPEMISMATCH, 0x80020005},
      {"DISP_E_UNKNOWNNAME", DISP_E_UNKNOWNNAME, 0x80020006},
      {"DISP_E_NONAMEDARGS", DISP_E_NONAMEDARGS, 0x80020007},
      {"DISP_E_BADVARTYPE", DISP_E_BADVARTYPE, 0x80020008},
      {"DISP_E_EXCEPTION", DISP_E_EXCEPTION, 0x80020009},
      {"DISP_E_OVERFLOW", DISP_E_OVERFLOW, 0x8002000A},
      {"DISP_E_BADINDEX", DISP_E_BADINDEX, 0x8002000B},
      {"DISP_E_ARRAYISLOCKED", DISP_E_ARRAYISLOCKED, 0x8002000D},
      {"DISP_E_BADPARAMCOUNT", DISP_E_BADPARAMCOUNT, 0x8002000E},
      {"TYPE_E_REGISTRYACCESS", TYPE_E_REGISTRYACCESS, 0x8002801C},
      {"TYPE_E_LIBNOTREGISTERED", TYPE_E_LIBNOTREGISTERED, 0x8002801D},
      {"TYPE_E_CANTLOADLIBRARY", TYPE_E_CANTLOADLIBRARY, 0x80029C4A},
      {"SELFREG_E_TYPELIB", SELFREG_E_TYPELIB, 0x80040200},
      {"SELFREG_E_CLASS", SELFREG_E_CLASS, 0x80040201},
      {"CONNECT_E_NOCONNECTION", CONNECT_E_NOCONNECTION, 0x80040200},
      {"CONNECT_E_CANNOTCONNECT", CONNECT_E_CANNOTCONNECT, 0x80040202},
      {"CTL_E_SETNOTSUPPORTED", CTL_E_SETNOTSUPPORTED, 0x800A017F},
  };
  for (const Row& r : rows) EXPECT_EQ(U(r.value), r.published) << r.name;

  EXPECT_EQ(DISPATCH_METHOD, 1);
  EXPECT_EQ(DISPATCH_PROPERTYGET, 2);
  EXPECT_EQ(DISPATCH_PROPERTYPUT, 4);
  EXPECT_EQ(DISPATCH_PROPERTYPUTREF, 8);
  EXPECT_EQ(DISPID_PROPERTYPUT, -3);
  EXPECT_EQ(DISPID_UNKNOWN, -1);
  EXPECT_EQ(VARIANT_TRUE, -1);
  EXPECT_EQ(VARIANT_FALSE, 0);
  const struct {
    int vt;
    int published;
  } types[] = {{VT_EMPTY, 0}, {VT_NULL, 1},     {VT_I2, 2},      {VT_I4, 3},       {VT_BSTR, 8},
               {VT_DISPATCH, 9}, {VT_ERROR, 10}, {VT_BOOL, 11},  {VT_VARIANT, 12}, {VT_UNKNOWN, 13},
               {VT_UI1, 17},  {VT_ARRAY, 0x2000}, {VT_BYREF, 0x4000}};
  for (const auto& t : types) EXPECT_EQ(t.vt, t.published);
  EXPECT_EQ(VT_ARRAY | VT_VARIANT, 8204);
  EXPECT_EQ(OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT | OLEMISC_SETCLIENTSITEFIRST,
            0x20091);
}

TEST(ComValues, GuidLayoutTextAndPublishedIds) {
  EXPECT_EQ(sizeof(GUID), 16u);
  EXPECT_EQ(offsetof(GUID, Data2), 4u);
  EXPECT_EQ(offsetof(GUID, Data3), 6u);
  EXPECT_EQ(offsetof(GUID, Data4), 8u);

  const struct {
    const char* name;
    const GUID& id;
    const wchar_t* text;
  } ids[] = {
      {"IID_IUnknown", IID_IUnknown, L"{00000000-0000-0000-C000-000000000046}"},
      {"IID_IClassFactory", IID_IClassFactory, L"{00000001-0000-0000-C000-000000000046}"},
      {"IID_IDispatch", IID_IDispatch, L"{00020400-0000-0000-C000-000000000046}"},
      {"IID_ITypeLib", IID_ITypeLib, L"{00020402-0000-0000-C000-000000000046}"},
      {"IID_IPersist", IID_IPersist, L"{0000010C-0000-0000-C000-000000000046}"},
      {"IID_IConnectionPointContainer", IID_IConnectionPointContainer, L"{B196B284-BAB4-101A-B69C-00AA00341D07}"},
      {"IID_IEnumConnectionPoints", IID_IEnumConnectionPoints, L"{B196B285-BAB4-101A-B69C-00AA00341D07}"},
      {"IID_IConnectionPoint", IID_IConnectionPoint, L"{B196B286-BAB4-101A-B69C-00AA00341D07}"},
      {"IID_IEnumConnections", IID_IEnumConnections, L"{B196B287-BAB4-101A-B69C-00AA00341D07}"},
      {"IID_ISpecifyPropertyPages", IID_ISpecifyPropertyPages, L"{B196B28B-BAB4-101A-B69C-00AA00341D07}"},
      {"IID_ICatRegister", IID_ICatRegister, L"{0002E012-0000-0000-C000-000000000046}"},
      {"CLSID_StdComponentCategoriesMgr", CLSID_StdComponentCategoriesMgr, L"{0002E005-0000-0000-C000-000000000046}"},
      {"GUID_NULL", GUID_NULL, L"{00000000-0000-0000-0000-000000000000}"},
  };
  for (const auto& i : ids) {
    OLECHAR buf[39];
    ASSERT_EQ(StringFromGUID2(i.id, buf, 39), 39) << i.name;
    EXPECT_STREQ(buf, i.text) << i.name;
    GUID back{};
    EXPECT_EQ(IIDFromString(i.text, &back), S_OK) << i.name;
    EXPECT_TRUE(IsEqualGUID(back, i.id)) << i.name;
  }

  // Data1 is a 32-bit number, Data4 bytes in order; either case of hexadecimal digit reads.
  const GUID g = {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(g, buf, 38), 0);  // 38 characters do not hold the terminator
  EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
  EXPECT_STREQ(buf, L"{01234567-89AB-CDEF-FEDC-BA9876543210}");
  CLSID c{};
  EXPECT_EQ(CLSIDFromString(L"{01234567-89ab-cdef-fedc-ba9876543210}", &c), S_OK);
  EXPECT_TRUE(c == g);
  for (const wchar_t* bad : {L"01234567-89AB-CDEF-FEDC-BA9876543210", L"{01234567-89AB-CDEF-FEDC-BA9876543210",
                             L"{01234567-89AB-CDEF-FEDCBA-9876543210}", L"{0123456G-89AB-CDEF-FEDC-BA9876543210}",
                             L"{01234567-89AB-CDEF-FEDC-BA9876543210}x", L""}) {
    IID i{};
    EXPECT_EQ(U(IIDFromString(bad, &i)), 0x800401F4u) << plat::WideToUtf8(bad);  // CO_E_IIDSTRING
  }
  EXPECT_EQ(CLSIDFromString(nullptr, &c), S_OK);
  EXPECT_TRUE(c == CLSID_NULL);
}

// A BSTR points at its first character; the 32-bit word before it holds the byte length without
// the terminator; a zero character follows the last one.
TEST(ComBstr, LengthWordAndTerminatorAsPublished) {
  auto lengthWord = [](BSTR s) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const char*>(s) - 4, 4);
    return n;
  };
  BSTR s = SysAllocString(L"Ticket");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(lengthWord(s), 6 * sizeof(OLECHAR));
  EXPECT_EQ(SysStringLen(s), 6u);
  EXPECT_EQ(SysStringByteLen(s), 6 * sizeof(OLECHAR));
  EXPECT_EQ(s[6], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % alignof(OLECHAR), 0u);
  SysFreeString(s);

  // Embedded zeros count; a NULL source gives zeroed characters.
  const OLECHAR withZero[] = {L'a', 0, L'b'};
  s = SysAllocStringLen(withZero, 3);
  EXPECT_EQ(lengthWord(s), 3 * sizeof(OLECHAR));
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(std::wstring(s, 3), std::wstring(withZero, 3));
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
  s = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(s), 4u);
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(s[i], 0);
  SysFreeString(s);

  s = SysAllocString(L"");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(lengthWord(s), 0u);
  EXPECT_EQ(s[0], 0);
  SysFreeString(s);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(ComVariant, LayoutAsPublished) {
  // vt, three reserved words, then the value area of two pointers at offset 8.
  EXPECT_EQ(offsetof(VARIANT, vt), 0u);
  EXPECT_EQ(offsetof(VARIANT, wReserved1), 2u);
  EXPECT_EQ(offsetof(VARIANT, wReserved3), 6u);
  EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
  EXPECT_EQ(offsetof(VARIANT, bstrVal), 8u);
  EXPECT_EQ(offsetof(VARIANT, parray), 8u);
  EXPECT_EQ(sizeof(VARIANT), 8 + 2 * sizeof(void*));
  EXPECT_EQ(sizeof(VARIANT_BOOL), 2u);
  EXPECT_EQ(sizeof(VARTYPE), 2u);

  EXPECT_EQ(offsetof(DISPPARAMS, rgvarg), 0u);
  EXPECT_EQ(offsetof(DISPPARAMS, rgdispidNamedArgs), sizeof(void*));
  EXPECT_EQ(offsetof(DISPPARAMS, cArgs), 2 * sizeof(void*));
  EXPECT_EQ(offsetof(DISPPARAMS, cNamedArgs), 2 * sizeof(void*) + 4);

  EXPECT_EQ(offsetof(EXCEPINFO, wCode), 0u);
  EXPECT_EQ(offsetof(EXCEPINFO, wReserved), 2u);
  EXPECT_EQ(offsetof(EXCEPINFO, bstrSource), sizeof(void*));
  EXPECT_EQ(offsetof(EXCEPINFO, bstrDescription), 2 * sizeof(void*));
  EXPECT_EQ(offsetof(EXCEPINFO, bstrHelpFile), 3 * sizeof(void*));
  EXPECT_EQ(offsetof(EXCEPINFO, dwHelpContext), 4 * sizeof(void*));
  EXPECT_EQ(offsetof(EXCEPINFO, pvReserved), 5 * sizeof(void*));
  EXPECT_EQ(offsetof(EXCEPINFO, pfnDeferredFillIn), 6 * sizeof(void*));
  EXPECT_EQ(offsetof(EXCEPINFO, scode), 7 * sizeof(void*));

  EXPECT_EQ(offsetof(CONNECTDATA, pUnk), 0u);
  EXPECT_EQ(offsetof(CONNECTDATA, dwCookie), sizeof(void*));
  EXPECT_EQ(offsetof(CAUUID, pElems), sizeof(void*));
  EXPECT_EQ(offsetof(CATEGORYINFO, lcid), 16u);
  EXPECT_EQ(offsetof(CATEGORYINFO, szDescription), 20u);
  EXPECT_EQ(sizeof(CATEGORYINFO::szDescription) / sizeof(OLECHAR), 128u);
  // Type information (64-bit).
  EXPECT_EQ(sizeof(TYPEDESC), 16u);
  EXPECT_EQ(sizeof(ELEMDESC), 32u);
  EXPECT_EQ(offsetof(ELEMDESC, paramdesc), 16u);
  EXPECT_EQ(sizeof(TYPEATTR), 96u);
  EXPECT_EQ(offsetof(TYPEATTR, lpstrSchema), 32u);
  EXPECT_EQ(offsetof(TYPEATTR, typekind), 44u);
  EXPECT_EQ(offsetof(TYPEATTR, cFuncs), 48u);
  EXPECT_EQ(offsetof(TYPEATTR, wTypeFlags), 58u);
  EXPECT_EQ(offsetof(TYPEATTR, tdescAlias), 64u);
  EXPECT_EQ(sizeof(FUNCDESC), 88u);
  EXPECT_EQ(offsetof(FUNCDESC, lprgelemdescParam), 16u);
  EXPECT_EQ(offsetof(FUNCDESC, invkind), 28u);
  EXPECT_EQ(offsetof(FUNCDESC, cParams), 36u);
  EXPECT_EQ(offsetof(FUNCDESC, elemdescFunc), 48u);
  EXPECT_EQ(offsetof(FUNCDESC, wFuncFlags), 80u);
  EXPECT_EQ(sizeof(VARDESC), 64u);
  EXPECT_EQ(offsetof(VARDESC, elemdescVar), 24u);
  EXPECT_EQ(offsetof(VARDESC, wVarFlags), 56u);
  EXPECT_EQ(offsetof(VARDESC, varkind), 60u);
}

VARIANT Make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

VARIANT Text(const wchar_t* s) {
  VARIANT v = Make(VT_BSTR);
  v.bstrVal = SysAllocString(s);
  return v;
}

// What VariantChangeType gives: an HRESULT and, on success, the value as text.
std::string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return "I2:" + std::to_string(v.iVal);
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_BSTR: return "BSTR:" + plat::WideToUtf8(std::wstring(v.bstrVal ? v.bstrVal : L"", SysStringLen(v.bstrVal)));
    default: return "vt" + std::to_string(v.vt);
  }
}

TEST(ComVariant, ChangeTypeTable) {
  VARIANT i2 = Make(VT_I2);
  i2.iVal = -7;
  VARIANT i4 = Make(VT_I4);
  i4.lVal = 70000;
  VARIANT i4small = Make(VT_I4);
  i4small.lVal = -32768;
  VARIANT ui1 = Make(VT_UI1);
  ui1.bVal = 200;
  VARIANT ui4 = Make(VT_UI4);
  ui4.ulVal = 0x80000000u;
  VARIANT t = Make(VT_BOOL);
  t.boolVal = VARIANT_TRUE;
  VARIANT f = Make(VT_BOOL);
  f.boolVal = VARIANT_FALSE;
  VARIANT empty = Make(VT_EMPTY);
  VARIANT null = Make(VT_NULL);
  VARIANT r8 = Make(VT_R8);
  r8.dblVal = 1.0;
  VARIANT s12 = Text(L"  -12 ");
  VARIANT sBig = Text(L"32768");
  VARIANT sHuge = Text(L"99999999999999999999");
  VARIANT sWord = Text(L"12a");
  VARIANT sEmpty = Text(L"");
  VARIANT sNull = Make(VT_BSTR);
  sNull.bstrVal = nullptr;

  struct Row {
    const char* what;
    const VARIANT* src;
    VARTYPE to;
    uint32_t hr;
    const char* result;
  };
  const Row rows[] = {
      {"I2 to I4", &i2, VT_I4, 0, "I4:-7"},
      {"I2 to BSTR", &i2, VT_BSTR, 0, "BSTR:-7"},
      {"I4 to I2 overflow", &i4, VT_I2, 0x8002000A, nullptr},
      {"I4 -32768 to I2", &i4small, VT_I2, 0, "I2:-32768"},
      {"I4 to BSTR", &i4, VT_BSTR, 0, "BSTR:70000"},
      {"UI1 to I2", &ui1, VT_I2, 0, "I2:200"},
      {"UI4 2^31 to I4 overflow", &ui4, VT_I4, 0x8002000A, nullptr},
      {"BOOL true to I4", &t, VT_I4, 0, "I4:-1"},
      {"BOOL false to I2", &f, VT_I2, 0, "I2:0"},
      {"BOOL true to BSTR", &t, VT_BSTR, 0, "BSTR:-1"},
      {"EMPTY to I4", &empty, VT_I4, 0, "I4:0"},
      {"EMPTY to BSTR", &empty, VT_BSTR, 0, "BSTR:"},
      {"NULL to I4", &null, VT_I4, 0x80020005, nullptr},
      {"NULL to BSTR", &null, VT_BSTR, 0x80020005, nullptr},
      {"R8 1.0 to I4", &r8, VT_I4, 0, "I4:1"},
      {"text with blanks to I2", &s12, VT_I2, 0, "I2:-12"},
      {"text 32768 to I2 overflow", &sBig, VT_I2, 0x8002000A, nullptr},
      {"text 32768 to I4", &sBig, VT_I4, 0, "I4:32768"},
      {"text beyond 64 bits to I4", &sHuge, VT_I4, 0x8002000A, nullptr},
      {"word to I4", &sWord, VT_I4, 0x80020005, nullptr},
      {"empty text to I4", &sEmpty, VT_I4, 0x80020005, nullptr},
      {"NULL text to I4", &sNull, VT_I4, 0x80020005, nullptr},
      {"text to BSTR", &s12, VT_BSTR, 0, "BSTR:  -12 "},
      {"NULL text to BSTR", &sNull, VT_BSTR, 0, "BSTR:"},
      {"I4 to DISPATCH", &i4, VT_DISPATCH, 0x80020005, nullptr},
  };
  for (const Row& r : rows) {
    VARIANT out = Make(VT_I2);
    out.iVal = 4321;  // a failed conversion leaves it as it was
    const HRESULT hr = VariantChangeType(&out, r.src, 0, r.to);
    EXPECT_EQ(U(hr), r.hr) << r.what;
    if (r.result) {
      EXPECT_EQ(Describe(out), r.result) << r.what;
    } else {
      EXPECT_EQ(Describe(out), "I2:4321") << r.what;
    }
    VariantClear(&out);
  }
  // In place: the source is replaced only by a result.
  VARIANT inPlace = Text(L"41");
  EXPECT_EQ(VariantChangeType(&inPlace, &inPlace, 0, VT_I4), S_OK);
  EXPECT_EQ(Describe(inPlace), "I4:41");
  VARIANT stays = Text(L"x");
  EXPECT_EQ(U(VariantChangeType(&stays, &stays, 0, VT_I4)), 0x80020005u);
  EXPECT_EQ(Describe(stays), "BSTR:x");
  for (VARIANT* v : {&s12, &sBig, &sHuge, &sWord, &sEmpty, &stays}) VariantClear(v);
}

// Script hosts pass numbers as doubles and variables by reference: doubles round to the nearest
// integer, a half to the even one; a reference is read through.
TEST(ComVariant, ChangeTypeRoundsDoublesAndReadsReferences) {
  struct Number {
    double value;
    VARTYPE to;
    uint32_t hr;
    const char* result;
  };
  const Number numbers[] = {
      {2.5, VT_I4, 0, "I4:2"},
      {3.5, VT_I4, 0, "I4:4"},
      {-2.5, VT_I4, 0, "I4:-2"},
      {-3.5, VT_I2, 0, "I2:-4"},
      {0.5, VT_I2, 0, "I2:0"},
      {1.5, VT_I2, 0, "I2:2"},
      {2.4999, VT_I4, 0, "I4:2"},
      {2.5001, VT_I4, 0, "I4:3"},
      {-0.4, VT_I4, 0, "I4:0"},
      {-7.6, VT_I4, 0, "I4:-8"},
      {32767.4, VT_I2, 0, "I2:32767"},
      {32767.5, VT_I2, 0x8002000A, nullptr},
      {-32768.5, VT_I2, 0, "I2:-32768"},
      {-32769.0, VT_I2, 0x8002000A, nullptr},
      {2147483647.0, VT_I4, 0, "I4:2147483647"},
      {2147483647.5, VT_I4, 0x8002000A, nullptr},
      {-2147483648.5, VT_I4, 0, "I4:-2147483648"},
      {1e300, VT_I4, 0x8002000A, nullptr},
      {-1e300, VT_I2, 0x8002000A, nullptr},
      {std::nan(""), VT_I4, 0x8002000A, nullptr},
      {1.5, VT_BSTR, 0x80020005, nullptr},
  };
  for (const Number& n : numbers) {
    for (VARTYPE from : {VARTYPE(VT_R8), VARTYPE(VT_R4)}) {
      // The single-precision rows: only values a float holds exactly.
      if (from == VT_R4 && double(float(n.value)) != n.value && !std::isnan(n.value)) continue;
      VARIANT src = Make(from);
      if (from == VT_R8)
        src.dblVal = n.value;
      else
        src.fltVal = float(n.value);
      VARIANT out = Make(VT_I2);
      out.iVal = 4321;
      EXPECT_EQ(U(VariantChangeType(&out, &src, 0, n.to)), n.hr) << n.value << " from vt " << from;
      EXPECT_EQ(Describe(out), n.result ? n.result : "I2:4321") << n.value << " from vt " << from;
      VariantClear(&out);
    }
  }

  SHORT shortValue = -300;
  LONG longValue = 123456;
  double doubleValue = 41.5;
  BSTR text = SysAllocString(L"77");
  VARIANT_BOOL yes = VARIANT_TRUE;
  VARIANT inner = Make(VT_R8);
  inner.dblVal = 6.5;
  VARIANT innerRef = Make(VT_I2 | VT_BYREF);
  innerRef.piVal = &shortValue;
  struct Ref {
    const char* what;
    VARTYPE vt;
    void* ref;
    VARTYPE to;
    uint32_t hr;
    const char* result;
  };
  const Ref refs[] = {
      {"I2 reference to I4", VT_I2, &shortValue, VT_I4, 0, "I4:-300"},
      {"I2 reference to I2", VT_I2, &shortValue, VT_I2, 0, "I2:-300"},
      {"I4 reference to I2 overflow", VT_I4, &longValue, VT_I2, 0x8002000A, nullptr},
      {"I4 reference to BSTR", VT_I4, &longValue, VT_BSTR, 0, "BSTR:123456"},
      {"R8 reference to I4", VT_R8, &doubleValue, VT_I4, 0, "I4:42"},
      {"BSTR reference to I2", VT_BSTR, &text, VT_I2, 0, "I2:77"},
      {"BSTR reference to BSTR", VT_BSTR, &text, VT_BSTR, 0, "BSTR:77"},
      {"BOOL reference to I4", VT_BOOL, &yes, VT_I4, 0, "I4:-1"},
      {"VARIANT reference to a double", VT_VARIANT, &inner, VT_I4, 0, "I4:6"},
      {"VARIANT reference to a reference", VT_VARIANT, &innerRef, VT_I2, 0, "I2:-300"},
      {"null reference", VT_I4, nullptr, VT_I4, 0x80070057, nullptr},
      {"DISPATCH reference", VT_DISPATCH, &longValue, VT_I4, 0x80020005, nullptr},
  };
  for (const Ref& r : refs) {
    VARIANT src = Make(VARTYPE(r.vt | VT_BYREF));
    src.byref = r.ref;
    VARIANT out = Make(VT_I2);
    out.iVal = 4321;
    EXPECT_EQ(U(VariantChangeType(&out, &src, 0, r.to)), r.hr) << r.what;
    EXPECT_EQ(Describe(out), r.result ? r.result : "I2:4321") << r.what;
    VariantClear(&out);
    // The referenced value is the caller's and stays as it was.
    EXPECT_EQ(src.vt, VARTYPE(r.vt | VT_BYREF)) << r.what;
  }
  EXPECT_EQ(shortValue, -300);
  EXPECT_EQ(plat::WideToUtf8(text), "77");
  // In place: the reference is replaced by the value, the referenced text stays the caller's.
  VARIANT inPlace = Make(VT_BSTR | VT_BYREF);
  inPlace.pbstrVal = &text;
  EXPECT_EQ(VariantChangeType(&inPlace, &inPlace, 0, VT_BSTR), S_OK);
  ASSERT_EQ(inPlace.vt, VT_BSTR);
  EXPECT_NE(inPlace.bstrVal, text);
  VariantClear(&inPlace);
  SysFreeString(text);
}

// A unknown that counts its references, for VariantCopy and VariantClear.
struct Counted : IUnknown {
  ULONG refs = 1;
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

TEST(ComVariant, ClearAndCopyOwnWhatTheyHold) {
  VARIANT a = Text(L"copy me");
  VARIANT b = Make(VT_I4);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.vt, VT_BSTR);
  EXPECT_NE(b.bstrVal, a.bstrVal);  // a string of its own
  EXPECT_EQ(Describe(b), "BSTR:copy me");
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(Describe(b), "BSTR:copy me");
  VariantClear(&b);

  Counted unk;
  VARIANT u = Make(VT_UNKNOWN);
  u.punkVal = &unk;
  VARIANT u2;
  VariantInit(&u2);
  ASSERT_EQ(VariantCopy(&u2, &u), S_OK);
  EXPECT_EQ(unk.refs, 2u);
  VariantClear(&u2);
  EXPECT_EQ(unk.refs, 1u);
  // A reference is not owned: clearing it releases nothing.
  VARIANT byref = Make(VT_BYREF | VT_UNKNOWN);
  IUnknown* p = &unk;
  byref.byref = &p;
  EXPECT_EQ(VariantClear(&byref), S_OK);
  EXPECT_EQ(unk.refs, 1u);

  VARIANT bad = Make(0x0FFF);
  EXPECT_EQ(U(VariantClear(&bad)), 0x80020008u);  // DISP_E_BADVARTYPE
  EXPECT_EQ(bad.vt, 0x0FFF);

  // An array in a variant is copied and destroyed with it.
  VARIANT arr = Make(VT_ARRAY | VT_BSTR);
  arr.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  LONG i = 1;
  BSTR s = SysAllocString(L"two");
  ASSERT_EQ(SafeArrayPutElement(arr.parray, &i, s), S_OK);
  SysFreeString(s);
  VARIANT arr2;
  VariantInit(&arr2);
  ASSERT_EQ(VariantCopy(&arr2, &arr), S_OK);
  EXPECT_NE(arr2.parray, arr.parray);
  VariantClear(&arr);
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(arr2.parray, &i, &got), S_OK);
  EXPECT_STREQ(got, L"two");
  SysFreeString(got);
  // A locked array is not destroyed, and the variant keeps it.
  ASSERT_EQ(SafeArrayLock(arr2.parray), S_OK);
  EXPECT_EQ(U(VariantClear(&arr2)), 0x8002000Du);  // DISP_E_ARRAYISLOCKED
  EXPECT_EQ(arr2.vt, VT_ARRAY | VT_BSTR);
  ASSERT_EQ(SafeArrayUnlock(arr2.parray), S_OK);
  EXPECT_EQ(VariantClear(&arr2), S_OK);
}

TEST(ComSafeArray, LayoutAndOneDimensionAsPublished) {
  EXPECT_EQ(offsetof(SAFEARRAY, cDims), 0u);
  EXPECT_EQ(offsetof(SAFEARRAY, fFeatures), 2u);
  EXPECT_EQ(offsetof(SAFEARRAY, cbElements), 4u);
  EXPECT_EQ(offsetof(SAFEARRAY, cLocks), 8u);
  EXPECT_EQ(offsetof(SAFEARRAY, pvData), sizeof(void*) == 8 ? 16u : 12u);
  EXPECT_EQ(offsetof(SAFEARRAY, rgsabound), sizeof(void*) == 8 ? 24u : 16u);
  EXPECT_EQ(sizeof(SAFEARRAYBOUND), 8u);
  EXPECT_EQ(offsetof(SAFEARRAYBOUND, lLbound), 4u);

  struct Row {
    VARTYPE vt;
    unsigned features;  // FADF_HAVEVARTYPE 0x80, FADF_BSTR 0x100, FADF_VARIANT 0x800
    size_t element;
  };
  const Row rows[] = {{VT_VARIANT, 0x880, sizeof(VARIANT)},
                      {VT_BSTR, 0x180, sizeof(void*)},
                      {VT_I4, 0x80, 4},
                      {VT_I2, 0x80, 2},
                      {VT_BOOL, 0x80, 2},
                      {VT_UI1, 0x80, 1}};
  for (const Row& r : rows) {
    SAFEARRAY* a = SafeArrayCreateVector(r.vt, 0, 3);
    ASSERT_NE(a, nullptr) << r.vt;
    EXPECT_EQ(a->cDims, 1u);
    EXPECT_EQ(a->fFeatures, r.features) << r.vt;
    EXPECT_EQ(a->cbElements, r.element) << r.vt;
    EXPECT_EQ(a->cLocks, 0u);
    EXPECT_EQ(a->rgsabound[0].cElements, 3u);
    EXPECT_EQ(a->rgsabound[0].lLbound, 0);
    // The element type is the 32-bit word before the descriptor.
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(a) - 4, 4);
    EXPECT_EQ(word, r.vt);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
    EXPECT_EQ(vt, r.vt);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
  }

  // Variants of strings with a lower bound of 5: what a list-valued property returns.
  SAFEARRAYBOUND bound{2, 5};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 1, &bound);
  ASSERT_NE(a, nullptr);
  LONG lb = 0, ub = 0;
  EXPECT_EQ(SafeArrayGetDim(a), 1u);
  EXPECT_EQ(SafeArrayGetLBound(a, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(a, 1, &ub), S_OK);
  EXPECT_EQ(lb, 5);
  EXPECT_EQ(ub, 6);
  EXPECT_EQ(U(SafeArrayGetLBound(a, 2, &lb)), 0x8002000Bu);  // DISP_E_BADINDEX
  for (LONG i : {5L, 6L}) {
    VARIANT v = Text(i == 5 ? L"LOW" : L"HIGH");
    EXPECT_EQ(SafeArrayPutElement(a, &i, &v), S_OK);
    VariantClear(&v);
  }
  for (LONG i : {4L, 7L}) {
    VARIANT v = Make(VT_I4);
    EXPECT_EQ(U(SafeArrayPutElement(a, &i, &v)), 0x8002000Bu) << i;
    EXPECT_EQ(U(SafeArrayGetElement(a, &i, &v)), 0x8002000Bu) << i;
  }
  // The data are the elements side by side.
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
  const VARIANT* elements = static_cast<const VARIANT*>(data);
  EXPECT_EQ(elements[0].vt, VT_BSTR);
  EXPECT_STREQ(elements[0].bstrVal, L"LOW");
  EXPECT_STREQ(elements[1].bstrVal, L"HIGH");
  EXPECT_EQ(a->cLocks, 1u);
  EXPECT_EQ(U(SafeArrayDestroy(a)), 0x8002000Du);  // locked
  EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
  LONG six = 6;
  VARIANT got;
  ASSERT_EQ(SafeArrayGetElement(a, &six, &got), S_OK);
  EXPECT_EQ(Describe(got), "BSTR:HIGH");
  VariantClear(&got);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);

  // An empty list is an array of no elements; two dimensions are not built.
  SAFEARRAY* none = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(none, 1, &ub), S_OK);
  EXPECT_EQ(ub, -1);
  EXPECT_EQ(SafeArrayDestroy(none), S_OK);
  SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_R8, 0, 1), nullptr);
}

}  // namespace
