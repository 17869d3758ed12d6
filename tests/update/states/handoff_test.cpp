// The update program and the agent on one downloaded-update folder: the agent's job-9010 store
// (its step after the last block) runs on a thread of its own while the update program's states
// run here, stopped at a step of the install until the delivery has been answered. Packages are
// made by Python's zipfile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hostlink/AgentProc.h"
#include "states_fixture.h"
#include "win/kobject.h"

// What the test sees at each sync() of the process (the platform's write-through of a rename):
// the libc call stands behind it.
namespace {
std::mutex g_syncMutex;
std::function<void()> g_onSync;
}  // namespace
extern "C" void sync() {
  {
    std::lock_guard<std::mutex> lock(g_syncMutex);
    if (g_onSync) g_onSync();
  }
  syscall(SYS_sync);
}

namespace statestest {
namespace {

using Files = std::vector<std::string>;
using testsupport::Channel;

// Thrown from a pause or a step of the update program: the run ends there, as at a power loss.
struct PowerLoss {};

// The agent's end of a download: the received file checked and stored as after the last block.
class DeliveryLink : public CAgentProc {
 public:
  DeliveryLink() : CAgentProc(2, false) { m_ATMInfo.Open(); }
  ~DeliveryLink() override {
    CAgentProc::Close();
    m_ATMInfo.Close();
  }
  // The file "\<name>" as received, without an announced CRC-32.
  char Store(const std::wstring& name, int64_t size) {
    m_strFilePath = L"\\" + name;
    m_nDownloadExpected = size;
    wmemset(m_szDownloadCRC, 0, sizeof m_szDownloadCRC / sizeof m_szDownloadCRC[0]);
    return ApplyIndiDownFile();
  }
};

class HandOffTest : public StatesTest {
 protected:
  void SetUp() override {
    StatesTest::SetUp();
    const auto r = testsupport::RunCommand(PythonExe() + " " TEST_SOURCE_DIR "/tools/devroot/build_devroot.py " +
                                           testsupport::ShellQuote(Root()) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    link_.reset(new DeliveryLink);
  }
  void TearDown() override {
    updpkg::SetStepHook(nullptr);
    link_.reset();
    StatesTest::TearDown();
  }

  // The remote-command mailbox: NVRAM area 2, offset 2905, 16 bits.
  uint16_t Mailbox() const {
    const auto b = testsupport::HostFileBytes(Host(".platform/nvram/area02.bin"), 2905, 2);
    return b.size() == 2 ? uint16_t(b[0] | b[1] << 8) : 0xFFFF;
  }
  void SetMailbox(uint16_t v) {
    const int fd = open(Host(".platform/nvram/area02.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &v, 2, 2905), 2);
    close(fd);
  }
  // The host's file arrives in the root folder and the agent stores it, on a thread of its own,
  // while this one waits: the delivery is answered before the caller goes on.
  char Deliver(const std::string& name, const std::string& bytes) {
    Put(name, bytes);
    char answer = 0;
    std::thread agent([&] { answer = link_->Store(plat::Utf8ToWide(name), int64_t(bytes.size())); });
    agent.join();
    return answer;
  }
  bool Logged(const std::wstring& prefix) const {
    for (const auto& l : debug.Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // An application in "\ATM" before the run.
  void OldAtm() {
    std::filesystem::remove_all(Host("ATM"));
    Put("ATM/Pelvor.exe", "old program");
    Put("ATM/old.dll", "old");
  }
  // A full release of `files` files and the program, titled, as a zip in "\UPDATE7".
  Files MasterZip(int files) {
    return MasterAt(Named("UPDATE7/MASTER7.ZIP"), files, "new program", "AP 7.5", "lib/m");
  }
  std::wstring FinalText() const { return Var(L"APValue1"); }
  std::string Mark() const { return Read(Named("UPDATE7/INSTALL.~run")); }
  // The machine of `layout`'s version, the agent's link included, with an empty folder and no medium.
  void Use(const Layout& layout) {
    UseLayout(layout);
    link_.reset(new DeliveryLink);
    std::filesystem::remove_all(Host("Storage Card"));
    std::filesystem::remove_all(Host(StagingRoot()));
    std::filesystem::remove_all(Host(Named("UPDATE7")));
    // Made as the test names it: a folder the run made first would take the spelling it uses.
    MakeDir(Named("UPDATE7"));
  }
  // The staging root "\Update" as the device root spells it (the file system ignores case).
  std::string StagingRoot() const {
    for (const auto& e : std::filesystem::directory_iterator(Host(""))) {
      const std::string name = e.path().filename().string();
      if (strcasecmp(name.c_str(), "update") == 0) return name;
    }
    return "UPDATE";
  }
  // A full release titled `title` of `files` modules named `stem`<n>.dll and the program, which
  // says `program`, as a zip at `rel`; the release's files, sorted.
  Files MasterAt(const std::string& rel, int files, const std::string& program, const std::string& title = "AP 8.0",
                 const std::string& stem = "bin/n") {
    std::vector<std::pair<std::string, std::string>> entries = {{"UpdateInfo.dat", title + "\r\n"},
                                                                {"Pelvor.exe", program}};
    Files release = {"Pelvor.exe"};
    for (int i = 0; i < files; ++i) {
      const std::string name = stem + std::to_string(i) + ".dll";
      entries.push_back({name, "module " + std::to_string(i)});
      release.push_back(name);
    }
    PyZip(rel, entries);
    std::sort(release.begin(), release.end());
    return release;
  }
  // A run from the downloaded-update folder that installs `release` (its program saying
  // `program`) and leaves the folder empty.
  void RunInstalls(const Files& release, const std::string& program) {
    ctx.Run(L"UP_FROMRMS");
    EXPECT_EQ(ctx.m_nResult, 1);
    EXPECT_NE(FinalText().find(L"Update success !!"), std::wstring::npos) << Narrow(FinalText());
    EXPECT_EQ(Tree("ATM"), release);
    EXPECT_EQ(Read("ATM/Pelvor.exe"), program);
    EXPECT_TRUE(std::filesystem::is_empty(Host(Named("UPDATE7"))));
  }
  // The names in the folder itself, sorted.
  Files Names(const std::string& rel) const {
    Files out;
    for (const auto& e : std::filesystem::directory_iterator(Host(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A run that a power loss ends where `cut` throws PowerLoss; its process is gone, and with it its
  // hold on the packages.
  void RunCutShort(const wchar_t* first = L"UP_FROMRMS") {
    EXPECT_THROW(ctx.Run(first), PowerLoss);
    clock.onSleep = nullptr;
    updpkg::SetStepHook(nullptr);
    ReleasePackageFolder();
  }

  ScopedSetting libraries_{"LIBRARY_DIR", TEST_BIN_DIR};
  std::unique_ptr<DeliveryLink> link_;
};

// A delivery while the update program installs (at each step of it) is refused with 'D', and
// nothing of what the install reads changes: the install completes, only the installed package
// leaves the folder, and the same delivery made once the run is over is stored and announced.
TEST_F(HandOffTest, ADeliveryDuringTheInstallChangesNothingItReads) {
  struct Row {
    const char* step;
    const char* delivered;
  } rows[] = {
      {"unpacking", "PATCH7.ZIP"}, {"title read", "PATCH7.ZIP"}, {"deleting \\ATM", "PATCH7.ZIP"},
      {"copying", "PATCH7.ZIP"},   {"removing", "PATCH7.ZIP"},   {"unpacking", "MASTER7.ZIP"},
      {"title read", "MASTER7.ZIP"}, {"deleting \\ATM", "MASTER7.ZIP"}, {"copying", "MASTER7.ZIP"},
      {"removing", "MASTER7.ZIP"},   {"counting down", "PATCH7.ZIP"}, {"resetting", "MASTER7.ZIP"},
  };
  // Where the install stands at a pause of the update program.
  auto at = [&](const std::string& step) {
    const std::wstring shown = Var(L"APValue2");
    if (step == "unpacking") return shown == L"[ Extracting... ]" && !Logged(L" -- Update Info Path");
    if (step == "title read") return Logged(L" -- File Open Success (Title : ") && shown != L"[ Cleaning... ]";
    if (step == "deleting \\ATM") return shown == L"[ Cleaning... ]";
    if (step == "copying") return shown == L"[ Installing... ]";
    if (step == "counting down") return FinalText().find(L"Rebooting.") != std::wstring::npos;
    if (step == "resetting") return Logged(L"RST1: reset requested");
    return shown == L"[ Finalizing... ]";  // the removal of the installed package comes next
  };
  const std::string delivery = "a package the host sends meanwhile";
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.delivered << " while " << r.step);
    std::filesystem::remove_all(Host("UPDATE7"));
    OldAtm();
    const Files release = MasterZip(40);
    SetMailbox(0);
    debug.lines.clear();
    char answer = 0;
    clock.onSleep = [&](uint64_t) {
      if (answer == 0 && at(r.step)) answer = Deliver(r.delivered, delivery);
    };
    ctx.Run(L"UP_FROMRMS");
    clock.onSleep = nullptr;
    EXPECT_EQ(answer, 'D');
    EXPECT_EQ(ctx.m_nResult, 1);
    EXPECT_NE(FinalText().find(L"Update success !!"), std::wstring::npos) << Narrow(FinalText());
    EXPECT_EQ(Tree("ATM"), release);
    EXPECT_EQ(Read("ATM/Pelvor.exe"), "new program");
    EXPECT_EQ(Tree("UPDATE7"), Files{});
    EXPECT_FALSE(Exists("UPDATE7/MASTER7"));
    EXPECT_EQ(Mailbox(), 0);

    // The run is over: the host's next try is stored and announced.
    EXPECT_EQ(Deliver(r.delivered, delivery), '1');
    EXPECT_EQ(Read(std::string("UPDATE7/") + r.delivered), delivery);
    EXPECT_EQ(Mailbox(), 3);
  }
}

// A removal of the installed package that was cut short leaves nothing the next run takes for a
// package: that run finds none, says "Update failed !!", leaves "\ATM" as the install made it and
// clears what was left. The removal is cut after each of its steps: the zip and then the folder
// unpacked from it give up their names, and only then are the claims deleted, the zip's first.
TEST_F(HandOffTest, ARemovalCutShortIsNoPackageForTheNextRun) {
  struct Row {
    const char* what;
    const wchar_t* step;  // the removal ends after this step ...
    const wchar_t* name;  // ... of this package; none: a file of the unpacked folder is held open
    Files left;           // what the folder holds then
  } rows[] = {
      {"a file of the unpacked folder cannot be deleted", nullptr, nullptr, {}},
      {"cut once the zip was claimed", L"claimed", L"MASTER7.ZIP", {"INSTALL.~run", "MASTER7", "MASTER7.ZIP.~del"}},
      {"cut once the folder was claimed", L"claimed", L"MASTER7", {"INSTALL.~run", "MASTER7.ZIP.~del", "MASTER7.~del"}},
      {"cut once the zip was deleted", L"deleted", L"MASTER7.ZIP", {"INSTALL.~run", "MASTER7.~del"}},
      {"cut once the folder was deleted", L"deleted", L"MASTER7", {"INSTALL.~run"}},
  };
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      OldAtm();
      const Files release = MasterZip(20);
      Files atmAfterFirst = release;
      if (!r.step) {
        HANDLE held = INVALID_HANDLE_VALUE;
        clock.onSleep = [&](uint64_t) {
          if (held == INVALID_HANDLE_VALUE && Var(L"APValue2") == L"[ Finalizing... ]")
            held = CreateFileW(WNamed("\\UPDATE7\\MASTER7\\lib\\m3.dll").c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        };
        ctx.Run(L"UP_FROMRMS");
        clock.onSleep = nullptr;
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ctx.m_nResult, 1);
        CloseHandle(held);
      } else {
        Files at;
        updpkg::SetStepHook([&](const wchar_t* step, const std::wstring& path) {
          if (std::wstring(step) == r.step && path == WNamed(std::string("\\UPDATE7\\") + Narrow(r.name))) {
            at = Names(Named("UPDATE7"));
            throw PowerLoss{};
          }
        });
        RunCutShort();
        Files left;
        for (const std::string& name : r.left) left.push_back(Named(name));
        EXPECT_EQ(at, left);
        EXPECT_EQ(Tree("ATM"), release);
      }
      debug.lines.clear();
      ctx.Run(L"UP_FROMRMS");
      EXPECT_EQ(ctx.m_nResult, 0);
      EXPECT_NE(FinalText().find(L"Update failed !!"), std::wstring::npos) << Narrow(FinalText());
      EXPECT_EQ(Tree("ATM"), atmAfterFirst);
      EXPECT_FALSE(Logged(L" -- DELETING ATM FOLDER"));
      EXPECT_EQ(Tree(Named("UPDATE7")), Files{});
      EXPECT_TRUE(std::filesystem::is_empty(Host(Named("UPDATE7"))));
    }
  }
}

// The agent's placement of a new package cut short (the new one under its work name) gives the
// earlier package back, also after it had given way, and the next run installs it.
TEST_F(HandOffTest, APlacementCutShortGivesTheEarlierPackageBack) {
  struct Row {
    const char* what;
    bool claimed;  // the earlier package had taken its claim name
  } rows[] = {
      {"ended before the earlier package gave way", false},
      {"ended after the earlier package gave way", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(Host("UPDATE7"));
    OldAtm();
    const Files release = MasterZip(10);
    if (r.claimed) std::filesystem::rename(Host("UPDATE7/MASTER7.ZIP"), Host("UPDATE7/MASTER7.ZIP.~del"));
    Put("UPDATE7/PATCH7.ZIP.~new", "PK");
    ctx.Run(L"UP_FROMRMS");
    EXPECT_EQ(ctx.m_nResult, 1);
    EXPECT_NE(FinalText().find(L"Update success !!"), std::wstring::npos) << Narrow(FinalText());
    EXPECT_EQ(Tree("ATM"), release);
    EXPECT_EQ(Tree("UPDATE7"), Files{});
  }
}

// What cannot be installed leaves "\ATM" as it was, program included, and the screen says
// "Update failed !!": a file under a package folder's name, a folder under a zip's name, a full
// package without a file to copy.
TEST_F(HandOffTest, APackageThatCannotBeInstalledLeavesTheApplication) {
  struct Row {
    const char* what;
    std::function<void()> layOut;
  } rows[] = {
      {"a file named MASTER7", [&] { Put("UPDATE7/MASTER7", "PK not a folder"); }},
      {"a file named PATCH7", [&] { Put("UPDATE7/PATCH7", "PK not a folder"); }},
      {"a folder named MASTER7.ZIP", [&] { Put("UPDATE7/MASTER7.ZIP/Pelvor.exe", "x"); }},
      {"an empty MASTER7 folder", [&] { MakeDir("UPDATE7/MASTER7"); }},
      {"a MASTER7 folder of empty folders", [&] { MakeDir("UPDATE7/MASTER7/a/b"); }},
      {"a MASTER7 folder holding its title only", [&] { Put("UPDATE7/MASTER7/UpdateInfo.dat", "AP 7.6\r\n"); }},
      {"a MASTER7.ZIP holding its title only",
       [&] { PyZip("UPDATE7/MASTER7.ZIP", {{"UpdateInfo.dat", "AP 7.6\r\n"}}); }},
      {"a MASTER7 folder holding its title and deletion list only",
       [&] {
         Put("UPDATE7/MASTER7/UpdateInfo.dat", "AP 7.6\r\n");
         Put("UPDATE7/MASTER7/DeleteProf.dat", "\\ATM\\*.log\r\n");
       }},
      {"a MASTER7.ZIP holding its title and deletion list only",
       [&] {
         PyZip("UPDATE7/MASTER7.ZIP", {{"UpdateInfo.dat", "AP 7.6\r\n"}, {"deleteprof.DAT", "\\ATM\\old.dll\r\n"}});
       }},
      // Begun, an install left unmarked could be cut short and replaced by a later package.
      {"the install cannot be marked",
       [&] {
         MasterZip(3);
         MakeDir("UPDATE7/INSTALL.~run/in the way");
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(Host("UPDATE7"));
    OldAtm();
    r.layOut();
    debug.lines.clear();
    for (int run = 0; run < 2; ++run) {
      ctx.Run(L"UP_FROMRMS");
      EXPECT_EQ(ctx.m_nResult, 0) << run;
      EXPECT_NE(FinalText().find(L"Update failed !!"), std::wstring::npos) << Narrow(FinalText());
      EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "old.dll"})) << run;
      EXPECT_EQ(Read("ATM/Pelvor.exe"), "old program") << run;
    }
    EXPECT_FALSE(Logged(L" -- DELETING ATM FOLDER"));
    EXPECT_FALSE(Logged(L"UPDATE FAILED.. RETRY.. SO DELETE PELVOR.EXE"));
  }
}

// A package the agent stores while no update runs: whole under its own name before an earlier
// one goes; when a step fails the earlier package stays as it was and the answer says why.
TEST_F(HandOffTest, AFailedDeliveryLeavesTheEarlierPackage) {
  const std::string earlier = "the package delivered before";
  const std::string patch = "a larger package delivered now, longer than the one before";
  struct Row {
    const char* what;
    const char* name;
    bool holdEarlier;  // the earlier zip held open without sharing
    bool noMailbox;
    char answer;
    bool blockPlace = false;  // a file stands where the new package is to take its name
  } rows[] = {
      {"the earlier package cannot be removed", "PATCH7.ZIP", true, false, 'D'},
      {"the code cannot be stored in the mailbox", "PATCH7.ZIP", false, true, '0'},
      {"the same name, the code cannot be stored", "MASTER7.ZIP", false, true, '0'},
      {"a file under a package folder's name", "PATCH7", false, false, 'D'},
      {"the new package cannot take its name", "PATCH7.ZIP", false, false, 'D', true},
      {"a placement's name", "Patch7.Zip.~NEW", false, false, 'D'},
      {"a zip claim's name", "MASTER7.ZIP.~del", false, false, 'D'},
      {"a folder claim's name", "master7.~Del", false, false, 'D'},
      {"the install mark's name", "install.~RUN", false, false, 'D'},
      {"stored", "PATCH7.ZIP", false, false, '1'},
      {"stored under the same name", "MASTER7.ZIP", false, false, '1'},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(Host("UPDATE7"));
    Put("UPDATE7/MASTER7.ZIP", earlier);
    Put("UPDATE7/MASTER7/Pelvor.exe", "unpacked by a run that ended early");
    SetMailbox(0);
    std::string area;
    if (r.noMailbox) {
      // The mailbox's NVRAM area cannot be mapped by the link that stores.
      area = Host(".platform/nvram/area02.bin");
      ASSERT_EQ(rename(area.c_str(), (area + ".away").c_str()), 0);
      ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
      link_.reset(new DeliveryLink);
    }
    Put(r.name, patch);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (r.holdEarlier) {
      held = CreateFileW(L"\\UPDATE7\\MASTER7.ZIP", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    if (r.blockPlace) {
      updpkg::SetStepHook([&](const wchar_t* step, const std::wstring&) {
        if (std::wstring(step) == L"placing") Put(std::string("UPDATE7/") + r.name, "in the way");
      });
    }
    char answer = 0;
    std::thread agent([&] { answer = link_->Store(plat::Utf8ToWide(r.name), int64_t(patch.size())); });
    agent.join();
    updpkg::SetStepHook(nullptr);
    if (r.blockPlace) {
      EXPECT_EQ(Read(std::string("UPDATE7/") + r.name), "in the way");
      std::filesystem::remove(Host(std::string("UPDATE7/") + r.name));
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (r.noMailbox) {
      ASSERT_EQ(rmdir(area.c_str()), 0);
      ASSERT_EQ(rename((area + ".away").c_str(), area.c_str()), 0);
      link_.reset(new DeliveryLink);
    }
    EXPECT_EQ(answer, r.answer);
    if (r.answer == '1') {
      EXPECT_EQ(Tree("UPDATE7"), Files{r.name});
      EXPECT_EQ(Read(std::string("UPDATE7/") + r.name), patch);
      EXPECT_EQ(Mailbox(), 3);
    } else {
      EXPECT_EQ(Tree("UPDATE7"), (Files{"MASTER7.ZIP", "MASTER7/Pelvor.exe"}));
      EXPECT_EQ(Read("UPDATE7/MASTER7.ZIP"), earlier);
      EXPECT_EQ(Mailbox(), 0);
    }
    std::filesystem::remove(Host(r.name));
  }
}

// A run cut short (a power loss) once it began to change "\ATM" keeps its package the next thing
// installed, in the folders of both Windows CE versions: a later patch delivered meanwhile is
// refused 'D'; a run from a removable medium without a package, which empties the staging root
// "\Update" (on Windows CE 6 the downloaded-update folder lies inside it), leaves the package and
// its mark; the next run installs the package cut short whole, and the host's next try is stored
// once it has.
TEST_F(HandOffTest, AnInstallCutShortIsInstalledBeforeALaterPackage) {
  struct Row {
    const char* what;
    bool patch;
    bool emptyMedium;  // a run from a medium without a package comes between
    Files atmAtCut;
  } rows[] = {
      {"a full package, cut once \\ATM was emptied", false, false, {}},
      {"a patch, cut once its deletion list was applied", true, false, {"Pelvor.exe"}},
      {"a full package cut short, then an empty medium", false, true, {}},
      {"a patch cut short, then an empty medium", true, true, {"Pelvor.exe"}},
  };
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      OldAtm();
      Files release;
      if (r.patch) {
        PyZip(Named("UPDATE7/PATCH7.ZIP"), {{"UpdateInfo.dat", "AP 7.5.1\r\n"},
                                            {"DeleteProf.dat", "\\ATM\\old.dll\r\n"},
                                            {"Pelvor.exe", "new program"},
                                            {"lib/p.dll", "p"}});
        release = {"Pelvor.exe", "lib/p.dll"};
      } else {
        release = MasterZip(30);
      }
      SetMailbox(0);
      debug.lines.clear();
      clock.onSleep = [&](uint64_t) {
        if (r.patch ? !Exists("ATM/old.dll") : Var(L"APValue2") == L"[ Installing... ]") throw PowerLoss{};
      };
      RunCutShort();
      EXPECT_EQ(Tree("ATM"), r.atmAtCut);

      const std::string delivered = Named("PATCH7.ZIP");
      const std::string later = "a package the host sends after the cut";
      EXPECT_EQ(Deliver(delivered, later), 'D');
      EXPECT_EQ(Mailbox(), 0);
      EXPECT_NE(Read(Named("UPDATE7/") + delivered), later);
      const std::string mark = Named(r.patch ? "\\UPDATE7\\PATCH7.ZIP\n" : "\\UPDATE7\\MASTER7.ZIP\n");
      EXPECT_EQ(Mark(), mark);

      if (r.emptyMedium) {
        const Files kept = Tree(Named("UPDATE7"));
        const std::string root = StagingRoot();
        Put(root + "/an earlier staging/PATCH7.ZIP", "left by an earlier medium");
        Put(root + "/loose.txt", "loose");
        MakeDir("Storage Card");
        ctx.Run(L"UP_FROMUSB");
        EXPECT_EQ(ctx.m_nResult, 0);
        EXPECT_NE(FinalText().find(L"Update failed !!"), std::wstring::npos) << Narrow(FinalText());
        std::filesystem::remove_all(Host("Storage Card"));
        // The rest of "\Update" is emptied; the package folder is the hand-off's.
        EXPECT_FALSE(Exists(root + "/an earlier staging"));
        EXPECT_FALSE(Exists(root + "/loose.txt"));
        EXPECT_EQ(Tree(Named("UPDATE7")), kept);
        EXPECT_EQ(Mark(), mark);
        EXPECT_EQ(Tree("ATM"), r.atmAtCut);
        EXPECT_EQ(Deliver(delivered, later), 'D');
      }

      RunInstalls(release, "new program");

      EXPECT_EQ(Deliver(delivered, later), '1');
      EXPECT_EQ(Read(Named("UPDATE7/") + delivered), later);
      EXPECT_EQ(Mailbox(), 3);
    }
  }
}

// A package delivered and announced ('1') outlives a run from a removable medium without a
// package, in the folders of both Windows CE versions: the next run from the downloaded-update
// folder installs it.
TEST_F(HandOffTest, ADeliveredPackageOutlivesARunFromAnEmptyMedium) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    Use(layout);
    OldAtm();
    const Files release = MasterAt("host/package.zip", 4, "delivered program");
    const std::string bytes = Read("host/package.zip");
    std::filesystem::remove_all(Host("host"));
    SetMailbox(0);
    EXPECT_EQ(Deliver(Named("MASTER7.ZIP"), bytes), '1');
    EXPECT_EQ(Mailbox(), 3);

    SetMode(0);
    MakeDir("Storage Card");
    ctx.Run(L"UP_INIT");
    EXPECT_EQ(ctx.m_nResult, 0);
    EXPECT_NE(FinalText().find(L"Update failed !!"), std::wstring::npos) << Narrow(FinalText());
    std::filesystem::remove_all(Host("Storage Card"));
    EXPECT_EQ(Names(Named("UPDATE7")), Files{Named("MASTER7.ZIP")});
    EXPECT_EQ(Read(Named("UPDATE7/MASTER7.ZIP")), bytes);
    EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "old.dll"}));

    SetMode(1);
    ctx.Run(L"UP_INIT");
    EXPECT_EQ(ctx.m_nResult, 1);
    EXPECT_NE(FinalText().find(L"Update success !!"), std::wstring::npos) << Narrow(FinalText());
    EXPECT_EQ(Tree("ATM"), release);
    EXPECT_EQ(Read("ATM/Pelvor.exe"), "delivered program");
    EXPECT_TRUE(std::filesystem::is_empty(Host(Named("UPDATE7"))));
  }
}

// An agent stalled while it holds the packages: the run waits for them 300 s on its clock, then
// logs it and says "Update failed !!" with "\ATM" and the package as they were; the next run,
// with the agent done, installs the package.
TEST_F(HandOffTest, ARunWaitsForAStalledAgentWithABound) {
  OldAtm();
  const Files release = MasterZip(5);
  std::mutex m;
  std::condition_variable cv;
  bool tried = false, held = false, over = false;
  std::thread agent([&] {
    updpkg::CPackageLock lock;
    std::unique_lock<std::mutex> lk(m);
    held = lock.Acquire(0);
    tried = true;
    cv.notify_all();
    // Held until the run is over; a run that waits for ever gets the packages after 60 s.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return over; });
  });
  auto end = [&] {
    {
      std::lock_guard<std::mutex> lk(m);
      over = true;
    }
    cv.notify_all();
    agent.join();
  };
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return tried; });
  }
  if (!held) {
    end();
    FAIL() << "the agent's thread could not take the packages";
  }
  const uint64_t start = Now();
  uint64_t failedAt = 0;
  clock.onSleep = [&](uint64_t now) {
    // The line says why the wait ended: WAIT_TIMEOUT, the agent still holding the packages.
    if (failedAt == 0 &&
        Logged(L"[UPDATE] Failed to take the package folder [\\UPDATE7] in 300000 ms (wait result 258)"))
      failedAt = now;
  };
  ctx.Run(L"UP_FROMRMS");
  clock.onSleep = nullptr;
  end();
  EXPECT_EQ(ctx.m_nResult, 0);
  EXPECT_NE(FinalText().find(L"Update failed !!"), std::wstring::npos) << Narrow(FinalText());
  // Logged at the bound; the first pause after it is the count-down's first second.
  EXPECT_GE(failedAt, start + 300000);
  EXPECT_LE(failedAt, start + 302000);
  EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "old.dll"}));
  EXPECT_TRUE(Exists("UPDATE7/MASTER7.ZIP"));

  ctx.Run(L"UP_FROMRMS");
  EXPECT_EQ(ctx.m_nResult, 1);
  EXPECT_EQ(Tree("ATM"), release);
}

