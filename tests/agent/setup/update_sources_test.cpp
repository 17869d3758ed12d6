// The update-sources list: signed lists and root bundles made with the openssl command line
// (make_update_sources.sh), the list's ini text, the hives placeholders, the three repository items
// with their cache, and the device-root builder's list.
#include "UpdateSources.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "KVConfig.h"
#include "setup_test_util.h"
#include "win/text.h"

using namespace setuptest;

namespace {

// The lists and bundles of this process, made on first use and removed at exit.
const std::string& Lists() {
  static const std::string* dir = [] {
    auto* d = new std::string;
    char tmpl[] = "/tmp/update-lists-XXXXXX";
    if (mkdtemp(tmpl)) *d = tmpl;
    const testsupport::CommandResult r = testsupport::RunCommand(
        "bash " + testsupport::ShellQuote(TEST_SOURCE_DIR "/tests/agent/setup/make_update_sources.sh") + " " +
        testsupport::ShellQuote(*d) + " >/dev/null 2>&1", 120000);
    if (r.status != 0) ADD_FAILURE() << "make_update_sources.sh failed";
    std::atexit([] { (void)!std::system(("rm -rf " + testsupport::ShellQuote(Lists())).c_str()); });
    return d;
  }();
  return *dir;
}

std::string ListFile(const std::string& name) { return testsupport::ReadHostFile(Lists() + "/" + name); }
std::string Thumbprint(const std::string& name) {
  std::string t = ListFile(name + ".sha1");
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

class UpdateSources : public SetupFixture {
 protected:
  void Install(const std::string& list, const std::string& bundle) {
    std::filesystem::create_directories(Host("ATM2"));
    std::filesystem::create_directories(Host("Windows"));
    if (list.empty())
      std::filesystem::remove(Host("ATM2/update-sources.up"));
    else if (list == "oversized")  // a good list followed by blank lines up to 4 MiB and one byte
      WriteFile("ATM2/update-sources.up", ListFile("good.up") + std::string((4 << 20) + 1 - ListFile("good.up").size(), '\n'));
    else
      WriteFile("ATM2/update-sources.up", ListFile(list));
    if (bundle.empty())
      std::filesystem::remove(Host("Windows/ciroots.p7b"));
    else
      WriteFile("Windows/ciroots.p7b", ListFile(bundle));
  }
};

// The time zone for one scope; the C library reads it again on both sides.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : env_(new testsupport::ScopedEnv("TZ", zone)) { tzset(); }
  ~ScopedZone() {
    env_.reset();
    tzset();
  }

 private:
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

TEST_F(UpdateSources, ListsVerifyOnlyThroughAChainToTheBundleAndTheirSigners) {
  (void)Lists();
  const std::string expired = Thumbprint("expired_signer");
  std::string lower = expired;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    const char* list;
    const char* bundle;
    std::string pin;   // empty: the setting is unset
    const char* zone;  // nullptr: as it is
    bool ok;
    const char* log;  // a message the log must hold
  };
  const Case cases[] = {
      {"a good chain, DER bundle", "good.up", "bundle.der", "", nullptr, true, nullptr},
      {"a good chain, PEM bundle", "good.up", "bundle.pem", "", nullptr, true, nullptr},
      {"signed under another root", "nochain.up", "bundle.der", "", nullptr, false, "Verified 0 chains"},
      {"a bundle of another root", "good.up", "other_bundle.der", "", nullptr, false, "Verified 0 chains"},
      {"tampered content", "tampered.up", "bundle.der", "", nullptr, false, "PKCS7 signature verification failed"},
      {"an expired signer", "expired.up", "bundle.der", "", nullptr, false, "Verified 0 chains"},
      {"an expired signer, pinned", "expired.up", "bundle.der", expired, nullptr, true,
       "Expired signer allowed by hardcoded thumbprint"},
      {"an expired signer, pinned in lower case", "expired.up", "bundle.der", lower, nullptr, true,
       "Expired signer allowed by hardcoded thumbprint"},
      {"an expired signer, another pinned", "expired.up", "bundle.der", Thumbprint("signer"), nullptr, false,
       "Verified 0 chains"},
      {"an expired intermediate, the signer pinned", "expired_inter.up", "bundle.der", Thumbprint("inter_signer"),
       nullptr, false, "Verified 0 chains"},
      {"an expired intermediate, itself pinned", "expired_inter.up", "bundle.der", Thumbprint("expired_inter"),
       nullptr, false, "Verified 0 chains"},
      // Signed now by a certificate that ends in two hours: its signing time is UTC, five hours
      // behind the local time of this zone.
      {"signing time read as UTC", "soon.up", "bundle.der", "", "EST5", true, nullptr},
      // Only a UTCTime signing time sets the time of the check (2040, when every certificate has
      // ended); a GeneralizedTime one (2051) leaves it at now.
      {"a UTCTime signing time after the chain's end", "late_utctime.up", "bundle.der", "", nullptr, false,
       "Verified 0 chains"},
      {"a GeneralizedTime signing time after the chain's end", "gentime.up", "bundle.der", "", nullptr, true, nullptr},
      {"empty content", "empty.up", "bundle.der", "", nullptr, false, "Empty update-sources content"},
      {"no bundle", "good.up", "", "", nullptr, false, "Failed to load certs from p7b [\\Windows\\ciroots.p7b]"},
      {"a bundle that is no PKCS#7", "good.up", "list.txt", "", nullptr, false,
       "Failed to load certs from p7b [\\Windows\\ciroots.p7b]"},
      {"no list", "", "bundle.der", "", nullptr, false,
       "Failed to open update-sources file [\\ATM2\\update-sources.up]"},
      {"a list of more than 4 MiB", "oversized", "bundle.der", "", nullptr, false,
       "Failed to open update-sources file [\\ATM2\\update-sources.up]"},
      {"a list that is no PEM PKCS#7", "list.txt", "bundle.der", "", nullptr, false, "Failed to parse PKCS7 PEM"},
  };
  // What the good lists sign, as S/MIME signing writes text: with CR LF line ends.
  std::string signedText;
  for (char c : ListFile("list.txt")) signedText += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install(c.list, c.bundle);
    testsupport::ScopedEnv pin("OSPREL_UPDATE_SIGNER_SHA1", c.pin.empty() ? nullptr : c.pin.c_str());
    std::unique_ptr<ScopedZone> zone(c.zone ? new ScopedZone(c.zone) : nullptr);
    NewLog();
    char* content = reinterpret_cast<char*>(1);
    int length = -1;
    const int result = ValidateUpdateSourcesList("\\ATM2\\update-sources.up", "\\Windows\\ciroots.p7b", &content,
                                                 &length);
    EXPECT_EQ(result, c.ok ? 1 : 0);
    if (c.ok) {
      ASSERT_NE(content, nullptr);
      EXPECT_EQ(std::string(content, size_t(length)), signedText);
      EXPECT_EQ(content[length], '\0');
    } else {
      EXPECT_EQ(content, nullptr);
      EXPECT_EQ(length, 0);
    }
    std::free(content);
    const std::string log = NewLog();
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (!c.ok) {
      EXPECT_NE(log.find("[ValidateUpdateSourcesList"), std::string::npos) << log;
    }
    if (c.ok && !c.log) {
      EXPECT_EQ(log.find("Expired signer allowed"), std::string::npos) << log;
    }
  }
}

