// The type library's IDL against the dispatch table: the same members with the same ids, types
// and parameter types and names, and the published counts (69 + 4 properties, 23 methods, 29 events).
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tessaly_test_util.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TypeName(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
      return "short";
    case VT_I4:
      return "long";
    case VT_BSTR:
      return "BSTR";
    case VT_BOOL:
      return "VARIANT_BOOL";
    case VT_VARIANT:
      return "VARIANT";
    case VT_EMPTY:
      return "void";
    default:
      return "?";
  }
}

// "<kind> <type> <name>(<parameter types>)" of each table row, by interface and id.
std::map<std::string, std::string> FromTable() {
  std::map<std::string, std::string> out;
  for (const AFX_DISPMAP_ENTRY* e = COrvanelCtrl::DispatchTable(); e->lpszName; ++e) {
    // Each parameter's type and name, the names as the row gives them.
    std::vector<std::string> names;
    std::istringstream given(plat::WideToUtf8(e->lpszParamNames));
    for (std::string n; std::getline(given, n, ',');) names.push_back(n);
    std::string params;
    for (const char* p = e->lpszParams; *p; ++p) {
      const size_t i = size_t(p - e->lpszParams);
      params += (params.empty() ? "" : ",") + TypeName(VARTYPE(*p)) + " " + (i < names.size() ? names[i] : "?");
    }
    const std::string name = plat::WideToUtf8(e->lpszName);
    std::string key, value;
    if (e->kind == afxDispEvent) {
      key = "event " + std::to_string(e->lDispID);
      value = "void " + name + "(" + params + ")";
    } else if (e->kind == afxDispProperty && params.empty()) {
      key = "dispatch " + std::to_string(e->lDispID);
      value = "property " + TypeName(e->vt) + " " + name;
    } else {
      key = "dispatch " + std::to_string(e->lDispID);
      value =
          std::string(e->kind == afxDispProperty ? "propget " : "") + TypeName(e->vt) + " " + name + "(" + params + ")";
    }
    EXPECT_TRUE(out.emplace(key, value).second) << "two rows with " << key;
  }
  return out;
}

std::map<std::string, std::string> FromIdl(const std::string& idl, size_t* properties, size_t* methods, size_t* indexed,
                                           size_t* events) {
  std::map<std::string, std::string> out;
  const size_t eventsAt = idl.find("dispinterface _DTessalyEvents");
  EXPECT_NE(eventsAt, std::string::npos);
  const std::regex prop(R"(\[id\((\d+)\), readonly\] (\w+) (\w+);)");
  const std::regex method(R"(\[id\((\d+)\)(, propget)?\] (\w+) (\w+)\(([^)]*)\);)");
  *properties = *methods = *indexed = *events = 0;
  for (std::sregex_iterator it(idl.begin(), idl.end(), prop), end; it != end; ++it) {
    out["dispatch " + (*it)[1].str()] = "property " + (*it)[2].str() + " " + (*it)[3].str();
    ++*properties;
  }
  for (std::sregex_iterator it(idl.begin(), idl.end(), method), end; it != end; ++it) {
    std::string params;
    std::istringstream in((*it)[5].str());
    for (std::string p; std::getline(in, p, ',');) {
      std::istringstream words(p);
      std::string type, name;
      words >> type >> name;
      params += (params.empty() ? "" : ",") + type + " " + name;
    }
    const bool isEvent = size_t(it->position()) > eventsAt;
    const bool propget = (*it)[2].matched;
    const std::string key = (isEvent ? "event " : "dispatch ") + (*it)[1].str();
    EXPECT_TRUE(out.emplace(key, std::string(propget ? "propget " : "") + (*it)[3].str() + " " + (*it)[4].str() + "(" +
                                     params + ")")
                    .second)
        << "two entries with " << key;
    ++*(isEvent ? events : propget ? indexed : methods);
  }
  return out;
}

TEST(TypeLibrary, TheIdlAgreesWithTheDispatchTable) {
  const std::string idl = Read(std::string(TEST_SOURCE_DIR) + "/ticket_printer_control/Tessaly.idl");
  ASSERT_FALSE(idl.empty());
  size_t properties = 0, methods = 0, indexed = 0, events = 0;
  const auto fromIdl = FromIdl(idl, &properties, &methods, &indexed, &events);
  EXPECT_EQ(properties, 69u);
  EXPECT_EQ(indexed, 4u);
  EXPECT_EQ(methods, 23u);
  EXPECT_EQ(events, 29u);
  const auto fromTable = FromTable();
  EXPECT_EQ(fromTable.size(), 69u + 4u + 23u + 29u);
  EXPECT_EQ(fromIdl, fromTable);
  // Properties 1 to 69, methods 70 to 92, the parameterised properties 93 to 96, events 1 to 29.
  for (int id = 1; id <= 96; ++id) EXPECT_EQ(fromTable.count("dispatch " + std::to_string(id)), 1u) << id;
  for (int id = 1; id <= 29; ++id) EXPECT_EQ(fromTable.count("event " + std::to_string(id)), 1u) << id;
  for (int id = 70; id <= 92; ++id)
    EXPECT_EQ(fromTable.at("dispatch " + std::to_string(id)).rfind("property", 0), std::string::npos);

  // The ids of the IDL are those the code uses.
  const struct {
    const char* marker;
    GUID id;
  } ids[] = {{"library TESSALYLib", LIBID_TESSALYLib},
             {"dispinterface _DTessaly\n", IID_DTessaly},
             {"dispinterface _DTessalyEvents", IID_DTessalyEvents},
             {"coclass Tessaly", CLSID_TessalyCtrl}};
  for (const auto& r : ids) {
    const size_t at = idl.find(r.marker);
    ASSERT_NE(at, std::string::npos) << r.marker;
    const size_t uuid = idl.rfind("uuid(", at);
    ASSERT_NE(uuid, std::string::npos);
    wchar_t text[40] = {};
    StringFromGUID2(r.id, text, 40);
    const std::string want = plat::WideToUtf8(text).substr(1, 36);  // without braces
    EXPECT_EQ(idl.substr(uuid + 5, 36), want) << r.marker;
  }
}

}  // namespace
