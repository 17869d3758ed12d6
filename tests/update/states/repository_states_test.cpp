// The repository states against a real HTTPS repository, the country code from the dispenser
// driver and the NVRAM, and the contracts of the repository and network-control stand-ins.
#include <gtest/gtest.h>

#include "maker/Nimbrel.h"
#include "maker/Wenlo.h"
#include "repo_fixture.h"

namespace statestest {
namespace {

// The built-in source of this simulated machine: CE 7, dispenser "U100", lineage V, ZQ6640SE.
const char kDefaultDir[] = "retail/RX70/US/V/ZQ6640SE/ap";

TEST_F(RepositoryTest, TheRecoveryStagesTheLatestPackage) {
  REQUIRE_ICMP();
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const wchar_t* next;
    int type;
    const wchar_t* line;  // a log line the row must show (null: none needed)
  } rows[] = {
      {"built-in source",
       [&] { Publish(kDefaultDir, "latest.manifest", "MASTER7.ZIP", "PK master", "5.0"); }, L"UP_VALIDATE", 0,
       nullptr},
      {"site configuration",
       [&] {
         Configure("[Source]\nHost=localhost\nPath=site/eu\n");
         Publish("site/eu/ap", "latest.manifest", "PATCH7.ZIP", "PK site patch", "5.1");
       },
       L"UP_VALIDATE", 2, nullptr},
      {"the library's own configuration (5)",
       [&] {
         Configure("[Source]\nHost=localhost\nPath=lib/own\nLibraryDefault=1\n");
         Publish("lib/own/ap", "latest.manifest", "MASTER7.ZIP", "PK own", "5.2");
       },
       L"UP_VALIDATE", 0, nullptr},
      {"an unreadable configuration takes the built-in source",
       [&] {
         Configure("[Source]\nPath=no/host\n");
         Publish(kDefaultDir, "latest.manifest", "MASTER7.ZIP", "PK master", "5.0");
       },
       L"UP_VALIDATE", 0, nullptr},
      {"no manifest", [&] {}, L"UP_FROMUSB", -1, L"Failed to download manifest for latest package\r\n"},
      {"a file that is not the manifest's",
       [&] {
         Publish(kDefaultDir, "latest.manifest", "MASTER7.ZIP", "PK master", "5.0",
                 "0000000000000000000000000000000000000000000000000000000000000000");
       },
       L"UP_FROMUSB", -1, L"Staging failed\r\n"},
      {"a staged file of no package name",
       [&] { Publish(kDefaultDir, "latest.manifest", "other.bin", "PK", "5.0"); }, L"UP_FROMUSB", -1,
       L"No valid files found\r\n"},
      {"a stale package of another type is not taken for the staged one",
       [&] {
         Put("UPDATE7/MASTER7.ZIP", "stale full package");
         Publish(kDefaultDir, "latest.manifest", "PATCH7.ZIP", "PK patch", "5.3");
       },
       L"UP_VALIDATE", 2, nullptr},
      {"a staging folder other than the local one",
       [&] { Publish(kDefaultDir, "latest.manifest", "MASTER7.ZIP", "PK master", "5.0"); }, L"UP_FROMUSB", -1,
       L"Staging failed: [\\Elsewhere] is not the local staging folder [\\UPDATE7]\r\n"},
      {"no network", [&] { Configure("[Source]\nHost=203.0.113.1\nPath=x\n"); }, L"UP_FROMUSB", -1,
       L"Could not find a valid network configuration\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(Host("UPDATE7"));
    std::filesystem::remove_all(Host("Wenlo"));
    std::filesystem::remove(Host("ca.pem"));
    Unpublish("retail");
    Unpublish("site");
    Unpublish("lib");
    r.arrange();
    ScopedSetting staging("WENLO_STAGING_DIR", r.line && std::wstring(r.line).find(L"Elsewhere") != std::wstring::npos
                                                    ? "\\Elsewhere"
                                                    : nullptr);
    debug.lines.clear();
    CUpdateStateManager context;
    context.m_strDownloadPath = context.m_strLocalPath = L"\\UPDATE7";
    EXPECT_EQ(g_upEmergency.Process(&context), r.next);
    EXPECT_EQ(context.m_nPackageType, r.type);
    if (r.line) {
      EXPECT_TRUE(debug.Has(r.line)) << Narrow(debug.Text());
    }
    // The CA bundle was installed, and the library's default files.
    EXPECT_EQ(Read("ca.pem"), testsupport::ReadHostFile(server_.Path("ca.pem")));
    EXPECT_TRUE(Exists("Wenlo/UpdateRepo.ini.default"));
    EXPECT_EQ(Var(L"APValue6"), L"AP Software Auto-Recovery");
  }
  // The stale package went; the staged patch is there.
  EXPECT_FALSE(Exists("UPDATE7/MASTER7.ZIP"));
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "/retail/RX70/US/V/ZQ6640SE/ap/latest.manifest");
}

TEST_F(RepositoryTest, TheRemoteStateInstallsTheNamedVersion) {
  REQUIRE_ICMP();
  InstallCa();
  const char* list =
      "# version|manifest|text\n"
      "1.0|one.manifest|first\n"
      "2.0|two-a.manifest|second\n"
      "2.0|two-b.manifest|second again\n";
  struct Row {
    const char* name;
    const wchar_t* version;  // RemoteDownloadVersion
    std::function<void()> arrange;
    const wchar_t* next;
    const wchar_t* line;
  } rows[] = {
      {"the first package of the version, in list order", L"2.0",
       [&] {
         Configure("[Source]\nHost=localhost\nPath=site\n");
         PublishText("site/ap/packages.txt", list);
         Publish("site/ap", "two-a.manifest", "MASTER7.ZIP", "PK two a", "2.0");
         Publish("site/ap", "two-b.manifest", "PATCH7.ZIP", "PK two b", "2.0");
       },
       L"UP_VALIDATE", nullptr},
      {"no version named", L"", [&] {}, L"UP_REBOOT", L"[CUP_Remote] Destination version is empty\r\n"},
      {"no configuration", L"2.0", [&] {}, L"UP_REBOOT", L"[CUP_Remote] Failed to get local configuration\r\n"},
      {"the library's own configuration", L"2.0",
       [&] { Configure("[Source]\nHost=localhost\nPath=site\nLibraryDefault=1\n"); }, L"UP_REBOOT",
       L"[CUP_Remote] Failed to get local configuration\r\n"},
      {"no list", L"2.0", [&] { Configure("[Source]\nHost=localhost\nPath=site\n"); }, L"UP_REBOOT",
       L"[CUP_Remote] Failed to download package list\r\n"},
      {"an unknown version", L"9.9",
       [&] {
         Configure("[Source]\nHost=localhost\nPath=site\n");
         PublishText("site/ap/packages.txt", list);
       },
       L"UP_REBOOT", L"[CUP_Remote] Destination package version not found: 9.9\r\n"},
      {"no manifest", L"1.0",
       [&] {
         Configure("[Source]\nHost=localhost\nPath=site\n");
         PublishText("site/ap/packages.txt", list);
       },
       L"UP_REBOOT", L"Manifest download failed\r\n"},
      {"a damaged download", L"1.0",
       [&] {
         Configure("[Source]\nHost=localhost\nPath=site\n");
         PublishText("site/ap/packages.txt", list);
         Publish("site/ap", "one.manifest", "MASTER7.ZIP", "PK one", "1.0",
                 "1111111111111111111111111111111111111111111111111111111111111111");
       },
       L"UP_REBOOT", L"Staging failed\r\n"},
      {"no network", L"1.0", [&] { Configure("[Source]\nHost=203.0.113.1\nPath=site\n"); }, L"UP_REBOOT",
       L"[CUP_Remote] Failed to get a network connection\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(Host("UPDATE7"));
    std::filesystem::remove_all(Host("Wenlo"));
    Unpublish("site");
    SetText(UPDATE_REG_REMOTE_VERSION, r.version);
    r.arrange();
    debug.lines.clear();
    CUpdateStateManager context;
    context.m_strDownloadPath = context.m_strLocalPath = L"\\UPDATE7";
    context.m_nPackageType = 3;
    const uint64_t start = Now();
    EXPECT_EQ(g_upRemote.Process(&context), r.next);
    if (r.line) {
      EXPECT_TRUE(debug.Has(r.line)) << Narrow(debug.Text());
      EXPECT_EQ(context.m_nPackageType, -1);
    }
    if (std::string(r.name) == "no network") {
      EXPECT_EQ(Var(L"APValue2"), L"Failed to acquire an");
      EXPECT_EQ(Var(L"APValue3"), L"IP address.");
      EXPECT_GE(Now() - start, 60000u + 5000u);
    }
  }
  // The first row staged the first "2.0" package of the list.
  const auto requests = server_.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], "/site/ap/packages.txt");
  EXPECT_EQ(requests[1], "/site/ap/two-a.manifest");
  EXPECT_EQ(requests[2], "/site/ap/MASTER7.ZIP");
}