// A process killed while it holds the packages hands them over to a program that has the mutex
// open meanwhile (without one, the mutex ends with its holder): the agent stores the next
// delivery, or the next run installs and then lets the agent store.
TEST_F(HandOffTest, AHolderKilledHandsThePackagesOver) {
  struct Row {
    const char* what;
    bool runFirst;  // the update program takes them first, else the agent
  } rows[] = {{"the agent takes them next", false}, {"a run takes them next", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(Host("UPDATE7"));
    OldAtm();
    const Files release = MasterZip(5);
    SetMailbox(0);
    HANDLE open = CreateMutexW(nullptr, FALSE, updpkg::kPackageMutex);
    ASSERT_NE(open, nullptr);
    Channel held;
    testsupport::ChildProcess holder([&] {
      updpkg::CPackageLock lock;
      if (!lock.Acquire(5000)) return 1;
      held.Send('h');
      for (;;) pause();
    });
    ASSERT_EQ(held.Receive(), 'h');
    ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
    EXPECT_EQ(holder.Wait(), testsupport::kKilledBySignal + SIGKILL);
    if (r.runFirst) {
      ctx.Run(L"UP_FROMRMS");
      EXPECT_EQ(ctx.m_nResult, 1);
      EXPECT_EQ(Tree("ATM"), release);
    }
    EXPECT_EQ(Deliver("PATCH7.ZIP", "delivered after the kill"), '1');
    EXPECT_EQ(Read("UPDATE7/PATCH7.ZIP"), "delivered after the kill");
    EXPECT_EQ(Mailbox(), 3);
    CloseHandle(open);
  }
}

// A run that goes back to waiting for a removable medium (as after a failed recovery) lets go of
// the packages: a delivery during the wait is stored and announced.
TEST_F(HandOffTest, ARunWaitingForAMediumLetsADeliveryIn) {
  std::filesystem::remove_all(Host("UPDATE7"));
  MakeDir("UPDATE7");
  SetMailbox(0);
  // What the repository states hold when their recovery fails.
  ASSERT_TRUE(TakePackageFolder(L"\\UPDATE7"));
  char answer = 0;
  clock.onSleep = [&](uint64_t) {
    if (answer == 0 && Var(L"APValue1") == L"Searching SD drive") {
      answer = Deliver("PATCH7.ZIP", "delivered while the run waits");
      MakeDir("Storage Card");  // a card without a package ends the wait
    }
  };
  ctx.Run(L"UP_FROMUSB");
  clock.onSleep = nullptr;
  EXPECT_EQ(answer, '1');
  EXPECT_EQ(Read("UPDATE7/PATCH7.ZIP"), "delivered while the run waits");
  EXPECT_EQ(Mailbox(), 3);
}

// On an update volume too small for the package delivered, the earlier package stays whole: the
// new one does not fit even where the earlier one was. The update folder is a small tmpfs of its
// own, mounted in a user and mount namespace of a process run for it (skipped where the system
// allows no such namespace).
TEST_F(HandOffTest, APackageLargerThanTheUpdateVolumeLeavesTheEarlierOne) {
  if (!getenv("HANDOFF_SMALL_VOLUME")) {
    std::string whyNot;
    if (!testsupport::RanInUserMountNamespace("HANDOFF_SMALL_VOLUME", whyNot)) GTEST_SKIP() << whyNot;
    return;
  }
  MakeDir("UPDATE7");
  if (mount("tmpfs", Host("UPDATE7").c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "no tmpfs in this namespace: " << strerror(errno);
  const std::string earlier(8192, 'e');
  const std::string larger(20480, 'n');
  Put("UPDATE7/MASTER7.ZIP", earlier);
  EXPECT_EQ(Deliver("PATCH7.ZIP", larger), 'D');
  EXPECT_EQ(Tree("UPDATE7"), Files{"MASTER7.ZIP"});
  EXPECT_EQ(Read("UPDATE7/MASTER7.ZIP"), earlier);
  EXPECT_EQ(Mailbox(), 0);
  umount(Host("UPDATE7").c_str());
}

// A package whose install fails every time keeps its mark, and the host's patches are refused 'D'
// run after run; a full package the run takes is stored in its place (the mark then names it, so
// a patch still waits) and the next run installs it whole. The host's patch is stored after that.
TEST_F(HandOffTest, AFullPackageTakesThePlaceOfAnInstallThatFailsEveryTime) {
  struct Row {
    const char* what;
    bool patch;
  } rows[] = {{"a full package whose copy fails", false}, {"a patch whose file meets a folder of \\ATM", true}};
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      OldAtm();
      SetMailbox(0);
      std::string kept;
      if (r.patch) {
        MakeDir("ATM/LOGS/today");
        PyZip(Named("UPDATE7/PATCH7.ZIP"), {{"Pelvor.exe", "patched program"}, {"LOGS", "a file where a folder is"}});
        kept = Named("PATCH7.ZIP");
      } else {
        MasterZip(10);
        kept = Named("MASTER7.ZIP");
        // Every run's copy meets a folder where the program is to go.
        clock.onSleep = [&](uint64_t) {
          if (Var(L"APValue2") == L"[ Installing... ]") MakeDir("ATM/Pelvor.exe/in the way");
        };
      }
      for (int run = 0; run < 2; ++run) {
        ctx.Run(L"UP_FROMRMS");
        EXPECT_EQ(ctx.m_nResult, 0) << run;
        EXPECT_EQ(Mark(), Named("\\UPDATE7\\") + kept + "\n") << run;
        EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "a corrected patch"), 'D') << run;
        EXPECT_TRUE(Exists(Named("UPDATE7/") + kept)) << run;
        EXPECT_EQ(Mailbox(), 0) << run;
      }
      clock.onSleep = nullptr;

      const Files release = MasterAt("mend/MASTER7.ZIP", 2, "mended program");
      const std::string mend = Read("mend/MASTER7.ZIP");
      std::filesystem::remove_all(Host("mend"));
      EXPECT_EQ(Deliver(Named("MASTER7.ZIP"), mend), '1');
      EXPECT_EQ(Mailbox(), 3);
      EXPECT_EQ(Names(Named("UPDATE7")), (Files{"INSTALL.~run", Named("MASTER7.ZIP")}));
      EXPECT_EQ(Read(Named("UPDATE7/MASTER7.ZIP")), mend);
      EXPECT_EQ(Mark(), Named("\\UPDATE7\\MASTER7.ZIP\n"));
      EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "a corrected patch"), 'D');

      RunInstalls(release, "mended program");
      EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "a corrected patch"), '1');
      EXPECT_EQ(Read(Named("UPDATE7/PATCH7.ZIP")), "a corrected patch");
    }
  }
}