TEST_F(UpdateSources, IniValuesOfTheListText) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* value;  // nullptr: not found
  };
  const Case cases[] = {
      {"[UPDATE]\nRepo = host.one\n", "update", "REPO", "host.one"},
      {"[update]\n;repo=commented\nrepo=real\n", "update", "repo", "real"},
      {"[update]\n# repo=commented\nrepo=real\n", "update", "repo", "real"},
      {"[update]\nrepo=a ; comment\n", "update", "repo", "a"},
      {"[update]\nrepo=a# comment\n", "update", "repo", "a"},
      {"[update]\nrepo=\"a;b#c\"\n", "update", "repo", "a;b#c"},
      {"[update]\nrepo= \"quoted\" \n", "update", "repo", "quoted"},
      {"[update]\nrepo=\"\n", "update", "repo", "\""},
      {"[update]\nrepo=\"x\" y \"z\"\n", "update", "repo", "x\" y \"z"},
      {"[update\nrepo=x\n", "update", "repo", nullptr},
      {"[update]\n[other\nrepo=x\n", "update", "repo", nullptr},
      {"[update]\nrepo=first\nrepo=second\n", "update", "repo", "first"},
      {"[other]\nrepo=x\n[update]\nhives=h\n", "update", "repo", nullptr},
      {"[other]\nrepo=x\n[update]\nhives=h\n", "update", "hives", "h"},
      {"[updates]\nrepo=x\n", "update", "repo", nullptr},
      {"[ update ]\nrepo=x\n", "update", "repo", nullptr},
      {"[update]\r\nrepo=crlf\r\n", "update", "repo", "crlf"},
      {"[update]\nrepository=x\nrepo=y", "update", "repo", "y"},
      {"[update]\n=novalue\nrepo=z", "update", "repo", "z"},
      {"[update]\nrepo\n", "update", "repo", nullptr},
      {"[update]\nrepo=\n", "update", "repo", ""},
      {"[update]\n\"re=po\"=v\nrepo=w\n", "update", "repo", "w"},
      {"\n\n   \t\n[update]\n\n  repo = spaced out  \n", "update", "repo", "spaced out"},
      {"", "update", "repo", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* value = reinterpret_cast<char*>(1);
    const int found = GetIniValueFromBuffer(c.text, c.section, c.key, &value);
    EXPECT_EQ(found, c.value ? 1 : 0);
    if (c.value) {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    } else {
      EXPECT_EQ(value, nullptr);
    }
    std::free(value);
  }
  const char line[] = " key = value ";
  const char *kb, *ke, *vb, *ve;
  ASSERT_EQ(IniSplitKeyValue(line, line + sizeof line - 1, &kb, &ke, &vb, &ve), 1);
  EXPECT_EQ(std::string(kb, ke), "key");
  EXPECT_EQ(std::string(vb, ve), "value");
  const char noKey[] = " = v";
  EXPECT_EQ(IniSplitKeyValue(noKey, noKey + 4, &kb, &ke, &vb, &ve), 0);
  const char noEquals[] = "k v";
  EXPECT_EQ(IniSplitKeyValue(noEquals, noEquals + 3, &kb, &ke, &vb, &ve), 0);
  EXPECT_EQ(IniStrNCaseCmp("abc", "ABD", 3), 'c' - 'd');
  EXPECT_EQ(IniStrNCaseCmp("abc", "ABC", 5), 0);  // stops after the terminator
  EXPECT_EQ(IniStrNCaseCmp("ab", "abc", 3), 0 - 'c');
  EXPECT_EQ(IniStrNCaseCmp("x", "y", 0), 0);
}