TEST_F(RepositoryTest, TheRemoteStateAppliesTheNvramNetworkFirst) {
  REQUIRE_ICMP();
  InstallCa();
  TobrelSetNvramParam(17, 4500, L"10.1.2.3");
  TobrelSetNvramValid(TRUE);
  Configure("[Source]\nHost=localhost\nPath=site\n");
  PublishText("site/ap/packages.txt", "3.0|three.manifest|x\n");
  Publish("site/ap", "three.manifest", "PATCH7.ZIP", "PK three", "3.0");
  SetText(UPDATE_REG_REMOTE_VERSION, L"3.0");
  TobrelClearLanCalls();
  CUpdateStateManager context;
  context.m_strDownloadPath = context.m_strLocalPath = L"\\UPDATE7";
  EXPECT_EQ(g_upRemote.Process(&context), L"UP_VALIDATE");
  EXPECT_EQ(context.m_nPackageType, 2);
  EXPECT_EQ(Read("UPDATE7/PATCH7.ZIP"), "PK three");
  const auto calls = TobrelLanCalls();
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(calls[0], L"AtmSetIpAddress(10.1.2.3)");
  EXPECT_EQ(calls[5], L"ReloadLanCard");
  EXPECT_EQ(calls[6], L"AtmGetDhcpIpAddress");
  EXPECT_EQ(Var(L"APValue2"), L"[ Downloading S/W... ]");
}