// An install cut short, then a removable medium, in the folders of both Windows CE versions: a
// patch on it is refused with a line and the screen, "\ATM", the kept package and its mark stay,
// and the host's patch is still refused; a full package on it (zip or folder) is installed in
// place of the kept one, and nothing of the kept package stays: neither a kept zip nor the folder
// unpacked from it, nor a kept folder of the name the medium's zip unpacks into (which then holds
// the medium's release). Cut at the removal of the kept package, or as a kept folder of the zip's
// folder name is emptied for the unpacking, the mark already names the medium's package beside
// it: the host's patch is refused and the next run installs that package.
TEST_F(HandOffTest, AMediumTakesOnlyAFullPackageWhileAnInstallStandsCutShort) {
  // How the install cut short was made: the package it leaves, named by its mark.
  const auto downloadedMaster = [&] {
    MasterZip(30);
    clock.onSleep = [&](uint64_t) {
      if (Var(L"APValue2") == L"[ Installing... ]") throw PowerLoss{};
    };
    RunCutShort();
    return std::string("\\UPDATE7\\MASTER7.ZIP");
  };
  const auto downloadedPatch = [&] {
    PyZip(Named("UPDATE7/PATCH7.ZIP"),
          {{"DeleteProf.dat", "\\ATM\\old.dll\r\n"}, {"Pelvor.exe", "patched program"}, {"lib/p.dll", "p"}});
    clock.onSleep = [&](uint64_t) {
      if (!Exists("ATM/old.dll")) throw PowerLoss{};
    };
    RunCutShort();
    return std::string("\\UPDATE7\\PATCH7.ZIP");
  };
  const auto mediumFolderMaster = [&] {
    Put(Named("Storage Card/MASTER7/Pelvor.exe"), "folder program");
    Put(Named("Storage Card/MASTER7/bin/f.dll"), "f");
    clock.onSleep = [&](uint64_t) {
      if (Var(L"APValue2") == L"[ Installing... ]") throw PowerLoss{};
    };
    RunCutShort(L"UP_FROMUSB");
    std::filesystem::remove_all(Host("Storage Card"));
    return std::string("\\UPDATE7\\MASTER7");
  };
  const auto mediumZip = [&] { return MasterAt(Named("Storage Card/MASTER7.ZIP"), 3, "medium program"); };
  struct Row {
    const char* what;
    std::function<std::string()> cutShort;
    std::function<Files()> medium;
    bool master;
    // The medium's run ends once this package (a path of the Windows CE 7 layout) gave up its name:
    // the mark then holds `markAtCut` (the kept package's path stands for "kept").
    const char* cutAt = nullptr;
    const char* markAtCut = nullptr;
  } rows[] = {
      {"a patch zip",
       downloadedMaster,
       [&] {
         PyZip(Named("Storage Card/PATCH7.ZIP"), {{"Pelvor.exe", "patched"}, {"p.dll", "p"}});
         return Files{};
       },
       false},
      {"a patch folder",
       downloadedMaster,
       [&] {
         Put(Named("Storage Card/PATCH7/Pelvor.exe"), "patched");
         return Files{};
       },
       false},
      {"a full package zip", downloadedMaster, mediumZip, true},
      {"a full package folder",
       downloadedMaster,
       [&] {
         Put(Named("Storage Card/MASTER7/Pelvor.exe"), "medium program");
         Put(Named("Storage Card/MASTER7/bin/a.dll"), "a");
         return Files{"Pelvor.exe", "bin/a.dll"};
       },
       true},
      {"a full package zip over a kept patch zip and its folder", downloadedPatch, mediumZip, true},
      {"a full package zip over a kept patch, cut at its removal", downloadedPatch, mediumZip, true,
       "\\UPDATE7\\PATCH7.ZIP", "\\UPDATE7\\MASTER7.ZIP\nkept\n"},
      {"a full package zip over a kept folder of its own folder's name", mediumFolderMaster, mediumZip, true},
      {"a full package zip over a kept folder of its own folder's name, cut as it is emptied", mediumFolderMaster,
       mediumZip, true, "\\UPDATE7\\MASTER7", "kept\n\\UPDATE7\\MASTER7.ZIP\n"},
  };
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      OldAtm();
      SetMailbox(0);
      const std::string keptPath = Named(r.cutShort());
      ASSERT_EQ(Mark(), keptPath + "\n");
      const Files atmAtCut = Tree("ATM");
      const Files release = r.medium();
      debug.lines.clear();
      bool shown = false;
      clock.onSleep = [&](uint64_t) {
        shown = shown || (Var(L"APValue2") == L"An interrupted update must be finished first." &&
                          Var(L"APValue3") == L"Only a full package can be installed now.");
      };
      if (r.cutAt) {
        std::string markAtCut;
        updpkg::SetStepHook([&](const wchar_t* step, const std::wstring& path) {
          if (std::wstring(step) == L"claimed" && path == WNamed(r.cutAt)) {
            markAtCut = Mark();
            throw PowerLoss{};
          }
        });
        RunCutShort(L"UP_FROMUSB");
        std::filesystem::remove_all(Host("Storage Card"));
        std::string wanted = Named(r.markAtCut);
        wanted.replace(wanted.find("kept"), 4, keptPath);
        EXPECT_EQ(markAtCut, wanted);
        EXPECT_EQ(Tree("ATM"), atmAtCut);
        EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "the host's patch"), 'D');
        EXPECT_EQ(Mailbox(), 0);
        RunInstalls(release, "medium program");
        EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "the host's patch"), '1');
        continue;
      }
      ctx.Run(L"UP_FROMUSB");
      clock.onSleep = nullptr;
      if (!r.master) {
        EXPECT_EQ(ctx.m_nResult, 0);
        EXPECT_TRUE(shown);
        EXPECT_TRUE(Logged(WNamed("[UPDATE] PATCH REFUSED [\\Storage Card\\PATCH7"))) << Narrow(debug.Text());
        EXPECT_NE(FinalText().find(L"Patch refused: an interrupted update needs a full package"), std::wstring::npos)
            << Narrow(FinalText());
        EXPECT_NE(FinalText().find(L"Update failed !!"), std::wstring::npos) << Narrow(FinalText());
        EXPECT_EQ(Tree("ATM"), atmAtCut);
        EXPECT_EQ(Mark(), keptPath + "\n");
        EXPECT_TRUE(Exists(Named("UPDATE7/MASTER7.ZIP")));
        EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "the host's patch"), 'D');
        continue;
      }
      EXPECT_FALSE(shown);
      EXPECT_EQ(ctx.m_nResult, 1);
      EXPECT_NE(FinalText().find(L"Update success !!"), std::wstring::npos) << Narrow(FinalText());
      EXPECT_EQ(Tree("ATM"), release);
      EXPECT_EQ(Read("ATM/Pelvor.exe"), "medium program");
      EXPECT_EQ(Names(Named("UPDATE7")), Files{});
      EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "the host's patch"), '1');
    }
  }
}

