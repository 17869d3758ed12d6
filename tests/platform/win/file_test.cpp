/*
 * Tests a Windows file API that runs over a host directory. Each FileTest gets its own device root
 * and calls the Windows functions with backslash paths below it. It then checks the result twice:
 * through the API, and directly on the host files with POSIX calls. Most tests are tables of
 * inputs paired with the exact error GetLastError must report, and the last error is reset before
 * each call so a stale value cannot make a check pass. Handle and Open keep CreateFileW calls
 * short and close handles even when an ASSERT returns early.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "win/clock.h"
#include "win/error.h"
#include "win/file.h"
#include "win/path.h"
#include "win/shell.h"
#include "win/text.h"

namespace {

using testsupport::RunInChild;

// Short aliases for the access and share flags, so that each row of the sharing and opening tables
// fits on one line.
constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ;
constexpr DWORD SW = FILE_SHARE_WRITE;
constexpr DWORD SD = FILE_SHARE_DELETE;

// Closes a handle however the test ends.
struct Handle {
  // Both INVALID_HANDLE_VALUE and nullptr count as no handle. This lets the guard hold the result
  // of CreateFileW or of a device opener without special cases.
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() { reset(); }
  // Copying is deleted because two guards holding the same value would call CloseHandle on it
  // twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Closes whatever is held and then takes v. Called with no argument, it only closes, so a test
  // can release a file early and check its state on disk while the guard is still in scope.
  void reset(HANDLE v = INVALID_HANDLE_VALUE) {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    h = v;
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// Passes no security attributes and no template handle. FILE_ATTRIBUTE_NORMAL is the default flag,
// so only tests that need delete-on-close or creation attributes pass flags.
HANDLE Open(const wchar_t* path, DWORD access, DWORD share, DWORD creation, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(path, access, share, nullptr, creation, flags, nullptr);
}

// Joins the two 32-bit halves into one signed tick count so FILETIMEs can be compared with
// EXPECT_EQ. For example, high 1 and low 16 give 0x100000010.
int64_t ToInt(const FILETIME& ft) { return int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime); }
// Turns Unix seconds plus extra 100 ns ticks into FILETIME ticks by adding plat::kEpochDiff100ns.
// For example, FromUnix(1, 5) is 10000005 ticks past that offset. Negative seconds give times
// before 1970.
FILETIME FromUnix(int64_t sec, int64_t hundredNs) {
  int64_t v = sec * 10000000LL + hundredNs + plat::kEpochDiff100ns;
  FILETIME ft;
  ft.dwLowDateTime = DWORD(uint64_t(v) & 0xFFFFFFFFu);
  ft.dwHighDateTime = DWORD(uint64_t(v) >> 32);
  return ft;
}

// Every test in this fixture works in a device root named "files-test". The helpers read and write
// the host path that Host gives for a root-relative name. Because they bypass the Windows layer,
// they can check what the layer really did on disk.
class FileTest : public testsupport::DeviceRootFixture {
 protected:
  FileTest() : DeviceRootFixture("files-test") {}
  void Put(const std::string& rel, const std::string& content) { testsupport::WriteHostFile(Host(rel), content); }
  std::string Get(const std::string& rel) const { return testsupport::ReadHostFile(Host(rel)); }
  bool Exists(const std::string& rel) const { return testsupport::HostPathExists(Host(rel)); }
  long Size(const std::string& rel) const { return testsupport::HostFileSize(Host(rel)); }
  // The test fails here if the folder already exists or cannot be made, so table setup never runs
  // on top of a missing folder.
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir(Host(rel).c_str(), 0777), 0) << rel; }
  // Whether this file system keeps extended attributes (HIDDEN, SYSTEM, cleared ARCHIVE).
  bool XattrsKept() {
    // The probe uses a throwaway file at the root and removes it again, so it leaves nothing
    // behind that a later listing would see.
    Put("/.probe", "");
    bool ok = setxattr(Host("/.probe").c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(Host("/.probe").c_str());
    return ok;
  }
};

// ---- opening ---------------------------------------------------------------------------------

TEST_F(FileTest, CreationModesFollowWindows) {
  // A sizeAfter of -1 means no file is left afterwards, which is what Size reports for a missing
  // host file. The last-error column is checked on success too, because CREATE_ALWAYS and
  // OPEN_ALWAYS report ERROR_ALREADY_EXISTS even when they succeed.
  struct Case {
    DWORD creation;
    bool exists;
    bool ok;
    DWORD error;  // last error, on success too
    long sizeAfter;
  } cases[] = {
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 5},
      {CREATE_NEW, false, true, 0, 0},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
      {CREATE_ALWAYS, false, true, 0, 0},
      {OPEN_EXISTING, true, true, 0, 5},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 5},
      {OPEN_ALWAYS, false, true, 0, 0},
      {TRUNCATE_EXISTING, true, true, 0, 0},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
  };
  // Each row starts from a known state: the file is removed first and rewritten with five bytes
  // only when the row says it exists. Earlier rows therefore cannot affect later ones.
  for (const auto& c : cases) {
    unlink(Host("/f.dat").c_str());
    if (c.exists) Put("/f.dat", "hello");
    // The last error is set to an unrelated value first. A plain success must then clear it to 0
    // rather than leave the old value in place.
    SetLastError(12345);
    Handle h(Open(L"\\f.dat", RW, 0, c.creation));
    SCOPED_TRACE(testing::Message() << "creation " << c.creation << " exists " << c.exists);
    EXPECT_EQ(h.ok(), c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    // The handle is closed before the size check, so the test reads the length the file has after
    // the handle is released.
    h.reset();
    EXPECT_EQ(Size("/f.dat"), c.sizeAfter);
  }
  // An existing name keeps its spelling; a new one gets the caller's.
  Put("/f.dat", "x");
  // OPEN_ALWAYS on a differently cased name must reuse f.dat and not make a second file spelled
  // F.DAT.
  Handle o(Open(L"\\F.DAT", W, 0, OPEN_ALWAYS));
  EXPECT_FALSE(Exists("/F.DAT"));
  Handle n(Open(L"\\New.Dat", W, 0, CREATE_NEW));
  EXPECT_TRUE(Exists("/New.Dat"));
}

// An open that fails must also leave the files involved unchanged; plain.txt is checked at the end
// of the test.
TEST_F(FileTest, OpenFailuresGiveWindowsNumbers) {
  Dir("/folder");
  Put("/plain.txt", "x");
  // 300 characters is longer than a single name may be, so creating it must fail with
  // ERROR_FILENAME_EXCED_RANGE and not with a generic error.
  std::wstring longName(300, L'a');
  struct Case {
    std::wstring path;
    DWORD access;
    DWORD creation;
    DWORD error;
  } cases[] = {
      {L"\\missing\\f.txt", R, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {L"\\missing\\f.txt", W, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {L"\\plain.txt\\f.txt", R, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {L"\\folder", R, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {L"\\folder", RW, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
      {L"\\f*.txt", R, OPEN_EXISTING, ERROR_INVALID_NAME},
      {L"\\a|b", W, CREATE_ALWAYS, ERROR_INVALID_NAME},
      {L"\\plain.txt", R, 0, ERROR_INVALID_PARAMETER},
      {L"\\plain.txt", R, 6, ERROR_INVALID_PARAMETER},
      {L"\\plain.txt", R, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
      {L"\\" + longName, W, CREATE_ALWAYS, ERROR_FILENAME_EXCED_RANGE},
      {L"", R, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
  };
  // Every row opens with FILE_SHARE_READ and resets the last error to 0, so only the path, the
  // access and the creation mode decide the error expected.
  for (const auto& c : cases) {
    SetLastError(0);
    Handle h(Open(c.path.c_str(), c.access, SR, c.creation));
    EXPECT_FALSE(h.ok()) << plat::WideToUtf8(c.path);
    EXPECT_EQ(GetLastError(), c.error) << plat::WideToUtf8(c.path);
  }
  EXPECT_EQ(Get("/plain.txt"), "x");
}

// The narrow name passes through the active code page before it reaches the host. The host file
// therefore has a differently encoded byte name than the bytes given to CreateFileA.
TEST_F(FileTest, AnsiNamesGoThroughTheCodePage) {
  // "\xE9t\xE9" is "été" in Windows-1252.
  Handle h(CreateFileA("\\\xE9t\xE9.txt", W, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(Exists("/\xC3\xA9t\xC3\xA9.txt"));
}

// ---- reading, writing, pointers ----------------------------------------------------------------

TEST_F(FileTest, ReadWriteAndEndOfFile) {
  // CREATE_ALWAYS with share 0 gives this test a fresh, empty file that no other handle can touch.
  Handle h(Open(L"\\rw.bin", RW, 0, CREATE_ALWAYS));
  ASSERT_TRUE(h.ok());
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h.h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(SetFilePointer(h.h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[32] = {};
  // The pointer is at 6 in an 11-byte file and the buffer holds 32 bytes, so the read returns only
  // the 5 bytes that remain.
  ASSERT_TRUE(ReadFile(h.h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buf, n), "world");
  // At the end: success with nothing read.
  n = 99;
  EXPECT_TRUE(ReadFile(h.h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // A positioned transfer moves the pointer past it.
  OVERLAPPED ov = {};
  ov.Offset = 2;
  // With Offset 2 the read takes bytes 2 to 4. The pointer then moves to 2 + 3 = 5, not back to
  // where the earlier read left it.
  ASSERT_TRUE(ReadFile(h.h, buf, 3, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "llo");
  EXPECT_EQ(SetFilePointer(h.h, 0, nullptr, FILE_CURRENT), 5u);
  EXPECT_EQ(GetFileSize(h.h, nullptr), 11u);
  EXPECT_TRUE(FlushFileBuffers(h.h));
}

TEST_F(FileTest, AccessIsCheckedPerHandle) {
  Put("/a.txt", "abc");
  // All three handles share read and write, so the failures below come from each handle's own
  // access rights, not from a sharing conflict.
  Handle r(Open(L"\\a.txt", R, SR | SW, OPEN_EXISTING));
  Handle w(Open(L"\\a.txt", W, SR | SW, OPEN_EXISTING));
  Handle q(Open(L"\\a.txt", 0, SR | SW, OPEN_EXISTING));
  ASSERT_TRUE(r.ok() && w.ok() && q.ok());
  char buf[4];
  // n starts at 7, so the check that follows proves a denied write sets the byte count to 0.
  DWORD n = 7;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(r.h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(ReadFile(w.h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // A handle opened with zero access can neither read nor write. It can still query the file, as
  // the next checks show.
  EXPECT_FALSE(ReadFile(q.h, buf, 1, &n, nullptr));
  EXPECT_FALSE(SetEndOfFile(r.h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(FlushFileBuffers(r.h));
  // A query handle still tells size and times.
  EXPECT_EQ(GetFileSize(q.h, nullptr), 3u);
  FILETIME ft;
  EXPECT_TRUE(GetFileTime(q.h, nullptr, nullptr, &ft));

  // A handle value this test never opened. Each call must reject it with ERROR_INVALID_HANDLE
  // rather than act on it.
  HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t(0x7fff0000));
  EXPECT_FALSE(ReadFile(bogus, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetFileSize(bogus, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(bogus));
}

TEST_F(FileTest, FilePointerMovesLikeWindows) {
  Handle h(Open(L"\\p.bin", RW, 0, CREATE_ALWAYS));
  ASSERT_TRUE(h.ok());
  DWORD n;
  ASSERT_TRUE(WriteFile(h.h, "0123456789", 10, &n, nullptr));
  struct Case {
    LONG distance;
    DWORD method;
    DWORD result;
    // The error is checked only when the result is INVALID_SET_FILE_POINTER, because a successful
    // move does not touch the last error.
    DWORD error;  // checked on failure only
  } cases[] = {
      {3, FILE_BEGIN, 3, 0},     {2, FILE_CURRENT, 5, 0},  {-1, FILE_END, 9, 0},
      {-10, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},  // pointer stays at 9
      {1, FILE_CURRENT, 10, 0},  {20, FILE_END, 30, 0},  // beyond the end is allowed
      {0, 3, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
  };
  // The rows run in order on one handle, and each starts where the previous row left the pointer.
  // Trace: 3; 3 + 2 = 5; 10 - 1 = 9. Then 9 - 10 fails and the pointer stays at 9. Then 9 + 1 =
  // 10, and 10 + 20 = 30. Finally method 3 is rejected.
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(h.h, c.distance, nullptr, c.method), c.result) << c.distance << "/" << c.method;
    if (c.result == INVALID_SET_FILE_POINTER) { EXPECT_EQ(GetLastError(), c.error); }
  }
  // Moving the pointer past the end does not grow the file; only the write that follows does.
  EXPECT_EQ(GetFileSize(h.h, nullptr), 10u);
  // Writing past the end fills the gap; SetEndOfFile cuts at the pointer.
  ASSERT_TRUE(WriteFile(h.h, "Z", 1, &n, nullptr));
  // The byte written at position 30 makes the size 31. The bytes from 10 to 29 become a gap that
  // the file now holds.
  EXPECT_EQ(GetFileSize(h.h, nullptr), 31u);
  EXPECT_EQ(SetFilePointer(h.h, 4, nullptr, FILE_BEGIN), 4u);
  ASSERT_TRUE(SetEndOfFile(h.h));
  EXPECT_EQ(GetFileSize(h.h, nullptr), 4u);
  h.reset();
  // SetEndOfFile at 4 kept only the first four digits. The gap and the Z are gone from the host
  // file too.
  EXPECT_EQ(Get("/p.bin"), "0123");
}

TEST_F(FileTest, PositionsAndSizesBeyondFourGigabytes) {
  Handle h(Open(L"\\big.bin", RW, 0, CREATE_ALWAYS));
  ASSERT_TRUE(h.ok());
  LONG high = 1;
  // With a high part of 1 and a low part of 16, the target is 2^32 + 16. The return value is the
  // low part, and the high part comes back through high.
  EXPECT_EQ(SetFilePointer(h.h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  // The file grows to 0x100000010 bytes without any data being written, so the test does not write
  // 4 GiB.
  ASSERT_TRUE(SetEndOfFile(h.h));  // sparse: nothing is written
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(h.h, &sizeHigh), 16u);
  EXPECT_EQ(sizeHigh, 1u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h.h, &size));
  EXPECT_EQ(size.QuadPart, 0x100000010LL);
  // Without a high part the result must fit 32 bits.
  SetLastError(0);
  // The end of the file lies past 32 bits and there is no high word to return it in, so the call
  // must fail with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(SetFilePointer(h.h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // A position whose low part is all ones succeeds with NO_ERROR.
  high = 0;
  // Position 0xFFFFFFFF has the same value as INVALID_SET_FILE_POINTER. Only the last error tells
  // success from failure. It is set to ERROR_ACCESS_DENIED first to prove that success clears it
  // to NO_ERROR.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetFilePointer(h.h, LONG(0xFFFFFFFFu), &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(NO_ERROR));
  LARGE_INTEGER dist, pos;
  dist.QuadPart = -0x10;
  // 0x100000010 - 0x10 = 0x100000000, the 4 GiB mark, which only the 64-bit form can report
  // directly.
  ASSERT_TRUE(SetFilePointerEx(h.h, dist, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 0x100000000LL);
  // From 0x100000000, a move of -0x100000001 would land at -1, so the call fails with
  // ERROR_NEGATIVE_SEEK.
  dist.QuadPart = -0x100000001LL;
  EXPECT_FALSE(SetFilePointerEx(h.h, dist, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
}

// ---- sharing ---------------------------------------------------------------------------------

struct ShareCase {
  // Handles with neither read nor write access take no part in sharing. The same rows drive the
  // tests within one process, across processes and on just-created files, so each row must hold in
  // all three.
  DWORD access1, share1, access2, share2;
  bool secondOpens;
};

const ShareCase kShareCases[] = {
    {R, SR, R, SR, true},
    {R, SR, W, SR | SW, false},  // the first denies writing
    {R, SR | SW, W, SR | SW, true},
    {W, SR, R, SR | SW, true},
    {W, SR, R, SR, false},  // the second would deny the first's writing
    {W, 0, R, SR | SW, false},
    {R, SR | SW, R, SW, false},  // the second would deny the first's reading
    {RW, SR | SW, RW, SR | SW, true},
    {0, 0, R, 0, true},  // handles without read or write access take no part
    {R, 0, 0, 0, true},
    {RW, SR | SW | SD, R, SR | SW | SD, true},
};

// Each row opens the first handle with its access and share. Both handles are then released, so no
// row is affected by the next.
TEST_F(FileTest, SharingBetweenHandlesOfOneProcess) {
  Put("/s.txt", "data");
  for (const auto& c : kShareCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                    << c.share2);
    Handle first(Open(L"\\s.txt", c.access1, c.share1, OPEN_EXISTING));
    ASSERT_TRUE(first.ok());
    SetLastError(0);
    // The second open conflicts if either handle denies an access the other holds.
    Handle second(Open(L"\\s.txt", c.access2, c.share2, OPEN_EXISTING));
    EXPECT_EQ(second.ok(), c.secondOpens);
    if (!c.secondOpens) { EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION)); }
    // Closing the first handle lifts what it denied.
    first.reset();
    // The second handle is released before reopening. Otherwise a second that did open could
    // conflict with its own reopen.
    second.reset();
    second.reset(Open(L"\\s.txt", c.access2, c.share2, OPEN_EXISTING));
    EXPECT_TRUE(second.ok());
  }
  // A conflict with CREATE_ALWAYS leaves the file's content alone.
  Handle keep(Open(L"\\s.txt", R, SR, OPEN_EXISTING));
  // The sharing check must come before truncation, or the denied CREATE_ALWAYS would empty s.txt.
  Handle clobber(Open(L"\\s.txt", W, SR, CREATE_ALWAYS));
  EXPECT_FALSE(clobber.ok());
  EXPECT_EQ(Get("/s.txt"), "data");
}

TEST_F(FileTest, SharingBetweenProcesses) {
  Put("/s.txt", "data");
  for (const auto& c : kShareCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                    << c.share2);
    Handle first(Open(L"\\s.txt", c.access1, c.share1, OPEN_EXISTING));
    ASSERT_TRUE(first.ok());
    // The child tries the second open, and the lambda's return value comes back as r: 0 if the
    // open succeeded, otherwise the Windows error code.
    int r = RunInChild([&] {
      HANDLE h = Open(L"\\s.txt", c.access2, c.share2, OPEN_EXISTING);
      if (h == INVALID_HANDLE_VALUE) return int(GetLastError());
      CloseHandle(h);
      return 0;
    });
    EXPECT_EQ(r, c.secondOpens ? 0 : int(ERROR_SHARING_VIOLATION));
  }
  // What a process denied ends with the process.
  int held = RunInChild([] {
    HANDLE h = Open(L"\\s.txt", RW, 0, OPEN_EXISTING);
    return h == INVALID_HANDLE_VALUE ? 1 : 0;  // exits without closing
  });
  EXPECT_EQ(held, 0);
  Handle after(Open(L"\\s.txt", RW, 0, OPEN_EXISTING));
  EXPECT_TRUE(after.ok());
}

// A handle that made its file denies and is denied from the moment the name appears.
TEST_F(FileTest, SharingOfFilesJustMade) {
  // 3 creation modes times 11 share rows give 33 cases. Each uses its own name (made0.txt,
  // made1.txt and so on), so every first handle creates a new file.
  const DWORD creations[] = {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS};
  int n = 0;
  for (DWORD creation : creations) {
    for (const auto& c : kShareCases) {
      SCOPED_TRACE(testing::Message() << "creation " << creation << std::hex << " " << c.access1 << "/" << c.share1
                                      << " then " << c.access2 << "/" << c.share2);
      const std::wstring name = L"\\made" + std::to_wstring(n++) + L".txt";
      Handle first(Open(name.c_str(), c.access1, c.share1, creation));
      ASSERT_TRUE(first.ok());
      // The name is always new, so OPEN_ALWAYS and CREATE_ALWAYS must succeed with ERROR_SUCCESS
      // and not report ERROR_ALREADY_EXISTS.
      EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
      SetLastError(0);
      Handle second(Open(name.c_str(), c.access2, c.share2, OPEN_EXISTING));
      EXPECT_EQ(second.ok(), c.secondOpens);
      if (!c.secondOpens) { EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION)); }
      second.reset();
      int r = RunInChild([&] {
        HANDLE h = Open(name.c_str(), c.access2, c.share2, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE) return int(GetLastError());
        CloseHandle(h);
        return 0;
      });
      EXPECT_EQ(r, c.secondOpens ? 0 : int(ERROR_SHARING_VIOLATION));
      // Without FILE_SHARE_DELETE the new file can be neither deleted nor replaced.
      if (c.access1 != 0 && !(c.share1 & SD)) {
        Put("/other.txt", "y");
        EXPECT_FALSE(DeleteFileW(name.c_str()));
        EXPECT_FALSE(MoveFileExW(L"\\other.txt", name.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
      }
    }
  }
  // Streams made by name share as their mode says.
  FILE* f = _wfopen(L"\\stream.txt", L"w");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(DeleteFileW(L"\\stream.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(Handle(Open(L"\\stream.txt", R, SR | SW, OPEN_EXISTING)).ok());
  EXPECT_FALSE(Handle(Open(L"\\stream.txt", R, SR, OPEN_EXISTING)).ok());
  fclose(f);
}

TEST_F(FileTest, DeleteAndRenameNeedShareDelete) {
  Put("/d.txt", "x");
  {
    // Sharing read and write but not delete blocks both delete and rename by name while this
    // handle is open.
    Handle h(Open(L"\\d.txt", R, SR | SW, OPEN_EXISTING));
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(DeleteFileW(L"\\d.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileW(L"\\d.txt", L"\\e.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // Another process sees the same.
    EXPECT_EQ(RunInChild([] { return DeleteFileW(L"\\d.txt") ? 0 : int(GetLastError()); }),
              int(ERROR_SHARING_VIOLATION));
    // Nor may an open target be replaced.
    Put("/other.txt", "y");
    // A file may not be replaced by MoveFileEx while it is open without FILE_SHARE_DELETE, even
    // though the source other.txt is free.
    EXPECT_FALSE(MoveFileExW(L"\\other.txt", L"\\d.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  }
  {
    // With FILE_SHARE_DELETE the open file can be renamed and then deleted while the handle is
    // still held. Once the block closes the handle, the file is gone from the host.
    Handle h(Open(L"\\d.txt", R, SR | SD, OPEN_EXISTING));
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(MoveFileW(L"\\d.txt", L"\\e.txt"));
    EXPECT_TRUE(DeleteFileW(L"\\e.txt"));
  }
  EXPECT_FALSE(Exists("/e.txt"));
  // The run-time's streams share reading and writing only.
  Put("/f.txt", "x");
  FILE* f = _wfopen(L"\\f.txt", L"r");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(DeleteFileW(L"\\f.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  fclose(f);
  EXPECT_TRUE(DeleteFileW(L"\\f.txt"));
}

TEST_F(FileTest, DuplicatesKeepTheOpenUntilTheLastClose) {
  Put("/dup.txt", "x");
  // Share 0 makes the open exclusive, so any second open fails while any handle to this open
  // exists.
  Handle a(Open(L"\\dup.txt", RW, 0, OPEN_EXISTING));
  ASSERT_TRUE(a.ok());
  HANDLE b = nullptr;
  // The duplicate refers to the same open as a. Closing a alone does not end the exclusive share;
  // closing b does.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a.h, GetCurrentProcess(), &b, 0, FALSE, DUPLICATE_SAME_ACCESS));
  a.reset();
  EXPECT_FALSE(Handle(Open(L"\\dup.txt", R, SR | SW, OPEN_EXISTING)).ok());
  CloseHandle(b);
  EXPECT_TRUE(Handle(Open(L"\\dup.txt", R, SR | SW, OPEN_EXISTING)).ok());
}

TEST_F(FileTest, DeleteOnCloseRemovesTheFile) {
  // The flag marks the file for removal. It stays visible on the host until its only handle is
  // closed.
  Handle h(Open(L"\\tmp.bin", RW, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(Exists("/tmp.bin"));
  h.reset();
  EXPECT_FALSE(Exists("/tmp.bin"));
}

// The handle removes its own file only: a file that has taken the name meanwhile stays, whether
// the handle made its file (shallow or deep below the root) or opened one already there.
TEST_F(FileTest, DeleteOnCloseLeavesAFileThatReplacedIt) {
  Dir("/d1");
  Dir("/d1/d2");
  struct Case {
    const wchar_t* win;
    const char* host;
    DWORD creation;
  } cases[] = {
      {L"\\doc.tmp", "/doc.tmp", CREATE_NEW},
      {L"\\d1\\d2\\doc.tmp", "/d1/d2/doc.tmp", CREATE_NEW},
      {L"\\d1\\d2\\old.tmp", "/d1/d2/old.tmp", OPEN_EXISTING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.creation == OPEN_EXISTING) Put(c.host, "old");
    // The handle shares delete so that MoveFileEx may replace the file it holds. Closing must then
    // remove only the file it opened, not whatever holds the name now.
    Handle h(Open(c.win, RW, SR | SW | SD, c.creation, FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(h.ok());
    Put("/d1/other.tmp", "other");
    ASSERT_TRUE(MoveFileExW(L"\\d1\\other.tmp", c.win, MOVEFILE_REPLACE_EXISTING));
    h.reset();
    EXPECT_EQ(Get(c.host), "other");
  }
}

// ---- times and attributes ------------------------------------------------------------------------

TEST_F(FileTest, TimesRoundTrip) {
  Put("/t.txt", "x");
  // The samples cover a fraction of a second, a time past the 32-bit second limit, and a time
  // before 1970, so the conversion must handle large values and negative ones.
  const FILETIME samples[] = {
      FromUnix(981173106, 7000000),  // 2001-02-03 04:05:06.7
      FromUnix(2208988800LL, 1),     // 2040, past the 32-bit limit
      FromUnix(-144028800, 0),       // 1965
  };
  Handle h(Open(L"\\t.txt", RW, 0, OPEN_EXISTING));
  ASSERT_TRUE(h.ok());
  for (const FILETIME& ft : samples) {
    // The last-access time is set together with each sample, so the test checks that one
    // SetFileTime call sets each given time.
    FILETIME access = FromUnix(1000000000, 0);
    ASSERT_TRUE(SetFileTime(h.h, nullptr, &access, &ft));
    FILETIME c, a, w;
    ASSERT_TRUE(GetFileTime(h.h, &c, &a, &w));
    EXPECT_EQ(ToInt(w), ToInt(ft));
    EXPECT_EQ(ToInt(a), ToInt(access));
    EXPECT_GT(ToInt(c), 0);
    // Last-write is the host's modification time.
    struct stat st;
    ASSERT_EQ(stat(Host("/t.txt").c_str(), &st), 0);
    // The host's mtime, converted to FILETIME ticks, must equal the time set. The conversion adds
    // seconds times 10^7 ticks and nanoseconds divided by 100, then the epoch offset.
    EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 10000000LL + st.st_mtim.tv_nsec / 100 + plat::kEpochDiff100ns, ToInt(ft));
    WIN32_FILE_ATTRIBUTE_DATA d;
    ASSERT_TRUE(GetFileAttributesExW(L"\\t.txt", GetFileExInfoStandard, &d));
    EXPECT_EQ(ToInt(d.ftLastWriteTime), ToInt(ft));
  }
  // Missing, zero and all-ones times are left alone.
  FILETIME before, after, zero = {0, 0}, ones = {0xFFFFFFFFu, 0xFFFFFFFFu};
  ASSERT_TRUE(GetFileTime(h.h, nullptr, nullptr, &before));
  ASSERT_TRUE(SetFileTime(h.h, &zero, &ones, &zero));
  ASSERT_TRUE(SetFileTime(h.h, nullptr, nullptr, nullptr));
  ASSERT_TRUE(GetFileTime(h.h, nullptr, nullptr, &after));
  EXPECT_EQ(ToInt(after), ToInt(before));
  // Writing moves the last-write time to now.
  DWORD n;
  ASSERT_TRUE(WriteFile(h.h, "y", 1, &n, nullptr));
  ASSERT_TRUE(GetFileTime(h.h, nullptr, nullptr, &after));
  // The time left from the last sample is before 1970. Being above this threshold shows the write
  // replaced it with the current time.
  EXPECT_GT(ToInt(after), ToInt(FromUnix(1600000000, 0)));
  // Setting times needs write access.
  h.reset();
  Handle r(Open(L"\\t.txt", R, SR | SW, OPEN_EXISTING));
  // The handle has read access only, so setting times is refused with ERROR_ACCESS_DENIED.
  EXPECT_FALSE(SetFileTime(r.h, nullptr, nullptr, &samples[0]));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(FileTest, AttributesFollowTheHost) {
  Put("/a.txt", "abc");
  Dir("/dir");
  // A plain host file reports ARCHIVE and nothing else. The differently cased name still finds
  // a.txt.
  EXPECT_EQ(GetFileAttributesW(L"\\A.TXT"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesW(L"\\dir"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(L"\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  struct Missing {
    const wchar_t* path;
    DWORD error;
  } missing[] = {{L"\\nope.txt", ERROR_FILE_NOT_FOUND},
                 {L"\\nope\\a.txt", ERROR_PATH_NOT_FOUND},
                 {L"\\a.txt\\x", ERROR_PATH_NOT_FOUND},
                 {L"\\a*.txt", ERROR_INVALID_NAME}};
  // Each row expects failure with INVALID_FILE_ATTRIBUTES. The error tells a missing file from a
  // missing folder, and a wildcard name from both.
  for (const auto& m : missing) {
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(m.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), m.error) << plat::WideToUtf8(m.path);
  }
  WIN32_FILE_ATTRIBUTE_DATA d;
  ASSERT_TRUE(GetFileAttributesExW(L"\\a.txt", GetFileExInfoStandard, &d));
  EXPECT_EQ(d.nFileSizeLow, 3u);
  EXPECT_EQ(d.nFileSizeHigh, 0u);
  // Only GetFileExInfoStandard is a valid level; any other level is refused with
  // ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(GetFileAttributesExW(L"\\a.txt", GetFileExMaxInfoLevel, &d));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  // READONLY is the write permission: Windows refuses changes even to root.
  ASSERT_TRUE(SetFileAttributesW(L"\\a.txt", FILE_ATTRIBUTE_READONLY));
  struct stat st;
  ASSERT_EQ(stat(Host("/a.txt").c_str(), &st), 0);
  // Setting READONLY clears all three host write bits (mask 0222). The file is read-only on the
  // host as well as through the API.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_TRUE(GetFileAttributesW(L"\\a.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(Handle(Open(L"\\a.txt", W, 0, OPEN_EXISTING)).ok());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // CREATE_ALWAYS would truncate the file, so it is refused even when the access asked for is read
  // only.
  EXPECT_FALSE(Handle(Open(L"\\a.txt", R, 0, CREATE_ALWAYS)).ok());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Handle(Open(L"\\a.txt", R, 0, OPEN_EXISTING)).ok());
  EXPECT_FALSE(DeleteFileW(L"\\a.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(_wfopen(L"\\a.txt", L"a"), nullptr);
  EXPECT_EQ(errno, EACCES);
  // NORMAL gives the owner write permission (bit 0200) back, which is why the delete after it
  // succeeds.
  ASSERT_TRUE(SetFileAttributesW(L"\\a.txt", FILE_ATTRIBUTE_NORMAL));
  ASSERT_EQ(stat(Host("/a.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_TRUE(DeleteFileW(L"\\a.txt"));

  // A file made read-only keeps this handle writable.
  Handle h(Open(L"\\ro.txt", W, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(h.ok());
  DWORD n;
  EXPECT_TRUE(WriteFile(h.h, "ok", 2, &n, nullptr));
  h.reset();
  EXPECT_TRUE(GetFileAttributesW(L"\\ro.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Get("/ro.txt"), "ok");

  EXPECT_FALSE(SetFileAttributesW(L"\\nope\\x", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileTest, HiddenSystemAndArchiveWhereKept) {
  if (!XattrsKept()) GTEST_SKIP() << "file system keeps no extended attributes";
  Put("/h.txt", "x");
  Dir("/dir");
  struct Case {
    const wchar_t* path;
    DWORD set;
    DWORD expect;
  } cases[] = {
      {L"\\h.txt", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {L"\\h.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {L"\\h.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
      {L"\\h.txt", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
      {L"\\dir", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {L"\\dir", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DIRECTORY},
  };
  // The rows run in order on the same files. NORMAL alone reports NORMAL, without ARCHIVE, and a
  // folder always keeps DIRECTORY on top of what was set.
  for (const auto& c : cases) {
    ASSERT_TRUE(SetFileAttributesW(c.path, c.set));
    EXPECT_EQ(GetFileAttributesW(c.path), c.expect) << std::hex << c.set;
  }
  // Writing marks the file for backup again, through a handle or a stream.
  Handle h(Open(L"\\h.txt", W, 0, OPEN_EXISTING));
  DWORD n;
  ASSERT_TRUE(WriteFile(h.h, "y", 1, &n, nullptr));
  h.reset();
  // The loop left h.txt HIDDEN only. The write adds ARCHIVE back and leaves HIDDEN in place.
  EXPECT_EQ(GetFileAttributesW(L"\\h.txt"), DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  // Opening with "a" or "r+" sets ARCHIVE without any data being written, because both modes open
  // for writing.
  for (const wchar_t* mode : {L"a", L"r+"}) {
    ASSERT_TRUE(SetFileAttributesW(L"\\h.txt", FILE_ATTRIBUTE_HIDDEN));
    FILE* f = _wfopen(L"\\h.txt", mode);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(GetFileAttributesW(L"\\h.txt"), DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE))
        << plat::WideToUtf8(mode);
  }
  // A file made by a handle carries ARCHIVE from the start, written to or not.
  for (DWORD creation : {DWORD(CREATE_NEW), DWORD(CREATE_ALWAYS), DWORD(OPEN_ALWAYS)}) {
    // Each creation mode makes the file anew, since the loop deletes it after each check, and each
    // result must carry ARCHIVE next to HIDDEN.
    Handle m(Open(L"\\made.txt", W, 0, creation, FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(WriteFile(m.h, "z", 1, &n, nullptr));
    m.reset();
    EXPECT_EQ(GetFileAttributesW(L"\\made.txt"), DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE)) << creation;
    ASSERT_TRUE(DeleteFileW(L"\\made.txt"));
  }
  // Attributes given at creation are kept; copying carries them.
  Handle c(Open(L"\\sys.txt", W, 0, CREATE_NEW, FILE_ATTRIBUTE_SYSTEM));
  c.reset();
  EXPECT_EQ(GetFileAttributesW(L"\\sys.txt"), DWORD(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
  // A copy keeps the source's SYSTEM and ARCHIVE bits, not just its content.
  ASSERT_TRUE(CopyFileW(L"\\sys.txt", L"\\sys2.txt", TRUE));
  EXPECT_EQ(GetFileAttributesW(L"\\sys2.txt"), DWORD(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
}

// ---- enumeration -----------------------------------------------------------------------------

TEST(Wildcard, MatchesLikeWindows) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool match;
  } cases[] = {
      {L"*", L"README", true},        {L"*", L"a.b.c", true},          {L"*.*", L"README", true},
      {L"*.*", L"a.txt", true},       {L"*.*", L".profile", true},     {L"*.txt", L"a.txt", true},
      {L"*.txt", L"A.TXT", true},     {L"*.TXT", L"a.b.txt", true},    {L"*.txt", L"a.txt.bak", false},
      {L"*.txt", L"atxt", false},     {L"*.", L"README", true},        {L"*.", L"a.txt", false},
      {L"?.txt", L"a.txt", true},     {L"?.txt", L"ab.txt", false},    {L"a?.txt", L"a.txt", true},
      {L"a?.txt", L"ab.txt", true},   {L"a?.txt", L"abc.txt", false},  {L"??", L"a", true},
      {L"??", L"abc", false},         {L"abc.*", L"abc", true},        {L"abc.*", L"abc.log", true},
      {L"abc.*", L"abcd", false},     {L"*.t*", L"x.tar.gz", true},    {L"*.t*", L"x.gz", false},
      {L"a*b", L"ab", true},          {L"a*b", L"axxb", true},         {L"a*b", L"axxbc", false},
      {L"readme", L"ReadMe", true},   {L"readme", L"readme2", false},  {L"JNL*.dat", L"jnl20240101.DAT", true},
      {L"\u00e9t\u00e9", L"\u00e9t\u00e9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::WildcardMatch(c.pattern, c.name), c.match)
        << plat::WideToUtf8(c.pattern) << " vs " << plat::WideToUtf8(c.name);
  }
}

class FindTest : public FileTest {
 protected:
  // Collects every name from FindFirstFileW and FindNextFileW in the order returned. If error is
  // given, it receives the failure code, or 0 when at least one name was found. An empty result
  // with no error pointer cannot tell a failure from a match of nothing.
  std::vector<std::wstring> Find(const wchar_t* pattern, DWORD* error = nullptr) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    SetLastError(0);
    HANDLE h = FindFirstFileW(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) {
      if (error) *error = GetLastError();
      return names;
    }
    do names.push_back(fd.cFileName);
    while (FindNextFileW(h, &fd));
    // The loop ends only when FindNextFileW fails. Any failure other than ERROR_NO_MORE_FILES is
    // reported here as a test failure.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    if (error) *error = 0;
    return names;
  }
};

TEST_F(FindTest, EnumeratesMatchingNamesInOrder) {
  Dir("/JNL");
  // Each file holds its own name as content, so x.tar.gz is 8 bytes long. The size check further
  // down relies on this.
  for (const char* n : {"b.TXT", "a.txt", "README", "x.tar.gz", "a.b.txt"}) Put(std::string("/JNL/") + n, n);
  Dir("/JNL/Sub");
  using V = std::vector<std::wstring>;
  // The expected order ignores case ("b.TXT" comes before "README"). The lists never contain "."
  // or "..".
  struct Case {
    const wchar_t* pattern;
    V names;
  } cases[] = {
      {L"\\JNL\\*", {L"a.b.txt", L"a.txt", L"b.TXT", L"README", L"Sub", L"x.tar.gz"}},
      {L"\\jnl\\*.*", {L"a.b.txt", L"a.txt", L"b.TXT", L"README", L"Sub", L"x.tar.gz"}},
      {L"/JNL/*.txt", {L"a.b.txt", L"a.txt", L"b.TXT"}},
      {L"\\JNL\\*.", {L"README", L"Sub"}},
      {L"\\JNL\\?.txt", {L"a.txt", L"b.TXT"}},
      {L"\\JNL\\readme", {L"README"}},
      {L"\\JNL", {L"JNL"}},  // a folder named without a wildcard is itself the match
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.pattern), c.names) << plat::WideToUtf8(c.pattern);

  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(L"\\JNL\\S*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A folder reports DIRECTORY alone, without ARCHIVE.
  EXPECT_EQ(fd.dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_TRUE(FindClose(h));
  h = FindFirstFileW(L"\\JNL\\x.tar.gz", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fd.nFileSizeLow, 8u);
  EXPECT_EQ(fd.dwFileAttributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
  WIN32_FILE_ATTRIBUTE_DATA d;
  ASSERT_TRUE(GetFileAttributesExW(L"\\JNL\\x.tar.gz", GetFileExInfoStandard, &d));
  // FindFirstFileW and GetFileAttributesExW must report the same last-write time for one file.
  EXPECT_EQ(ToInt(fd.ftLastWriteTime), ToInt(d.ftLastWriteTime));
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(h));
  // A closed find handle is no longer valid, so a second FindClose fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Patterns match host names whatever their case, letters outside ASCII included. Each "?" matches
// one character, not one byte, so "?T?.TXT" matches both files.
TEST_F(FindTest, WildcardsFoldEveryLetter) {
  Dir("/Donn\xC3\xA9" "es");
  Put("/Donn\xC3\xA9" "es/\xC3\xA9t\xC3\xA9.txt", "x");
  Put("/Donn\xC3\xA9" "es/Ete.txt", "x");
  using V = std::vector<std::wstring>;
  struct Case {
    const wchar_t* pattern;
    V names;
  } cases[] = {
      {L"\\DONN\u00C9ES\\*", {L"Ete.txt", L"\u00E9t\u00E9.txt"}},
      {L"\\*\u00C9ES", {L"Donn\u00E9es"}},
      {L"\\donn\u00E9es\\\u00C9T\u00C9.*", {L"\u00E9t\u00E9.txt"}},
      {L"\\DONN\u00C9ES\\?T?.TXT", {L"Ete.txt", L"\u00E9t\u00E9.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.pattern), c.names) << plat::WideToUtf8(c.pattern);
}

TEST_F(FindTest, FailuresAndTheRoot) {
  Dir("/empty");
  Put("/file.txt", "x");
  // Asking for the platform's own folder makes it exist at the root. The root listing below must
  // still show only "empty" and "file.txt".
  plat::PlatformStateDir("files");  // the platform's own folder at the root stays out of sight
  struct Case {
    const wchar_t* pattern;
    DWORD error;
  } cases[] = {
      {L"\\empty\\*", ERROR_FILE_NOT_FOUND},
      {L"\\*.nothing", ERROR_FILE_NOT_FOUND},
      {L"\\empty\\", ERROR_FILE_NOT_FOUND},
      {L"\\missing\\*", ERROR_PATH_NOT_FOUND},
      {L"\\file.txt\\*", ERROR_PATH_NOT_FOUND},
      {L"\\em*\\*", ERROR_INVALID_NAME},
      {L"\\..\\*", ERROR_ACCESS_DENIED},
  };
  // The rows tell an empty match (FILE_NOT_FOUND) from a missing folder (PATH_NOT_FOUND). A
  // wildcard in a folder part is rejected with INVALID_NAME, and going above the root is refused
  // with ACCESS_DENIED.
  for (const auto& c : cases) {
    DWORD e = 0;
    EXPECT_TRUE(Find(c.pattern, &e).empty()) << plat::WideToUtf8(c.pattern);
    EXPECT_EQ(e, c.error) << plat::WideToUtf8(c.pattern);
  }
  EXPECT_EQ(Find(L"\\*"), (std::vector<std::wstring>{L"empty", L"file.txt"}));
  // A pattern without a leading backslash lists the same root folder here.
  EXPECT_EQ(Find(L"*.txt"), (std::vector<std::wstring>{L"file.txt"}));
}

// A link in a listed folder is followed once, to a target checked as for its path: one inside the
// root reports its target; one out of the root is listed as it stands, nothing read through it.
TEST_F(FindTest, ALinkIsFollowedOnlyInsideTheRoot) {
  testsupport::TempDir outside("find-outside");
  ASSERT_TRUE(testsupport::WriteHostFile(outside.path() + "/big.txt", std::string(5000, 'o')));
  Dir("/L");
  Put("/L/target.txt", "inside");
  // Four links are made: to a file inside, to the root itself, to a 5000-byte file outside, and to
  // a folder outside. Together with target.txt, the listing has five entries.
  ASSERT_EQ(symlink(Host("/L/target.txt").c_str(), Host("/L/in").c_str()), 0);
  ASSERT_EQ(symlink(Root().c_str(), Host("/L/root").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/big.txt").c_str(), Host("/L/out").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), Host("/L/outdir").c_str()), 0);
  std::map<std::wstring, WIN32_FIND_DATAW> listed;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(L"\\L\\*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do listed[fd.cFileName] = fd;
  while (FindNextFileW(h, &fd));
  FindClose(h);
  ASSERT_EQ(listed.size(), 5u);
  // "in" reports the size of its target, the 6 bytes of "inside".
  EXPECT_EQ(listed[L"in"].nFileSizeLow, 6u);
  EXPECT_EQ(listed[L"root"].dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY));
  // The outside file's 5000-byte size must not appear in the listing, and the outside folder must
  // not be shown as a folder.
  EXPECT_NE(listed[L"out"].nFileSizeLow, 5000u);
  EXPECT_FALSE(listed[L"outdir"].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  // Asked for by its own path, the link out of the root is refused, not just left unresolved.
  EXPECT_EQ(GetFileAttributesW(L"\\L\\out"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

// No real machine has the folder where the stand-in keeps its own state: no Windows path reaches
// it, whatever its spelling, its case or a link inside the root, and no listing shows it.
TEST_F(FindTest, ThePlatformsOwnStateIsOutOfReach) {
  const std::string state = plat::PlatformStateDir("nvram");
  ASSERT_TRUE(testsupport::WriteHostFile(state + "/area01.bin", "area"));
  ASSERT_TRUE(testsupport::WriteHostFile(Root() + "/.platform/registry.reg", "reg"));
  ASSERT_EQ(symlink((Root() + "/.platform").c_str(), Host("/state").c_str()), 0);
  Put("/in.txt", "x");
  // The paths reach the state folder in different ways: through a link inside the root, in other
  // cases, with and without a leading backslash, through a drive prefix, with forward slashes,
  // through "..", and through ".".
  const wchar_t* paths[] = {
      L"\\state\\registry.reg",        L"\\STATE\\nvram\\area01.bin",         L"\\.platform\\registry.reg",
      L"\\.PLATFORM\\Registry.REG",    L".platform\\nvram\\area01.bin",       L"C:\\.Platform\\NVRAM\\AREA01.BIN",
      L"/.platform/nvram/area01.bin",   L"\\x\\..\\.platform\\registry.reg", L"\\.\\.platform\\nvram\\area01.bin",
      L"\\.platform",                  L"\\.platform\\nvram",                 L"\\.platform\\new.txt",
  };
  for (const wchar_t* p : paths) {
    SCOPED_TRACE(plat::WideToUtf8(p));
    EXPECT_EQ(GetFileAttributesW(p), INVALID_FILE_ATTRIBUTES);
    // All three creation modes must fail. Creating a file, not only opening one, must not reach
    // the state folder.
    for (DWORD creation : {DWORD(OPEN_EXISTING), DWORD(CREATE_ALWAYS), DWORD(OPEN_ALWAYS)})
      EXPECT_FALSE(Handle(Open(p, R, SR | SW, creation)).ok());
    EXPECT_EQ(_wfopen(p, L"r"), nullptr);
    EXPECT_EQ(_wfopen(p, L"a"), nullptr);
    EXPECT_FALSE(DeleteFileW(p));
    EXPECT_FALSE(SetFileAttributesW(p, FILE_ATTRIBUTE_HIDDEN));
    EXPECT_FALSE(CreateDirectoryW(p, nullptr));
    EXPECT_FALSE(RemoveDirectoryW(p));
    EXPECT_FALSE(MoveFileW(p, L"\\moved"));
    EXPECT_FALSE(MoveFileW(L"\\in.txt", p));
    EXPECT_FALSE(CopyFileW(p, L"\\copied", FALSE));
    EXPECT_FALSE(CopyFileW(L"\\in.txt", p, FALSE));
    const std::wstring pattern = std::wstring(p) + L"\\*.*";
    EXPECT_TRUE(Find(pattern.c_str()).empty());
  }
  // Links inside the root that lead to the root itself: the listing's folder is the root, however
  // the pattern spells it.
  Dir("/d");
  ASSERT_EQ(symlink(".", Host("/self").c_str()), 0);
  ASSERT_EQ(symlink("..", Host("/d/up").c_str()), 0);
  // Every one of these patterns lists the root, directly or through a link. No name may equal
  // ".platform" in any case.
  for (const wchar_t* pattern : {L"\\*.*", L"\\.*", L"\\.PLATFORM", L"*platform*", L"\\self\\*", L"\\SELF\\.*",
                                 L"\\self\\.platform", L"\\d\\up\\*", L"\\d\\UP\\.PLATFORM"}) {
    SCOPED_TRACE(plat::WideToUtf8(pattern));
    for (const auto& name : Find(pattern)) EXPECT_FALSE(plat::EqualIgnoringCase(name, L".platform"));
  }
  const auto throughLinks = Find(L"\\d\\up\\*");
  // The "up" link does reach the root's normal files, so the empty results above are not caused by
  // broken links.
  EXPECT_NE(std::find(throughLinks.begin(), throughLinks.end(), L"in.txt"), throughLinks.end());
  // Below the root the name is a folder like any other.
  EXPECT_TRUE(CreateDirectoryW(L"\\d\\.Platform", nullptr));
  EXPECT_TRUE(Handle(Open(L"\\d\\.platform\\f.txt", W, 0, CREATE_NEW)).ok());
  EXPECT_EQ(Find(L"\\d\\.*"), (std::vector<std::wstring>{L".Platform"}));
  EXPECT_TRUE(MoveFileW(L"\\d\\.platform", L"\\d\\.PLATFORM"));
  SHFILEOPSTRUCTW op = {};
  op.wFunc = FO_DELETE;
  // pFrom lists its names separated by NULs and ends with a second NUL, so the explicit "\0" plus
  // the literal's own ends the list after one name.
  op.pFrom = L"\\.platform\\*.*\0";
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  EXPECT_NE(SHFileOperationW(&op), 0);
  EXPECT_EQ(testsupport::ReadHostFile(state + "/area01.bin"), "area");
  EXPECT_EQ(testsupport::ReadHostFile(Root() + "/.platform/registry.reg"), "reg");
  EXPECT_FALSE(Exists("/moved") || Exists("/copied"));
  EXPECT_EQ(Get("/in.txt"), "x");
}

// ---- folders, deletes, moves, copies ---------------------------------------------------------------

TEST_F(FileTest, FoldersAreMadeAndRemovedWithWindowsErrors) {
  // The second call gives the parent in another case, and it must still find ATM2.
  EXPECT_TRUE(CreateDirectoryW(L"\\ATM2", nullptr));
  EXPECT_TRUE(CreateDirectoryW(L"\\atm2\\JNL", nullptr));
  EXPECT_TRUE(Exists("/ATM2/JNL"));
  Put("/ATM2/JNL/x.dat", "x");
  struct Case {
    std::function<BOOL()> call;
    DWORD error;
    const char* what;
  } cases[] = {
      {[] { return CreateDirectoryW(L"\\ATM2", nullptr); }, ERROR_ALREADY_EXISTS, "create existing"},
      {[] { return CreateDirectoryW(L"\\ATM2\\JNL\\x.dat", nullptr); }, ERROR_ALREADY_EXISTS, "create over file"},
      {[] { return CreateDirectoryW(L"\\no\\such", nullptr); }, ERROR_PATH_NOT_FOUND, "create without parent"},
      {[] { return CreateDirectoryW(L"\\atm2\\jnl", nullptr); }, ERROR_ALREADY_EXISTS, "create existing, other case"},
      {[] { return CreateDirectoryW(L"\\atm2\\jnl\\X.DAT", nullptr); }, ERROR_ALREADY_EXISTS, "create over file, other case"},
      {[] { return RemoveDirectoryW(L"\\ATM2\\JNL"); }, ERROR_DIR_NOT_EMPTY, "remove non-empty"},
      {[] { return RemoveDirectoryW(L"\\ATM2\\JNL\\x.dat"); }, ERROR_DIRECTORY, "remove a file"},
      {[] { return RemoveDirectoryW(L"\\nothing"); }, ERROR_FILE_NOT_FOUND, "remove missing"},
      {[] { return RemoveDirectoryW(L"\\no\\such"); }, ERROR_PATH_NOT_FOUND, "remove without parent"},
      {[] { return RemoveDirectoryW(L"\\"); }, ERROR_ACCESS_DENIED, "remove the root"},
      {[] { return DeleteFileW(L"\\ATM2"); }, ERROR_ACCESS_DENIED, "delete a folder"},
      {[] { return DeleteFileW(L"\\ATM2\\nothing"); }, ERROR_FILE_NOT_FOUND, "delete missing"},
      {[] { return DeleteFileW(L"\\no\\such"); }, ERROR_PATH_NOT_FOUND, "delete without parent"},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // The file is deleted under a differently cased name. After that the folder is empty, so
  // RemoveDirectoryW succeeds.
  EXPECT_TRUE(DeleteFileW(L"\\ATM2\\JNL\\X.DAT"));
  EXPECT_TRUE(RemoveDirectoryW(L"\\ATM2\\JNL"));
  EXPECT_FALSE(Exists("/ATM2/JNL"));
}

TEST_F(FileTest, MovesFollowWindows) {
  Put("/a.txt", "A");
  Put("/b.txt", "B");
  Dir("/dir");
  Put("/dir/in.txt", "in");
  // Plain MoveFileW never replaces an existing file; it reports ERROR_ALREADY_EXISTS.
  EXPECT_FALSE(MoveFileW(L"\\a.txt", L"\\b.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(MoveFileW(L"\\missing.txt", L"\\c.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(MoveFileW(L"\\a.txt", L"\\nodir\\c.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  // Even with MOVEFILE_REPLACE_EXISTING, a folder cannot be replaced by a file.
  EXPECT_FALSE(MoveFileExW(L"\\a.txt", L"\\dir", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

  // The target differs from b.txt only in case. b.txt is replaced, and the host name keeps its
  // existing spelling.
  EXPECT_TRUE(MoveFileExW(L"\\a.txt", L"\\B.TXT", MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(Exists("/a.txt"));
  EXPECT_EQ(Get("/b.txt"), "A");
  // Only the case changes.
  EXPECT_TRUE(MoveFileW(L"\\b.txt", L"\\B.txt"));
  EXPECT_TRUE(Exists("/B.txt"));
  EXPECT_FALSE(Exists("/b.txt"));
  // Folders move with what they hold.
  EXPECT_TRUE(MoveFileW(L"\\dir", L"\\moved"));
  EXPECT_EQ(Get("/moved/in.txt"), "in");
  EXPECT_TRUE(_wrename(L"\\moved\\in.txt", L"\\out.txt") == 0);
  // Unlike MoveFileExW with replace, _wrename refuses an existing target and sets errno to EACCES.
  EXPECT_EQ(_wrename(L"\\out.txt", L"\\B.txt"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(_wremove(L"\\out.txt"), 0);
  EXPECT_EQ(_wremove(L"\\out.txt"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileTest, CopiesCarryContentTimesAndReadOnly) {
  // 200000 bytes of content check that large files copy in full.
  std::string content(200000, 'q');
  Put("/src.bin", content);
  Handle h(Open(L"\\src.bin", W, SR, OPEN_EXISTING));
  FILETIME when = FromUnix(981173106, 0);
  // The handle shares read so the times can be set. It is closed before READONLY is set, because
  // its write access would otherwise still be in use.
  ASSERT_TRUE(SetFileTime(h.h, nullptr, &when, &when));
  h.reset();
  ASSERT_TRUE(SetFileAttributesW(L"\\src.bin", FILE_ATTRIBUTE_READONLY));

  ASSERT_TRUE(CopyFileW(L"\\src.bin", L"\\dst.bin", TRUE));
  EXPECT_EQ(Get("/dst.bin"), content);
  WIN32_FILE_ATTRIBUTE_DATA d;
  ASSERT_TRUE(GetFileAttributesExW(L"\\dst.bin", GetFileExInfoStandard, &d));
  EXPECT_EQ(ToInt(d.ftLastWriteTime), ToInt(when));
  EXPECT_TRUE(d.dwFileAttributes & FILE_ATTRIBUTE_READONLY);

  Put("/other.bin", "other");
  struct Case {
    const wchar_t* from;
    const wchar_t* to;
    BOOL failIfExists;
    DWORD error;
  } cases[] = {
      {L"\\other.bin", L"\\dst.bin", TRUE, ERROR_FILE_EXISTS},
      {L"\\other.bin", L"\\dst.bin", FALSE, ERROR_ACCESS_DENIED},  // the target is read-only
      {L"\\missing.bin", L"\\x.bin", FALSE, ERROR_FILE_NOT_FOUND},
      {L"\\nodir\\missing.bin", L"\\x.bin", FALSE, ERROR_PATH_NOT_FOUND},
      {L"\\other.bin", L"\\nodir\\x.bin", FALSE, ERROR_PATH_NOT_FOUND},
      {L"\\", L"\\x.bin", FALSE, ERROR_ACCESS_DENIED},
      {L"\\other.bin", L"\\other.bin", FALSE, ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(CopyFileW(c.from, c.to, c.failIfExists)) << plat::WideToUtf8(c.from);
    EXPECT_EQ(GetLastError(), c.error) << plat::WideToUtf8(c.from) << " -> " << plat::WideToUtf8(c.to);
  }
  // Neither of the failed copies from other.bin touched its content.
  EXPECT_EQ(Get("/other.bin"), "other");
  ASSERT_TRUE(SetFileAttributesW(L"\\dst.bin", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(CopyFileW(L"\\other.bin", L"\\dst.bin", FALSE));
  EXPECT_EQ(Get("/dst.bin"), "other");
  // A source open for writing by others can still be copied, unless reading is denied.
  Handle writer(Open(L"\\other.bin", W, SR, OPEN_EXISTING));
  EXPECT_TRUE(CopyFileW(L"\\other.bin", L"\\copy2.bin", FALSE));
  Handle locker(Open(L"\\copy2.bin", W, 0, OPEN_EXISTING));
  EXPECT_FALSE(CopyFileW(L"\\copy2.bin", L"\\copy3.bin", FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
}

TEST_F(FileTest, NothingLeavesTheDeviceRoot) {
  Put("/in.txt", "x");
  testsupport::TempDir outside("files-outside");
  ASSERT_FALSE(outside.path().empty());
  // A link inside the root points at a real folder outside it, so "\link\escape.txt" resolves out
  // of the root without using "..".
  symlink(outside.path().c_str(), Host("/link").c_str());
  // "\a\..\..\escape.txt" climbs above the root even though \a does not exist. The path is judged
  // by where it leads, not by which folders exist.
  const wchar_t* bad[] = {L"\\..\\escape.txt", L"..\\escape.txt", L"\\a\\..\\..\\escape.txt", L"\\link\\escape.txt"};
  for (const wchar_t* p : bad) {
    SCOPED_TRACE(plat::WideToUtf8(p));
    SetLastError(0);
    EXPECT_FALSE(Handle(Open(p, W, 0, CREATE_ALWAYS)).ok());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CreateDirectoryW(p, nullptr));
    EXPECT_FALSE(CopyFileW(L"\\in.txt", p, FALSE));
    EXPECT_FALSE(MoveFileW(L"\\in.txt", p));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(p));
    EXPECT_EQ(GetFileAttributesW(p), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(_wfopen(p, L"w"), nullptr);
  }
  WIN32_FIND_DATAW fd;
  EXPECT_EQ(FindFirstFileW(L"\\link\\*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Exists("/in.txt"));
  // find lists anything below the outside folder. Empty output with status 0 shows that none of
  // the calls made anything there.
  const auto found = testsupport::RunCommand("find " + testsupport::ShellQuote(outside.path()) + " -mindepth 1");
  ASSERT_EQ(found.status, 0);
  EXPECT_EQ(found.out, "") << "made outside the root";
}

// A link inside the root whose target does not exist yet resolves to no real path, so only the
// creation itself can refuse to follow it out of the root.
TEST_F(FileTest, NothingIsMadeThroughADanglingLinkOutOfTheRoot) {
  Put("/in.txt", "x");
  testsupport::TempDir outside("files-outside");
  ASSERT_FALSE(outside.path().empty());
  const std::string target = outside.path() + "/made";
  // The link's target does not exist yet, so checking the link's resolved path finds nothing. Each
  // creation must refuse to create through the link.
  ASSERT_EQ(symlink(target.c_str(), Host("/dangling").c_str()), 0);
  struct Case {
    const char* what;
    std::function<bool()> create;  // true when something was opened or made
  } cases[] = {
      {"CreateFileW CREATE_ALWAYS", [] { return Handle(Open(L"\\dangling", W, 0, CREATE_ALWAYS)).ok(); }},
      {"CreateFileW OPEN_ALWAYS", [] { return Handle(Open(L"\\DANGLING", RW, 0, OPEN_ALWAYS)).ok(); }},
      {"CreateFileW CREATE_NEW", [] { return Handle(Open(L"\\dangling", W, 0, CREATE_NEW)).ok(); }},
      {"_wfopen w", [] {
         FILE* f = _wfopen(L"\\dangling", L"w");
         if (f) std::fclose(f);
         return f != nullptr;
       }},
      {"_wfopen a", [] {
         FILE* f = _wfopen(L"\\dangling", L"ab");
         if (f) std::fclose(f);
         return f != nullptr;
       }},
      {"CopyFileW", [] { return CopyFileW(L"\\in.txt", L"\\dangling", FALSE) != FALSE; }},
      {"CreateDirectoryW", [] { return CreateDirectoryW(L"\\dangling", nullptr) != FALSE; }},
  };
  // Each case removes whatever it may have made outside, as a file or a folder, so every case is
  // checked on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.create());
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "made outside the root";
    unlink(target.c_str());
    rmdir(target.c_str());
  }
  struct stat st;
  // The link itself must survive as a link. No case may replace it with a file or a folder.
  ASSERT_EQ(lstat(Host("/dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Get("/in.txt"), "x");
}

TEST_F(FileTest, DiskSpaceOfAFolder) {
  Dir("/d");
  ULARGE_INTEGER avail, total, totalFree;
  // The three counts must satisfy available ≤ total free ≤ total.
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"\\d", &avail, &total, &totalFree));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(totalFree.QuadPart, total.QuadPart);
  EXPECT_LE(avail.QuadPart, totalFree.QuadPart);
  // A null folder means the root, and any count a caller does not want can be null.
  EXPECT_TRUE(GetDiskFreeSpaceExW(nullptr, nullptr, &total, nullptr));
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"\\nothing", &avail, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

// ---- streams ---------------------------------------------------------------------------------

TEST_F(FileTest, StreamModes) {
  struct Case {
    const wchar_t* mode;
    // A null before means no file beforehand. A null after means no file may exist afterwards.
    const char* before;  // nullptr: no file
    const char* write;
    bool opens;
    const char* readBack;  // what reading from the start of the stream gives, nullptr: not tried
    const char* after;     // file content afterwards, nullptr: no file
  } cases[] = {
      {L"r", nullptr, nullptr, false, nullptr, nullptr},
      {L"r", "abc", nullptr, true, "abc", "abc"},
      {L"rb", "a\r\nb", nullptr, true, "a\r\nb", "a\r\nb"},
      {L"w", "old", "new\n", true, nullptr, "new\n"},
      {L"wt", nullptr, "x\ny\n", true, nullptr, "x\ny\n"},  // no newline conversion
      {L"a", "old", "+", true, nullptr, "old+"},
      {L"ab", nullptr, "+", true, nullptr, "+"},
      {L"r+", "abc", "X", true, nullptr, "Xbc"},
      {L"r+b", nullptr, nullptr, false, nullptr, nullptr},
      {L"w+", "old", "new", true, nullptr, "new"},
      {L"a+", "old", "+", true, "old+", "old+"},
      {L"x", "abc", nullptr, false, nullptr, "abc"},
      {L"rw", "abc", nullptr, false, nullptr, "abc"},
  };
  // Each mode starts from a removed or rewritten s.txt, so the table rows are independent.
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8(c.mode));
    unlink(Host("/s.txt").c_str());
    if (c.before) Put("/s.txt", c.before);
    errno = 0;
    FILE* f = _wfopen(L"\\s.txt", c.mode);
    EXPECT_EQ(f != nullptr, c.opens);
    if (!f) {
      // A failed open reports EINVAL when the file existed, which means the mode was bad ("x" and
      // "rw"). It reports ENOENT when there was no file, as for "r" and "r+b".
      EXPECT_EQ(errno, c.before ? EINVAL : ENOENT);
    } else {
      if (c.write) { EXPECT_GE(fputs(c.write, f), 0); }
      if (c.readBack) {
        rewind(f);
        char buf[64] = {};
        // The buffer has room for 63 bytes, more than any read-back value in the table, so a
        // shorter result means missing data.
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        EXPECT_EQ(std::string(buf, n), c.readBack);
      }
      fclose(f);
    }
    if (c.after)
      EXPECT_EQ(Get("/s.txt"), c.after);
    else
      EXPECT_FALSE(Exists("/s.txt"));
  }
}

TEST_F(FileTest, StreamSharingAndAnsiPaths) {
  // _SH_DENYRW denies reading and writing to every other open, whether made with CreateFileW or
  // with _wfopen.
  FILE* f = _wfsopen(L"\\locked.txt", L"w", _SH_DENYRW);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(Handle(Open(L"\\locked.txt", R, SR | SW, OPEN_EXISTING)).ok());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(_wfopen(L"\\locked.txt", L"r"), nullptr);
  EXPECT_EQ(errno, EACCES);
  fclose(f);
  // _SH_DENYWR on a read-only stream lets another reader in, as long as that reader does not
  // itself deny reading. Any open for writing is refused.
  f = _wfsopen(L"\\locked.txt", L"r", _SH_DENYWR);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(Handle(Open(L"\\locked.txt", R, SR, OPEN_EXISTING)).ok());
  EXPECT_FALSE(Handle(Open(L"\\locked.txt", W, SR | SW, OPEN_EXISTING)).ok());
  fclose(f);
  // A share flag outside the known values is rejected with EINVAL.
  EXPECT_EQ(_wfsopen(L"\\locked.txt", L"r", 0x99), nullptr);
  EXPECT_EQ(errno, EINVAL);

  Dir("/\xC3\x84rger");  // "Ärger"
  // FOpenA converts the narrow name through the code page, as CreateFileA does. The folder created
  // with its UTF-8 host name is therefore found.
  FILE* a = plat::FOpenA("\\\xC4rger\\N.txt", "w");
  ASSERT_NE(a, nullptr);
  fputs("ansi", a);
  fclose(a);
  EXPECT_EQ(Get("/\xC3\x84rger/N.txt"), "ansi");
}

// ---- devices ---------------------------------------------------------------------------------

class EchoDevice : public plat::Device {
 public:
  // alive counts the instances that exist, so the test can see when closing the last handle
  // destroys the device.
  explicit EchoDevice(int* alive) : alive_(alive) { ++*alive_; }
  ~EchoDevice() override { --*alive_; }
  // Write appends everything it is given and always succeeds.
  BOOL Write(const void* buffer, DWORD size, DWORD* done) override {
    data_.append(static_cast<const char*>(buffer), size);
    *done = size;
    return TRUE;
  }
  // Read returns at most size bytes from the front of the stored data and removes them. Reading an
  // empty device succeeds with 0 bytes.
  BOOL Read(void* buffer, DWORD size, DWORD* done) override {
    *done = DWORD(std::min<size_t>(size, data_.size()));
    std::memcpy(buffer, data_.data(), *done);
    data_.erase(0, *done);
    return TRUE;
  }
  BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
    // Codes this device does not handle are passed to plat::Device::IoControl. The test shows that
    // call fails with ERROR_NOT_SUPPORTED.
    if (code != 0x2A) return plat::Device::IoControl(code, in, inSize, out, outSize, returned);
    // The answer is 4 bytes long; a smaller output buffer fails with ERROR_INSUFFICIENT_BUFFER.
    if (outSize < 4) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(out, "pong", 4);
    *returned = 4;
    return TRUE;
  }

 private:
  int* alive_;
  std::string data_;
};

TEST(DeviceNames, AreRecognised) {
  struct Case {
    const wchar_t* name;
    bool device;
  } cases[] = {{L"COM1:", true}, {L"\\SFO1:", true}, {L"RST1:", true}, {L"C:", false},
               {L"COM1", false}, {L"\\a\\COM1:", false}, {L"a:b:", false}, {L"", false}};
  for (const auto& c : cases) EXPECT_EQ(plat::IsDeviceName(c.name), c.device) << plat::WideToUtf8(c.name);
}

TEST_F(FileTest, DevicesOpenThroughTheirOpener) {
  SetLastError(0);
  // No opener is registered yet, so a device name fails with ERROR_FILE_NOT_FOUND instead of being
  // looked up as a file.
  EXPECT_EQ(Open(L"COM7:", RW, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  int alive = 0;
  std::vector<std::wstring> opened;
  // The prefix is registered in lower case and still matches "COM1:", so prefixes match regardless
  // of case. The opener records every name it is given.
  plat::RegisterDeviceOpener(L"com", [&](const std::wstring& name, DWORD access, DWORD, DWORD creation, DWORD) {
    opened.push_back(name);
    EXPECT_EQ(access, RW);
    EXPECT_EQ(creation, DWORD(OPEN_EXISTING));
    // plat::HandleNew turns the shared device into a handle. The device lives until that handle
    // closes, which alive shows afterwards.
    return plat::HandleNew(std::make_shared<EchoDevice>(&alive));
  });
  plat::RegisterDeviceOpener(L"COM9", [](const std::wstring&, DWORD, DWORD, DWORD, DWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  });
  {
    Handle h(Open(L"COM1:", RW, 0, OPEN_EXISTING));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(alive, 1);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h.h, "ping", 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "ping");
    // The output buffer is 8 bytes, enough for the 4-byte answer, so the EchoDevice override
    // returns "pong".
    ASSERT_TRUE(DeviceIoControl(h.h, 0x2A, nullptr, 0, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "pong");
    EXPECT_FALSE(DeviceIoControl(h.h, 0x2B, nullptr, 0, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(FlushFileBuffers(h.h));
    // A device has no position, so the pointer cannot be moved.
    EXPECT_EQ(SetFilePointer(h.h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  }
  EXPECT_EQ(alive, 0);
  // The longest prefix wins and its error stands.
  EXPECT_EQ(Open(L"\\COM9:", RW, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(opened, std::vector<std::wstring>{L"COM1:"});

  // Registering nullptr removes an opener. With both removed, device names fail again with
  // ERROR_FILE_NOT_FOUND.
  plat::RegisterDeviceOpener(L"COM", nullptr);
  plat::RegisterDeviceOpener(L"COM9", nullptr);
  EXPECT_EQ(Open(L"COM1:", RW, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  // A file is not a device.
  Handle f(Open(L"\\file.bin", RW, 0, CREATE_ALWAYS));
  DWORD n;
  // A handle to an ordinary file rejects device control with ERROR_INVALID_FUNCTION.
  EXPECT_FALSE(DeviceIoControl(f.h, 0x2A, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
}

}  // namespace