// ---- country code ----

// While an install stands cut short, a repository staging sets the kept package aside until the
// staged package is known, in the folders of both Windows CE versions: a patch is refused
// (removed; the kept package, its content and its mark back as they were), a full package takes
// the kept one's place and the mark names it. A full package the mark cannot be made to name is
// not taken: the kept package stays, marked. The mark names the kept package's new name before it
// is set aside: the power lost in between, or that mark not written, leaves the kept package under
// its name and marked. A manifest whose file bears a name of the hand-off is refused before
// anything changes.
TEST_F(RepositoryTest, AStagingTakesOnlyAFullPackageWhileAnInstallStandsCutShort) {
  InstallCa();
  Configure("[Source]\nHost=localhost\nPath=site\n");
  enum Outcome { kTaken, kRefused, kMarkBlocked, kCutAtPark, kParkMarkBlocked, kHandOffName };
  struct Row {
    const char* what;
    const char* kept;
    const char* staged;
    Outcome outcome;
  } rows[] = {
      {"a patch beside a kept full package", "MASTER7.ZIP", "PATCH7.ZIP", kRefused},
      {"a patch of the kept patch's name", "PATCH7.ZIP", "PATCH7.ZIP", kRefused},
      {"a full package of the kept one's name", "MASTER7.ZIP", "MASTER7.ZIP", kTaken},
      {"a full package in place of a kept patch", "PATCH7.ZIP", "MASTER7.ZIP", kTaken},
      // Once the kept package is set aside, the mark cannot be rewritten.
      {"a full package in place of a kept patch, the mark blocked", "PATCH7.ZIP", "MASTER7.ZIP", kMarkBlocked},
      {"the power lost once the mark names the set-aside name", "MASTER7.ZIP", "MASTER7.ZIP", kCutAtPark},
      {"the mark naming the set-aside name cannot be written", "MASTER7.ZIP", "MASTER7.ZIP", kParkMarkBlocked},
      {"a file named as the kept package set aside", "MASTER7.ZIP", "MASTER7.ZIP.~keep", kHandOffName},
  };
  struct PowerLoss {};
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      UseLayout(layout);
      const std::string kept = Named(r.kept), staged = Named(r.staged);
      const std::string keptFolder = kept.substr(0, kept.size() - 4);
      const std::string dir = Named("UPDATE7");
      const std::string mark = Named("\\UPDATE7\\") + kept + "\n";
      std::filesystem::remove_all(Host(dir));
      // The mark is written under a work name first: a folder there fails every rewrite.
      const std::string blocker = dir + "/INSTALL.~run.~new/in the way";
      if (r.outcome == kMarkBlocked)
        updpkg::SetStepHook([&](const wchar_t*, const std::wstring&) { MakeDir(blocker); });
      if (r.outcome == kCutAtPark) {
        updpkg::SetStepHook([&](const wchar_t* step, const std::wstring&) {
          if (std::wstring(step) == L"parking") throw PowerLoss{};
        });
      }
      Put(dir + "/" + kept, "PK kept");
      Put(dir + "/" + keptFolder + "/Pelvor.exe", "unpacked");
      Put(dir + "/INSTALL.~run", mark);
      if (r.outcome == kParkMarkBlocked) MakeDir(blocker);
      Unpublish("site");
      PublishText("site/ap/packages.txt", "# version|manifest|text\n1.0|one.manifest|one\n");
      Publish("site/ap", "one.manifest", staged, "PK staged", "1.0");
      UpdateSourceInfo source;
      ASSERT_EQ(CUpdateRepoConfigurationManager().GetConfiguration(&source), 0);
      CUpdateRepoService service(&source);
      std::vector<Package> list;
      ASSERT_EQ(service.GetComponentContents(L"ap", list), 0);
      ASSERT_FALSE(list.empty());
      Manifest manifest;
      ASSERT_EQ(service.GetPackageManifest(list[0], manifest), 0);
      debug.lines.clear();
      CUpdateStateManager context;
      context.m_strDownloadPath = context.m_strLocalPath = layout.winDir;
      bool ok = false;
      if (r.outcome == kCutAtPark) {
        EXPECT_THROW(StageRepositoryPackage(g_upRemote, service, manifest, &context, L"CUP_Remote::Process"),
                     PowerLoss);
      } else {
        ok = StageRepositoryPackage(g_upRemote, service, manifest, &context, L"CUP_Remote::Process");
      }
      ReleasePackageFolder();
      updpkg::SetStepHook(nullptr);
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(Host(dir))) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      const std::string log = Narrow(debug.Text());
      switch (r.outcome) {
        case kTaken:
          EXPECT_TRUE(ok);
          EXPECT_EQ(context.m_nPackageType, 0);
          EXPECT_EQ(names, (std::vector<std::string>{"INSTALL.~run", Named("MASTER7.ZIP")}));
          EXPECT_EQ(Read(Named("UPDATE7/MASTER7.ZIP")), "PK staged");
          EXPECT_EQ(Read(dir + "/INSTALL.~run"), Named("\\UPDATE7\\MASTER7.ZIP\n"));
          break;
        case kRefused:
          EXPECT_FALSE(ok);
          EXPECT_EQ(context.m_nPackageType, -1);
          EXPECT_EQ(names, (std::vector<std::string>{"INSTALL.~run", kept}));
          EXPECT_EQ(Read(dir + "/" + kept), "PK kept");
          EXPECT_EQ(Read(dir + "/INSTALL.~run"), mark);
          EXPECT_NE(log.find(Named("[UPDATE] PATCH REFUSED [\\UPDATE7\\") + staged + "]"), std::string::npos) << log;
          EXPECT_EQ(context.m_strTitle, L"Patch refused: an interrupted update needs a full package");
          break;
        case kMarkBlocked:
          EXPECT_FALSE(ok);
          EXPECT_EQ(context.m_nPackageType, -1);
          EXPECT_EQ(names, (std::vector<std::string>{"INSTALL.~run", "INSTALL.~run.~new", kept}));
          EXPECT_EQ(Read(dir + "/" + kept), "PK kept");
          EXPECT_NE(log.find(Named("Staging failed: the install of [\\UPDATE7\\MASTER7.ZIP] cannot be marked")),
                    std::string::npos)
              << log;
          break;
        case kCutAtPark:
          // Nothing was set aside yet; the staging had not begun.
          EXPECT_EQ(names, (std::vector<std::string>{"INSTALL.~run", keptFolder, kept}));
          EXPECT_EQ(Read(dir + "/INSTALL.~run"), Named("\\UPDATE7\\") + kept + ".~keep\n" + mark);
          EXPECT_EQ(Read(dir + "/" + kept), "PK kept");
          break;
        case kParkMarkBlocked:
        case kHandOffName:
          EXPECT_FALSE(ok);
          EXPECT_EQ(names, r.outcome == kParkMarkBlocked
                               ? (std::vector<std::string>{"INSTALL.~run", "INSTALL.~run.~new", keptFolder, kept})
                               : (std::vector<std::string>{"INSTALL.~run", keptFolder, kept}));
          EXPECT_EQ(Read(dir + "/" + kept), "PK kept");
          EXPECT_EQ(Read(dir + "/INSTALL.~run"), mark);
          EXPECT_NE(log.find(r.outcome == kParkMarkBlocked
                                 ? Named("Staging failed: the package [\\UPDATE7\\") + kept +
                                       "] of the install cut short cannot be set aside"
                                 : "Staging failed: a name of the package hand-off [" + staged + "]"),
                    std::string::npos)
              << log;
          break;
      }
      // The next holder finds the kept package under its name, the install cut short still its.
      std::filesystem::remove_all(Host(dir + "/INSTALL.~run.~new"));
      ASSERT_TRUE(TakePackageFolder(layout.winDir));
      EXPECT_EQ(CutShortPackage(layout.winDir),
                plat::Utf8ToWide(Named("\\UPDATE7\\") + (r.outcome == kTaken ? Named("MASTER7.ZIP") : kept)));
      ReleasePackageFolder();
      if (r.outcome != kTaken) EXPECT_EQ(Read(dir + "/" + kept), "PK kept");
    }
  }
}