// A removable medium's own patch cut short mid-copy is finished by the same medium, in the folders
// of both Windows CE versions: the mark names the package staged from it, which is installed again
// (the staged package is left as it is), and "\ATM" is whole.
TEST_F(HandOffTest, AMediumFinishesItsOwnPatchCutShort) {
  struct Row {
    const char* what;
    const char* package;  // on the medium
  } rows[] = {{"a patch zip", "PATCH7.ZIP"}, {"a patch folder", "PATCH7"}};
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      OldAtm();
      std::vector<std::pair<std::string, std::string>> entries = {{"UpdateInfo.dat", "AP 7.5.2\r\n"},
                                                                  {"DeleteProf.dat", "\\ATM\\old.dll\r\n"},
                                                                  {"Pelvor.exe", "patched program"}};
      Files release = {"Pelvor.exe"};
      for (int i = 0; i < 21; ++i) {
        entries.push_back({"p" + std::to_string(i) + ".dll", "p " + std::to_string(i)});
        release.push_back("p" + std::to_string(i) + ".dll");
      }
      std::sort(release.begin(), release.end());
      const std::string medium = Named(std::string("Storage Card/") + r.package);
      if (std::string(r.package).find(".ZIP") != std::string::npos) {
        PyZip(medium, entries);
      } else {
        for (const auto& e : entries) Put(medium + "/" + e.first, e.second);
      }
      // Killed mid-copy (the copy pauses after each file): half the patch's files are in "\ATM".
      {
        ScopedEnv pausing("UPDATE_FILE_PAUSE_MS", "1");
        clock.onSleep = [&](uint64_t) {
          if (Tree("ATM").size() >= 11) throw PowerLoss{};
        };
        RunCutShort(L"UP_FROMUSB");
      }
      ASSERT_LT(Tree("ATM").size(), release.size());
      EXPECT_EQ(Mark(), Named("\\UPDATE7\\") + Named(r.package) + "\n");

      debug.lines.clear();
      ctx.Run(L"UP_FROMUSB");
      EXPECT_EQ(ctx.m_nResult, 1);
      EXPECT_NE(FinalText().find(L"Update success !!"), std::wstring::npos) << Narrow(FinalText());
      EXPECT_FALSE(Logged(L"[UPDATE] PATCH REFUSED"));
      EXPECT_EQ(Tree("ATM"), release);
      EXPECT_EQ(Read("ATM/Pelvor.exe"), "patched program");
      for (int i = 0; i < 21; ++i) EXPECT_EQ(Read("ATM/p" + std::to_string(i) + ".dll"), "p " + std::to_string(i));
      EXPECT_EQ(Names(Named("UPDATE7")), Files{});
    }
  }
}