TEST_F(UpdateSources, HivesPlaceholdersForThisMachine) {
  struct Case {
    std::string pattern;
    int ok;
    std::string out;
  };
  const std::string a1020(1020, 'a');
  const Case cases[] = {
      {"$os/$model", 1, "RX70/KV4810"},
      {"/hives/$territory/$lineage/$model/$os", 1, "/hives/US/C/KV4810/RX70"},
      {"$osx", 1, "$osx"},
      {"$os_1", 1, "$os_1"},
      {"$os1", 1, "$os1"},
      {"$os-1", 1, "RX70-1"},
      {"$modelname", 1, "$modelname"},
      {"$$os", 1, "$RX70"},
      {"$", 1, "$"},
      {"$unknown/$Os", 1, "$unknown/$Os"},
      {"", 1, ""},
      {a1020 + "abc", 1, a1020 + "abc"},                 // 1023 characters
      {a1020 + "abcd", 0, a1020 + "abc"},                // 1024 do not fit
      {std::string(1019, 'a') + "$os", 1, std::string(1019, 'a') + "RX70"},
      {a1020 + "$os", 0, a1020 + "RX7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40));
    char out[1024];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(ExpandHivesPlaceholders(c.pattern.c_str(), out, sizeof out, "RX70", "US", "C", "KV4810"), c.ok);
    EXPECT_EQ(std::string(out), c.out);
  }
  char out[8] = "xxxxxxx";
  EXPECT_EQ(ExpandHivesPlaceholders(nullptr, out, sizeof out, "RX70", "US", "C", "M"), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ExpandHivesPlaceholders("$os", nullptr, 8, "RX70", "US", "C", "M"), 0);
  EXPECT_EQ(ExpandHivesPlaceholders("$os", out, 0, "RX70", "US", "C", "M"), 0);
  size_t length = 0;
  EXPECT_STREQ(MatchHivesPlaceholder("$lineage/", &length, "RX70", "US", "C", "M"), "C");
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(MatchHivesPlaceholder("$lineageX", &length, "RX70", "US", "C", "M"), nullptr);
  for (char c : std::string("AZaz09_")) EXPECT_TRUE(IsHivesNameChar(c)) << c;
  for (char c : std::string("$-/. \t")) EXPECT_FALSE(IsHivesNameChar(c)) << c;

  // Values of this machine: without a configuration, and with one on Windows CE 6 and 7.
  char os[5], territory[3], lineage[2], model[11];
  GetHivesPlaceholderValues(nullptr, '\0', os, sizeof os, territory, sizeof territory, lineage, sizeof lineage, model,
                            sizeof model);
  EXPECT_STREQ(os, "RX70");
  EXPECT_STREQ(territory, "US");
  EXPECT_STREQ(lineage, "V");
  EXPECT_STREQ(model, "UNKNOWN");
  for (const char* version : {"6.0", "7.0"}) {
    testsupport::ScopedSetting ce("OS_VERSION", version);
    const CKVConfig config;
    GetHivesPlaceholderValues(&config, 'B', os, sizeof os, territory, sizeof territory, lineage, sizeof lineage,
                              model, sizeof model);
    EXPECT_STREQ(os, version[0] == '6' ? "RX60" : "RX70") << version;
    EXPECT_STREQ(lineage, "B");
    EXPECT_EQ(std::string(model), plat::WideToAnsi(config.GetMachineType()).substr(0, 10));
  }
  // Values are cut to their buffers.
  char small[3];
  GetHivesPlaceholderValues(nullptr, 'C', small, sizeof small, territory, sizeof territory, lineage, sizeof lineage,
                            model, 4);
  EXPECT_STREQ(small, "RX");
  EXPECT_STREQ(model, "UNK");
  char bounded[6];
  CopyStringBounded(bounded, sizeof bounded, "abcdefgh");
  EXPECT_STREQ(bounded, "abcde");
  CopyCStringBounded(bounded, sizeof bounded, L"\u00e9t\u00e9");
  EXPECT_STREQ(bounded, "\xE9t\xE9");
}

TEST_F(UpdateSources, RepositoryItemsReadThroughTheirCacheInIdOrder) {
  Poke(2, 3839, Text(std::string("C01.02\0", 7)));  // lineage C
  Install("good.up", "bundle.der");
  OpenInfo o;
  const std::string model = plat::WideToAnsi(o.info.Config().GetMachineType()).substr(0, 10);
  const std::string os = o.info.Config().GetCEVersion() == KV_CE_VERSION_6 ? "RX60" : "RX70";
  NewLog();
  // Before the list is read there is nothing to report.
  EXPECT_STREQ(o.info.Get_SetupValue(74), "");
  EXPECT_STREQ(o.info.Get_SetupValue(73), "");
  std::string log = NewLog();
  EXPECT_NE(log.find("failed to get Remote Update Hives"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to get Remote Update Hostname"), std::string::npos) << log;

  EXPECT_STREQ(o.info.Get_SetupValue(72), "1");
  EXPECT_STREQ(o.info.Get_SetupValue(73), "updates.example.test");
  EXPECT_EQ(std::string(o.info.Get_SetupValue(74)), "/hives/" + os + "/US/C/" + model);
  // Reading the hives empties the cache.
  EXPECT_STREQ(o.info.Get_SetupValue(74), "");
  EXPECT_STREQ(o.info.Get_SetupValue(73), "");

  // The cache is one for all accessors; a list that does not verify leaves it empty.
  EXPECT_STREQ(o.info.Get_SetupValue(72), "1");
  Install("nochain.up", "bundle.der");
  OpenInfo other;
  EXPECT_STREQ(other.info.Get_SetupValue(72), "0");
  EXPECT_STREQ(o.info.Get_SetupValue(73), "");

  // Without the lineage byte the lineage is V.
  Poke(2, 3839, Bytes{0});
  Install("good.up", "bundle.der");
  EXPECT_STREQ(o.info.Get_SetupValue(72), "1");
  EXPECT_EQ(std::string(o.info.Get_SetupValue(74)), "/hives/" + os + "/US/V/" + model);
}

TEST_F(UpdateSources, DeviceRootBuilderLaysOutSetupValuesAndASignedList) {
  // Hives whose expansion needs 1030 characters: reported as they stand.
  std::string longHives = std::string(990, 'h');
  for (int i = 0; i < 8; ++i) longHives += "/$os";
  const std::string builder = TEST_SOURCE_DIR "/tools/devroot/build_devroot.py";
  const std::string common = "python3 " + testsupport::ShellQuote(builder) + " " + testsupport::ShellQuote(Root());
  const testsupport::CommandResult r = testsupport::RunCommand(
      common + " --atm-info ap=B02.00 --setup msg_type=NDC --setup receipt_header1=" +
          testsupport::ShellQuote("Caf\xC3\xA9") + " --setup tls_version=2 --setup fast_cash='10|-20|30'" +
          " --setup adv_flag='1|0|1' --setup dispense_limit=250 --setup surcharge_amount=1.5" +
          " --setup customized_crsurcharge=2 --setup percent_surcharge=12.5 --setup schedule_reboot_time=0930" +
          " --setup health_check_interval=300 --update-repo updates.example.test --update-hives " +
          testsupport::ShellQuote("/hives/$lineage/$territory"),
      60000);
  ASSERT_EQ(r.status, 0) << r.out;
  OpenInfo o;
  struct Expect {
    int id;
    const char* value;
  } expects[] = {
      {1, "NDC"},      {33, "Caf\xE9"},      {22, "2"},  {29, "10|-20|30|0|0|0"}, {41, "1|0|1|0|0|0"},
      {30, "250"},     {49, "1.50"},         {70, "2"},  {52, "12.50"},           {95, "0930"},
      {16, "300"},     {72, "1"},            {73, "updates.example.test"},        {74, "/hives/B/US"},
  };
  for (const Expect& e : expects) EXPECT_STREQ(o.info.Get_SetupValue(e.id), e.value) << e.id;
  EXPECT_EQ(Peek(8, 404, 2), Word(44));
  EXPECT_EQ(Peek(3, 300, 8), Text(std::string("25000\0\0\0", 8)));

  // A PEM bundle does as well; hives too long once expanded are logged and reported unexpanded.
  const testsupport::CommandResult pem = testsupport::RunCommand(
      common + " --update-bundle-form pem --update-repo other.example.test --update-hives " +
          testsupport::ShellQuote(longHives),
      60000);
  ASSERT_EQ(pem.status, 0) << pem.out;
  EXPECT_EQ(ReadFile("Windows/ciroots.p7b").rfind("-----BEGIN PKCS7-----", 0), 0u);
  NewLog();
  EXPECT_STREQ(o.info.Get_SetupValue(72), "1");
  EXPECT_STREQ(o.info.Get_SetupValue(73), "other.example.test");
  EXPECT_EQ(std::string(o.info.Get_SetupValue(74)), longHives);
  EXPECT_NE(NewLog().find("failed to replace Remote Update Hives (" + longHives + ")"), std::string::npos);
}

}  // namespace