TEST_F(StatesTest, CountryFromTheDispenserVersion) {
  struct Row {
    const wchar_t* version;
    const wchar_t* code;  // null: no code
  } rows[] = {{L"U100", L"US"}, {L"MX01", L"MEX"}, {L"A", L"CAN"},     {L"AB12", nullptr},
              {L"C200", L"CAN"}, {L"", nullptr},    {L"u100", nullptr}, {L"X", nullptr}};
  for (const Row& r : rows) {
    std::wstring code = L"unchanged";
    EXPECT_EQ(CUP_Emergency::CountryFromCduVersion(r.version, code), r.code ? TRUE : FALSE) << Narrow(r.version);
    EXPECT_EQ(code, r.code ? r.code : L"unchanged");
  }
}

TEST_F(StatesTest, CountryFromDriverThenCurrencyThenUs) {
  const std::string bin = TEST_BIN_DIR;
  struct Row {
    const char* libraryDir;  // relative to the build's bin folder
    const char* version;
    const char* open;
    const char* poll;
    int validNvram;  // -1: no NVRAM parameters at all
    const wchar_t* currency;
    const wchar_t* country;
    const wchar_t* line;  // a log line the row must show
    bool closed;          // the device was closed again
  } rows[] = {
      {"", "M123", "1", "0", 1, L"CAD", L"MEX", nullptr, true},
      // A version that fills the whole buffer carries no terminator.
      {"", "AXYZ", "1", "0", 1, L"CAD", L"CAN", nullptr, true},
      {"", "UUUU", "1", "0", -1, L"", L"US", nullptr, true},
      {"", "U100", "0", "0", 1, L"MXN", L"MEX", L"CDU open failed.\r\n", false},
      {"", "U100", "1", "5", 1, L"USD", L"US", L"CDU version poll failed.\r\n", true},
      {"maker-variants/cdm-noversion", "U100", "1", "0", 1, L"CAD", L"CAN",
       L"Unable to load CDU diagnostic functions.\r\n", false},
      {"maker-variants/none", "U100", "1", "0", 1, L"CAD", L"CAN", nullptr, false},
      {"maker-variants/none", "U100", "1", "0", 1, L"EUR", L"US", nullptr, false},
      {"maker-variants/none", "U100", "1", "0", 0, L"CAD", L"US", nullptr, false},
      {"maker-variants/none", "U100", "1", "0", -1, L"", L"US", nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.libraryDir << " " << r.version << " open " << r.open << " poll " << r.poll
                                    << " nvram " << r.validNvram << " " << Narrow(r.currency));
    std::filesystem::remove_all(Host(".platform/nvram"));
    if (r.validNvram >= 0) {
      TobrelSetNvramParam(22, 6507, r.currency);
      TobrelSetNvramValid(r.validNvram);
    }
    ScopedSetting dir("LIBRARY_DIR", *r.libraryDir ? bin + "/" + r.libraryDir : bin), version("CDM_VERSION", r.version),
        open("CDM_OPEN", r.open), poll("CDM_VERSION_RESULT", r.poll);
    g_upEmergency.m_bValidNvram = CheckNvramValid();
    debug.lines.clear();
    EXPECT_EQ(g_upEmergency.GetCountryCode(), r.country);
    if (r.line) {
      EXPECT_TRUE(debug.Has(r.line));
    }
    EXPECT_EQ(debug.Has(L"[PZCdmDrv] CDM_CloseDevice\n"), r.closed);
  }
}