// A mark that stands for no package the run takes is cleared by whoever takes the packages next:
// beside a package of the other Windows CE version's names only, naming it or (an earlier
// program's mark) nothing. The run finds nothing to install and the host's patch is stored.
TEST_F(HandOffTest, AMarkForAPackageTheRunNeverTakesIsCleared) {
  struct Row {
    const char* what;
    const char* mark;
    bool runFirst;
  } rows[] = {
      {"naming it, the agent first", "naming it", false},
      {"naming it, a run first", "naming it", true},
      {"empty, the agent first", "", false},
      {"empty, a run first", "", true},
  };
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      OldAtm();
      const std::string other = std::string(layout.otherMaster) + ".ZIP";
      Put(Named("UPDATE7/") + other, "PK of the other version");
      Put(Named("UPDATE7/INSTALL.~run"), *r.mark ? Named("\\UPDATE7\\") + other + "\n" : std::string());
      SetMailbox(0);
      if (r.runFirst) {
        ctx.Run(L"UP_FROMRMS");
        EXPECT_EQ(ctx.m_nResult, 0);
        EXPECT_FALSE(Exists(Named("UPDATE7/INSTALL.~run")));
        EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "old.dll"}));
      }
      EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "a patch"), '1');
      EXPECT_EQ(Names(Named("UPDATE7")), Files{Named("PATCH7.ZIP")});
      EXPECT_EQ(Mailbox(), 3);
    }
  }
}

// The agent's store clears what a removal cut short left before it judges whether an install
// stands cut short: a mark beside the folder unpacked from a claimed zip is the rest of a done
// install's removal, and the delivery is stored with nothing of it left.
TEST_F(HandOffTest, TheStoreClearsLeftoversBeforeItLooksForAnInstallCutShort) {
  struct Row {
    const char* what;
    const char* mark;
  } rows[] = {{"a mark naming the claimed zip", "\\UPDATE7\\MASTER7.ZIP\n"}, {"an earlier program's empty mark", ""}};
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      Put(Named("UPDATE7/INSTALL.~run"), Named(r.mark));
      Put(Named("UPDATE7/MASTER7/Pelvor.exe"), "installed");
      Put(Named("UPDATE7/MASTER7.ZIP.~del"), "claimed");
      SetMailbox(0);
      EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "a patch"), '1');
      EXPECT_EQ(Names(Named("UPDATE7")), Files{Named("PATCH7.ZIP")});
      EXPECT_EQ(Mailbox(), 3);
    }
  }
}

// The mark's name is on the disk before "\ATM" changes: the rename that gives the mark its name
// is written through (a sync of the folder's entry with the mark in place and whole).
TEST_F(HandOffTest, TheMarkAndItsFolderAreFlushed) {
  std::filesystem::remove_all(Host("UPDATE7"));
  OldAtm();
  MasterZip(3);
  std::vector<std::string> atSync;
  {
    std::lock_guard<std::mutex> lock(g_syncMutex);
    g_onSync = [&] { atSync.push_back(Exists("UPDATE7/INSTALL.~run") ? Mark() : std::string("(none)")); };
  }
  clock.onSleep = [&](uint64_t) {
    if (Var(L"APValue2") == L"[ Cleaning... ]") throw PowerLoss{};
  };
  RunCutShort();
  {
    std::lock_guard<std::mutex> lock(g_syncMutex);
    g_onSync = nullptr;
  }
  EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "old.dll"}));
  EXPECT_NE(std::find(atSync.begin(), atSync.end(), "\\UPDATE7\\MASTER7.ZIP\n"), atSync.end())
      << testing::PrintToString(atSync);
}