TEST_F(StatesTest, TheBuiltInSourceOfThisMachine) {
  ScopedSetting dir("LIBRARY_DIR", std::string(TEST_BIN_DIR) + "/maker-variants/none");
  ScopedEnv host("UPDATE_REPOSITORY_HOST", nullptr);
  struct Row {
    const char* os;
    const char* width;
    int validNvram;
    const wchar_t* lineage;  // NVRAM 20/1093
    std::vector<std::wstring> path;
  } rows[] = {
      {"7.0.0", "1024", -1, L"", {L"retail", L"RX70", L"US", L"V", L"ZQ6640SE"}},
      {"6.0.0", "800", 1, L"K07", {L"retail", L"RX60", L"US", L"K", L"KV3320SE"}},
      {"7.0.0", "1024", 1, L"", {L"retail", L"RX70", L"US", L"V", L"ZQ6640SE"}},
      {"7.0.0", "1024", 0, L"K07", {L"retail", L"RX70", L"US", L"V", L"ZQ6640SE"}},
  };
  for (const Row& r : rows) {
    std::filesystem::remove_all(Host(".platform/nvram"));
    std::filesystem::remove_all(Host("Wenlo"));
    if (r.validNvram >= 0) {
      TobrelSetNvramParam(20, 1093, r.lineage);
      TobrelSetNvramValid(r.validNvram);
    }
    ScopedSetting os("OS_VERSION", r.os), width("SCREEN_WIDTH", r.width);
    ReloadUpdateConfig();
    g_upEmergency.m_bValidNvram = CheckNvramValid();
    UpdateSourceInfo info;
    info.nPort = 7;
    info.nTimeoutSec = 9;
    EXPECT_TRUE(g_upEmergency.MakeUpdateSourceInfo(&info));
    EXPECT_EQ(info.strHost, L"software-repository.example.com");
    EXPECT_EQ(info.arrPath, r.path);
    EXPECT_EQ(info.nPort, 0);
    EXPECT_EQ(info.nTimeoutSec, 0);
  }
  // The host is a setting.
  ScopedEnv other("UPDATE_REPOSITORY_HOST", "repo.test.example");
  UpdateSourceInfo info;
  g_upEmergency.MakeUpdateSourceInfo(&info);
  EXPECT_EQ(info.strHost, L"repo.test.example");
}