// A take that fails keeps no handle: a run that polls for a stalled agent (about 3,000 takes in
// its 300 s) ends with the handles it began with, of the platform and of the system.
TEST_F(HandOffTest, AFailedTakeKeepsNoHandle) {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, over = false;
  std::thread agent([&] {
    updpkg::CPackageLock lock;
    std::unique_lock<std::mutex> lk(m);
    held = lock.Acquire(0);
    cv.notify_all();
    cv.wait(lk, [&] { return over; });
  });
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return held; });
  }
  auto fds = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
    return n;
  };
  const int fdsBefore = fds();
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  updpkg::CPackageLock lock;
  int failed = 0;
  for (int i = 0; i < 3000; ++i) failed += lock.Acquire(0) ? 0 : 1;
  EXPECT_EQ(lock.LastWait(), DWORD(WAIT_TIMEOUT));
  HANDLE last = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int open = 0;
  for (uintptr_t v = reinterpret_cast<uintptr_t>(first) + 4; v < reinterpret_cast<uintptr_t>(last); v += 4)
    open += plat::HandleGet(reinterpret_cast<HANDLE>(v)) ? 1 : 0;
  CloseHandle(first);
  CloseHandle(last);
  const int fdsAfter = fds();
  {
    std::lock_guard<std::mutex> lk(m);
    over = true;
  }
  cv.notify_all();
  agent.join();
  EXPECT_EQ(failed, 3000);
  EXPECT_EQ(open, 0);
  // A descriptor of another thread may close meanwhile; a leak would add one per take.
  EXPECT_LE(fdsAfter, fdsBefore);
}

// A repository staging cut short while the package of an install cut short was set aside: whoever
// takes the packages next gives it back (what the staging left goes) unless the mark already
// names the full package staged in its place, which then stays alone.
TEST_F(HandOffTest, ARepositoryStagingCutShortGivesTheKeptPackageBack) {
  struct Row {
    const char* what;
    const char* mark;
    std::function<void()> layOut;
    Files names;
    const char* kept;  // the package the mark then stands for, and its content
    const char* content;
  } rows[] = {
      {"cut before the staged package was judged", "\\UPDATE7\\MASTER7.ZIP.~keep\n\\UPDATE7\\MASTER7.ZIP\n",
       [&] {
         Put(Named("UPDATE7/MASTER7.ZIP.~keep"), "PK kept");
         Put(Named("UPDATE7/PATCH7.ZIP"), "PK staged patch");
       },
       {"INSTALL.~run", "MASTER7.ZIP"}, "MASTER7.ZIP", "PK kept"},
      {"cut before anything was set aside", "\\UPDATE7\\MASTER7.ZIP.~keep\n\\UPDATE7\\MASTER7.ZIP\n",
       [&] { Put(Named("UPDATE7/MASTER7.ZIP"), "PK kept"); }, {"INSTALL.~run", "MASTER7.ZIP"}, "MASTER7.ZIP",
       "PK kept"},
      {"cut once the staged full package was named", "\\UPDATE7\\MASTER7.ZIP\n\\UPDATE7\\PATCH7.ZIP.~keep\n",
       [&] {
         Put(Named("UPDATE7/PATCH7.ZIP.~keep"), "PK kept patch");
         Put(Named("UPDATE7/MASTER7.ZIP"), "PK staged");
       },
       {"INSTALL.~run", "MASTER7.ZIP"}, "MASTER7.ZIP", "PK staged"},
  };
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      Put(Named("UPDATE7/INSTALL.~run"), Named(r.mark));
      r.layOut();
      ASSERT_TRUE(TakePackageFolder(layout.winDir));
      EXPECT_EQ(CutShortPackage(layout.winDir), WNamed(std::string("\\UPDATE7\\") + r.kept));
      ReleasePackageFolder();
      Files names;
      for (const std::string& name : r.names) names.push_back(Named(name));
      EXPECT_EQ(Names(Named("UPDATE7")), names);
      EXPECT_EQ(Read(Named(std::string("UPDATE7/") + r.kept)), r.content);
      EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "a patch"), 'D');
    }
  }
}

// The host's packages over an install cut short, in the folders of both Windows CE versions: only
// the full package of the run's own names is stored; a patch, or a package of the other Windows CE
// version's names (which the run never installs), is refused and the kept package and its mark
// stay. An earlier program's blank mark belongs to the first package the run finds: beside a full
// package it refuses a patch too.
TEST_F(HandOffTest, OnlyTheRunsFullPackageIsStoredOverAnInstallCutShort) {
  struct Row {
    const char* what;
    const char* kept;
    bool blankMark;
    const char* delivered;  // a package of the run's names, or of the other version's
    bool other;
    char answer;
  } rows[] = {
      {"a patch", "PATCH7.ZIP", false, "PATCH7.ZIP", false, 'D'},
      {"the other version's full package", "PATCH7.ZIP", false, "master", true, 'D'},
      {"the other version's patch", "PATCH7.ZIP", false, "patch", true, 'D'},
      {"the run's full package", "PATCH7.ZIP", false, "MASTER7.ZIP", false, '1'},
      {"a patch, a blank mark beside a full package", "MASTER7.ZIP", true, "PATCH7.ZIP", false, 'D'},
      {"a full package, a blank mark beside a full package", "MASTER7.ZIP", true, "MASTER7.ZIP", false, '1'},
  };
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      const std::string kept = Named(r.kept);
      const std::string other = std::string(r.delivered) == "master" ? layout.otherMaster : layout.otherPatch;
      const std::string delivered = r.other ? other + ".ZIP" : Named(r.delivered);
      const std::string mark = r.blankMark ? std::string() : Named("\\UPDATE7\\") + kept + "\n";
      Put(Named("UPDATE7/") + kept, "PK kept");
      Put(Named("UPDATE7/INSTALL.~run"), mark);
      SetMailbox(0);
      EXPECT_EQ(Deliver(delivered, "PK delivered"), r.answer);
      if (r.answer == '1') {
        EXPECT_EQ(Names(Named("UPDATE7")), (Files{"INSTALL.~run", delivered}));
        EXPECT_EQ(Read(Named("UPDATE7/") + delivered), "PK delivered");
        EXPECT_EQ(Mark(), Named("\\UPDATE7\\") + delivered + "\n");
        EXPECT_EQ(Mailbox(), 3);
      } else {
        EXPECT_EQ(Names(Named("UPDATE7")), (Files{"INSTALL.~run", kept}));
        EXPECT_EQ(Read(Named("UPDATE7/") + kept), "PK kept");
        EXPECT_EQ(Mark(), mark);
        EXPECT_EQ(Mailbox(), 0);
      }
      std::filesystem::remove(Host(delivered));
    }
  }
}

// A full package stored over an install cut short, the power lost at a step of the store, in the
// folders of both Windows CE versions: just before the new package takes its name, the mark still
// stands for the kept package, which the next taker gives back; just after, the mark already names
// the new package, which stays in the kept one's place. Either way the host's patch is refused.
TEST_F(HandOffTest, AStoreCutShortOverAnInstallCutShortKeepsItsMark) {
  struct Row {
    const wchar_t* step;
    Files atCut;
    Files after;  // what the next taker leaves
    const char* kept;
    const char* content;
  } rows[] = {
      {L"placing", {"INSTALL.~run", "MASTER7.ZIP.~new", "PATCH7.ZIP.~del"}, {"INSTALL.~run", "PATCH7.ZIP"},
       "PATCH7.ZIP", "PK kept"},
      {L"placed", {"INSTALL.~run", "MASTER7.ZIP", "PATCH7.ZIP.~del"}, {"INSTALL.~run", "MASTER7.ZIP"}, "MASTER7.ZIP",
       "PK full"},
  };
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", cut at " << Narrow(r.step));
      Use(layout);
      std::filesystem::remove_all(Host("at the cut"));
      Put(Named("UPDATE7/PATCH7.ZIP"), "PK kept");
      Put(Named("UPDATE7/INSTALL.~run"), Named("\\UPDATE7\\PATCH7.ZIP\n"));
      // What the disk holds at the power loss.
      std::string markAtCut;
      updpkg::SetStepHook([&](const wchar_t* step, const std::wstring&) {
        if (std::wstring(step) != r.step) return;
        markAtCut = Mark();
        std::filesystem::copy(Host(Named("UPDATE7")), Host("at the cut"), std::filesystem::copy_options::recursive);
      });
      EXPECT_EQ(Deliver(Named("MASTER7.ZIP"), "PK full"), '1');
      updpkg::SetStepHook(nullptr);
      std::filesystem::remove_all(Host(Named("UPDATE7")));
      std::filesystem::rename(Host("at the cut"), Host(Named("UPDATE7")));
      Files atCut;
      for (const std::string& name : r.atCut) atCut.push_back(Named(name));
      EXPECT_EQ(Names(Named("UPDATE7")), atCut);
      EXPECT_EQ(markAtCut, Named("\\UPDATE7\\MASTER7.ZIP\n\\UPDATE7\\PATCH7.ZIP\n"));

      SetMailbox(0);
      EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "PK the host's patch"), 'D');
      Files after;
      for (const std::string& name : r.after) after.push_back(Named(name));
      EXPECT_EQ(Names(Named("UPDATE7")), after);
      EXPECT_EQ(Read(Named("UPDATE7/") + Named(r.kept)), r.content);
      EXPECT_EQ(Mailbox(), 0);
    }
  }
}

// A downloaded patch other than the package of the install cut short is refused by the run too,
// before anything is unpacked or changed; the package cut short stays the next thing installed.
TEST_F(HandOffTest, ARunRefusesADownloadedPatchOverAnInstallCutShort) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    Use(layout);
    OldAtm();
    Put(Named("UPDATE7/PATCH7/Pelvor.exe"), "the patch cut short");
    Put(Named("UPDATE7/INSTALL.~run"), Named("\\UPDATE7\\PATCH7\n"));
    PyZip(Named("UPDATE7/PATCH7.ZIP"), {{"Pelvor.exe", "another patch"}});
    debug.lines.clear();
    ctx.Run(L"UP_FROMRMS");
    EXPECT_EQ(ctx.m_nResult, 0);
    EXPECT_TRUE(Logged(
        WNamed("[UPDATE] PATCH REFUSED [\\UPDATE7\\PATCH7.ZIP]: THE INSTALL OF [\\UPDATE7\\PATCH7] WAS CUT SHORT")))
        << Narrow(debug.Text());
    EXPECT_NE(FinalText().find(L"Patch refused: an interrupted update needs a full package"), std::wstring::npos);
    EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "old.dll"}));
    EXPECT_EQ(Read("ATM/Pelvor.exe"), "old program");
    EXPECT_EQ(Read(Named("UPDATE7/PATCH7/Pelvor.exe")), "the patch cut short");
    EXPECT_EQ(Mark(), Named("\\UPDATE7\\PATCH7\n"));
  }
}

// A medium's full package staged while an install stands cut short, in the folders of both
// Windows CE versions, its copy kept from taking the package's name (the power lost just before,
// or the final move failing): the kept package, which had only taken its claim name, gets its name
// back and stays the next thing installed.
TEST_F(HandOffTest, AMediumStagingCutShortKeepsThePackageOfTheInstallCutShort) {
  struct Row {
    const char* what;
    bool powerLoss;  // else the copy is gone when it is to take the name, and the move fails
  } rows[] = {{"the power lost before the copy took the name", true}, {"the final move fails", false}};
  for (const Layout& layout : Layouts()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << r.what);
      Use(layout);
      OldAtm();
      const Files release = MasterZip(5);
      const std::string keptBytes = Read(Named("UPDATE7/MASTER7.ZIP"));
      clock.onSleep = [&](uint64_t) {
        if (Var(L"APValue2") == L"[ Installing... ]") throw PowerLoss{};
      };
      RunCutShort();
      MasterAt(Named("Storage Card/MASTER7.ZIP"), 2, "medium program");
      Files at;
      updpkg::SetStepHook([&](const wchar_t* step, const std::wstring&) {
        if (std::wstring(step) != L"placing") return;
        at = Names(Named("UPDATE7"));
        if (r.powerLoss) throw PowerLoss{};
        std::filesystem::remove(Host(Named("UPDATE7/MASTER7.ZIP.~new")));
      });
      if (r.powerLoss) {
        RunCutShort(L"UP_FROMUSB");
      } else {
        debug.lines.clear();
        ctx.Run(L"UP_FROMUSB");
        updpkg::SetStepHook(nullptr);
        EXPECT_EQ(ctx.m_nResult, 0);
        EXPECT_NE(FinalText().find(L"Update failed !!"), std::wstring::npos) << Narrow(FinalText());
        EXPECT_TRUE(Logged(WNamed("[UPDATE] Failed to Copy [\\UPDATE7\\MASTER7.ZIP.~new]"))) << Narrow(debug.Text());
        EXPECT_EQ(Names(Named("UPDATE7")), (Files{"INSTALL.~run", Named("MASTER7"), Named("MASTER7.ZIP")}));
        EXPECT_EQ(Tree("ATM"), Files{});
      }
      EXPECT_EQ(at, (Files{"INSTALL.~run", Named("MASTER7"), Named("MASTER7.ZIP.~del"), Named("MASTER7.ZIP.~new")}));
      std::filesystem::remove_all(Host("Storage Card"));

      EXPECT_EQ(Deliver(Named("PATCH7.ZIP"), "a patch"), 'D');
      EXPECT_EQ(Read(Named("UPDATE7/MASTER7.ZIP")), keptBytes);
      EXPECT_EQ(Mark(), Named("\\UPDATE7\\MASTER7.ZIP\n"));
      RunInstalls(release, "new program");
    }
  }
}

}  // namespace
}  // namespace statestest