// ---- the stand-ins' contracts ----

TEST_F(RepositoryTest, TheRepositoryLibrary) {
  InstallCa();
  CUpdateRepoConfigurationManager configuration;
  UpdateSourceInfo info;
  // Configuration results.
  struct ConfigRow {
    const char* text;  // null: no file
    int result;
    const wchar_t* host;
    std::vector<std::wstring> path;
    int port;
  } configs[] = {
      {nullptr, WENLO_NO_CONFIG, L"", {}, 0},
      {"[Source]\nPath=a/b\n", WENLO_BAD_CONFIG, L"", {}, 0},
      {"; comment\n[Other]\nHost=x\n[Source]\r\nHost = h.example \r\nPort=8443\r\nPath=a//b/c/\r\n", WENLO_OK,
       L"h.example", {L"a", L"b", L"c"}, 8443},
      {"[Source]\nHost=h\nLibraryDefault=1\n", WENLO_LIBRARY_CONFIG, L"h", {}, 0},
  };
  for (const ConfigRow& c : configs) {
    std::filesystem::remove_all(Host("Wenlo"));
    if (c.text) Configure(c.text);
    UpdateSourceInfo got;
    EXPECT_EQ(configuration.GetConfiguration(&got), c.result) << (c.text ? c.text : "none");
    EXPECT_EQ(got.strHost, c.host);
    EXPECT_EQ(got.arrPath, c.path);
    EXPECT_EQ(got.nPort, c.port);
  }
  CUpdateRepoConfigurationManager::InstallDefaultConfigurationFiles();
  EXPECT_NE(Read("Wenlo/UpdateRepo.ini.default").find("[Source]"), std::string::npos);

  info.strHost = L"localhost";
  info.arrPath = {L"a b", L"c"};
  CUpdateRepoService service(&info);
  PublishText("a b/c/ap/packages.txt", "\n1.0 | m1.manifest | one\n# no\n1.1|m2.manifest\n");
  std::vector<Package> list;
  ASSERT_EQ(service.GetComponentContents(L"ap", list), WENLO_OK);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].strVersion, L"1.0");
  EXPECT_EQ(list[0].strManifest, L"m1.manifest");
  EXPECT_EQ(list[0].strDescription, L"one");
  EXPECT_EQ(list[1].strComponent, L"ap");
  EXPECT_EQ(list[1].strManifest, L"m2.manifest");
  EXPECT_EQ(server_.Requests().back(), "/a%20b/c/ap/packages.txt");

  Publish("a b/c/ap", "m1.manifest", "PATCH7.ZIP", std::string(100000, 'z'), "1.0");
  Manifest m;
  ASSERT_EQ(service.GetPackageManifest(list[0], m), WENLO_OK);
  EXPECT_EQ(m.strFile, L"PATCH7.ZIP");
  EXPECT_EQ(m.nSize, 100000);
  PreStagingResult staged;
  ASSERT_EQ(service.StageAndValidateSoftwareUpgrade(m, staged), WENLO_OK);
  EXPECT_EQ(staged.strFolder, L"\\UPDATE7");
  EXPECT_EQ(Read("UPDATE7/PATCH7.ZIP"), std::string(100000, 'z'));

  // Refusals: a manifest naming a place outside the staging folder, a size that does not match,
  // a missing file, a damaged list.
  struct Row {
    std::string manifest;
    int result;
  } rows[] = {
      {"file=../escape.zip\nsize=1\nsha256=" + std::string(64, 'a') + "\n", WENLO_BAD_DATA},
      {"file=PATCH7.ZIP\nsize=99999\nsha256=" + plat::WideToUtf8(m.strSha256) + "\n", WENLO_HTTP_ERROR},
      {"file=PATCH7.ZIP\nsize=100001\nsha256=" + plat::WideToUtf8(m.strSha256) + "\n", WENLO_VERIFY_FAILED},
      {"file=MISSING.ZIP\nsize=1\nsha256=" + std::string(64, 'a') + "\n", WENLO_NOT_FOUND},
  };
  for (const Row& r : rows) {
    PublishText("a b/c/ap/m1.manifest", r.manifest);
    Manifest bad;
    int rc = service.GetPackageManifest(list[0], bad);
    if (rc == WENLO_OK) rc = service.StageAndValidateSoftwareUpgrade(bad, staged);
    EXPECT_EQ(rc, r.result) << r.manifest;
    EXPECT_FALSE(Exists("escape.zip"));
    EXPECT_FALSE(Exists("UPDATE7/PATCH7.ZIP.part"));
  }
  EXPECT_EQ(Read("UPDATE7/PATCH7.ZIP"), std::string(100000, 'z'));  // a failed staging leaves it
  PublishText("a b/c/ap/packages.txt", "1.0|../../etc/passwd|x\n");
  EXPECT_EQ(service.GetComponentContents(L"ap", list), WENLO_BAD_DATA);

  // The server's certificate must come from the CA file and name the host.
  struct TlsRow {
    const char* ca;
    const wchar_t* host;
    int result;
  } tls[] = {{"other.pem", L"localhost", WENLO_SECURE_FAILURE},
             {"ca.pem", L"127.0.0.1", WENLO_SECURE_FAILURE},
             {nullptr, L"localhost", WENLO_SECURE_FAILURE},
             {"ca.pem", L"no-such-host.invalid", WENLO_NAME_NOT_RESOLVED}};
  for (const TlsRow& t : tls) {
    std::filesystem::remove(Host("ca.pem"));
    if (t.ca) Put("ca.pem", testsupport::ReadHostFile(server_.Path(t.ca)));
    UpdateSourceInfo source;
    source.strHost = t.host;
    source.arrPath = {L"a b", L"c"};
    CUpdateRepoService s(&source);
    std::vector<Package> l;
    EXPECT_EQ(s.GetComponentContents(L"ap", l), t.result) << (t.ca ? t.ca : "no CA") << " " << Narrow(t.host);
  }
  // Nothing listens on the port: no connection.
  UpdateSourceInfo closed;
  closed.strHost = L"localhost";
  closed.nPort = 1;
  CUpdateRepoService none(&closed);
  EXPECT_EQ(none.GetComponentContents(L"ap", list), WENLO_CANNOT_CONNECT);
}

TEST_F(StatesTest, TheNetworkControlLibraryInstallsTheCaBundle) {
  Put("bundle.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  {
    ScopedSetting bundle("NIMBREL_CA_BUNDLE", Host("bundle.pem"));
    EXPECT_TRUE(CNetWork::InstallCAFiles());
    EXPECT_EQ(Read("ca.pem"), Read("bundle.pem"));
  }
  ScopedSetting missing("NIMBREL_CA_BUNDLE", Host("missing.pem"));
  EXPECT_FALSE(CNetWork::InstallCAFiles());
}

}  // namespace
}  // namespace statestest
