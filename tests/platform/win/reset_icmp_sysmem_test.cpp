// The reset driver "RST1:", the object-store division, pages from the system and ICMP echo.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "test_support.h"
#include "win/clock.h"
#include "win/file.h"
#include "win/icmp.h"
#include "win/sysinfo.h"
#include "win/sysmem.h"

namespace {

using testsupport::CapturedDebug;
using testsupport::ScopedSetting;

class ResetDeviceTest : public testsupport::DeviceRootFixture {
 protected:
  ResetDeviceTest() : DeviceRootFixture("rst1") {}
};

// Checks that every byte written to the device lands in the host file .platform/rst1/requests, and
// that the debug line "RST1: reset requested" appears for the single 0x01 write but not for the
// later write that starts with 0x02.
TEST_F(ResetDeviceTest, RecordsEveryByteAndAResetRequest) {
  CapturedDebug debug;
  HANDLE h = CreateFileW(L"RST1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const BYTE reset = 0x01;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, &reset, 1, &written, nullptr));
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(testsupport::ReadHostFile(Host(".platform/rst1/requests")), std::string(1, '\x01'));
  EXPECT_TRUE(debug.Has(L"RST1: reset requested\n"));
  // The captured lines are cleared so that the EXPECT_FALSE below sees only the output of the
  // second write.
  debug.lines.clear();
  const BYTE other[2] = {0x02, 0x00};
  ASSERT_TRUE(WriteFile(h, other, 2, &written, nullptr));
  EXPECT_EQ(written, 2u);
  // The file holds both writes in order, 1 + 2 = 3 bytes, so the request bytes accumulate across
  // calls; the explicit length keeps the trailing NUL in the expected string.
  EXPECT_EQ(testsupport::ReadHostFile(Host(".platform/rst1/requests")), std::string("\x01\x02\x00", 3));
  EXPECT_FALSE(debug.Has(L"RST1: reset requested\n"));
  EXPECT_TRUE(CloseHandle(h));

  // With RST1_PRESENT set to "0" the device is treated as absent, so opening it fails with
  // ERROR_FILE_NOT_FOUND; the earlier handle was already closed.
  ScopedSetting absent("RST1_PRESENT", "0");
  EXPECT_EQ(CreateFileW(L"RST1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// The default division is 8192 for the store and 24576 for RAM, 32768 in all. Setting the store to
// 30000 leaves 32768 - 30000 = 2768 for RAM, and the page value does not change.
TEST_F(ResetDeviceTest, ObjectStoreDivision) {
  DWORD store = 0, ram = 0, page = 0;
  ASSERT_TRUE(GetSystemMemoryDivision(&store, &ram, &page));
  EXPECT_EQ(store, 8192u);
  EXPECT_EQ(ram, 24576u);
  EXPECT_EQ(page, 4096u);
  EXPECT_EQ(SetSystemMemoryDivision(30000), DWORD(SYSMEM_CHANGED));
  ASSERT_TRUE(GetSystemMemoryDivision(&store, &ram, &page));
  EXPECT_EQ(store, 30000u);
  EXPECT_EQ(ram, 2768u);
  EXPECT_EQ(page, 4096u);
  // Program memory keeps at least one page; the store at least one.
  EXPECT_EQ(SetSystemMemoryDivision(32768), DWORD(SYSMEM_FAILED));
  // A value of 32767 is accepted because it leaves exactly 32768 - 32767 = 1 for program memory,
  // while 32768 and 0 fall outside that range.
  EXPECT_EQ(SetSystemMemoryDivision(0), DWORD(SYSMEM_FAILED));
  EXPECT_EQ(SetSystemMemoryDivision(32767), DWORD(SYSMEM_CHANGED));
  // Every out pointer is required; a null store pointer fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(GetSystemMemoryDivision(nullptr, &ram, &page));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  {
    // When MEMORY_DIVISION is "none" the query reports ERROR_NOT_SUPPORTED, and setting a division
    // fails as well.
    ScopedSetting none("MEMORY_DIVISION", "none");
    EXPECT_FALSE(GetSystemMemoryDivision(&store, &ram, &page));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(SetSystemMemoryDivision(100), DWORD(SYSMEM_FAILED));
  }
  // A fresh machine of another division.
  testsupport::TempDeviceRoot other("sysmem");
  // The setting lists store, RAM and page in that order, and the values come back exactly as
  // given, a page value of 0 included.
  ScopedSetting division("MEMORY_DIVISION", "100,200,0");
  ASSERT_TRUE(GetSystemMemoryDivision(&store, &ram, &page));
  EXPECT_EQ(store, 100u);
  EXPECT_EQ(ram, 200u);
  EXPECT_EQ(page, 0u);
}

// ---- ICMP ----

IPAddr Address(const char* text) {
  // Parses dotted text into the network-order s_addr that IcmpSendEcho takes; a malformed string
  // fails the expectation and names the text.
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

// Skips the test where the process may open no ICMP socket at all.
#define REQUIRE_ICMP(handle)                                                               \
  HANDLE handle = IcmpCreateFile();                                                        \
  if (handle == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no ICMP socket in this environment"

TEST(IcmpEcho, LoopbackAnswersWithItsData) {
  REQUIRE_ICMP(icmp);
  // The reply buffer holds one reply record plus 8 spare bytes, which is room for the 4 echoed
  // data bytes.
  std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY) + 8);
  char data[4] = {'p', 'i', 'n', 'g'};
  IP_OPTION_INFORMATION options{};
  options.Ttl = 64;
  ASSERT_EQ(IcmpSendEcho(icmp, Address("127.0.0.1"), data, sizeof data, &options, reply.data(), DWORD(reply.size()),
                         5000),
            1u);
  // The reply record sits at the start of the buffer, and its Data field points at the echoed
  // bytes.
  const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  EXPECT_EQ(r->Status, ULONG(IP_SUCCESS));
  EXPECT_EQ(r->Address, Address("127.0.0.1"));
  ASSERT_EQ(r->DataSize, 4);
  EXPECT_EQ(std::memcmp(r->Data, "ping", 4), 0);
  EXPECT_TRUE(IcmpCloseHandle(icmp));
}

TEST(IcmpEcho, FailuresFillTheStatus) {
  CapturedDebug quiet;
  // A null handle yields 0 replies and ERROR_INVALID_HANDLE; the CapturedDebug instance collects
  // whatever debug output the call makes.
  EXPECT_EQ(IcmpSendEcho(nullptr, Address("127.0.0.1"), nullptr, 0, nullptr, nullptr, 0, 1000), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  {
    // Setting ICMP_SOCKET to "none" makes handle creation fail with ERROR_ACCESS_DENIED.
    ScopedSetting none("ICMP_SOCKET", "none");
    EXPECT_EQ(IcmpCreateFile(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  }
  REQUIRE_ICMP(icmp);
  // The buffer holds exactly one record with no room for the 4 data bytes. The failure status is
  // still written into that record, which is why r is read after the call.
  std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY));
  const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  char data[4] = {};
  // The record plus the request's data must fit.
  EXPECT_EQ(IcmpSendEcho(icmp, Address("127.0.0.1"), data, sizeof data, nullptr, reply.data(), DWORD(reply.size()), 1000),
            0u);
  EXPECT_EQ(r->Status, ULONG(IP_BUF_TOO_SMALL));

  // A manual clock is installed so that elapsed time can be read without real waiting; it is
  // removed again before the handle is closed.
  plat::ManualClock clock;
  plat::SetClock(&clock);
  // A broadcast cannot be sent on this socket: a failure at once, no time spent.
  uint64_t start = clock.MonotonicMs();
  EXPECT_EQ(IcmpSendEcho(icmp, Address("255.255.255.255"), nullptr, 0, nullptr, reply.data(), DWORD(reply.size()), 1000),
            0u);
  EXPECT_EQ(r->Status, ULONG(IP_GENERAL_FAILURE));
  EXPECT_EQ(GetLastError(), DWORD(IP_GENERAL_FAILURE));
  EXPECT_EQ(clock.MonotonicMs(), start);
  // An address of the documentation range answers nothing (or the way there is refused): a
  // time-out spends exactly the time-out on the clock.
  start = clock.MonotonicMs();
  EXPECT_EQ(IcmpSendEcho(icmp, Address("203.0.113.1"), nullptr, 0, nullptr, reply.data(), DWORD(reply.size()), 1000),
            0u);
  EXPECT_NE(r->Status, ULONG(IP_SUCCESS));
  // The elapsed time is checked only when the status is a time-out, because a refused route ends
  // the call with a different status.
  if (r->Status == IP_REQ_TIMED_OUT) {
    EXPECT_EQ(clock.MonotonicMs() - start, 1000u);
  }
  plat::SetClock(nullptr);
  EXPECT_TRUE(IcmpCloseHandle(icmp));
  // A handle that has already been closed cannot be closed a second time.
  EXPECT_FALSE(IcmpCloseHandle(icmp));
}

// Whether the page holding `p` is mapped in this process (mincore refuses unmapped ranges).
bool PageMapped(const void* p) {
  // The page size is a power of two, so the mask rounds p down to its page start; with a 4096-byte
  // page, 0x12345 becomes 0x12000. The resident byte itself is ignored.
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  return mincore(reinterpret_cast<void*>(uintptr_t(p) & ~(page - 1)), 1, &resident) == 0;
}

// A 1 MiB region is checked at its first, middle and last bytes. After MEM_RELEASE, the pages at
// both ends must be unmapped.
TEST(VirtualMemory, ARegionIsZeroedWritableAndGoesBackWhenReleased) {
  const size_t size = 1 << 20;
  auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[size - 1], 0);
  std::memset(p, 0xA5, size);
  EXPECT_EQ(p[size / 2], 0xA5);
  EXPECT_TRUE(PageMapped(p));
  EXPECT_TRUE(PageMapped(p + size - 1));
  ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_FALSE(PageMapped(p));
  EXPECT_FALSE(PageMapped(p + size - 1));
}

TEST(VirtualMemory, RequestsItDoesNotServeFailAsInvalid) {
  // The address of a stack variable serves as the "chosen address" in the first request.
  int local = 0;
  struct Alloc {
    const char* what;
    void* address;
    size_t size;
    DWORD type, protect;
  } allocs[] = {
      {"at a chosen address", &local, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE},
      {"of no bytes", nullptr, 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE},
      {"reserved only", nullptr, 4096, MEM_RESERVE, PAGE_READWRITE},
      {"not accessible", nullptr, 4096, MEM_COMMIT, 0x01},
      {"read-only", nullptr, 4096, MEM_COMMIT, 0x02},
  };
  for (const auto& a : allocs) {
    // The error code is reset before each request so that a stale ERROR_INVALID_PARAMETER cannot
    // make the check pass.
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(a.address, a.size, a.type, a.protect), nullptr) << a.what;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << a.what;
  }
  // MEM_COMMIT on its own is accepted, even though MEM_RESERVE on its own is refused above.
  void* p = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(p, nullptr);
  struct Free {
    const char* what;
    void* address;
    size_t size;
    DWORD type;
  } frees[] = {
      {"null", nullptr, 0, MEM_RELEASE},
      {"with a size", p, 4096, MEM_RELEASE},
      {"decommit", p, 0, 0x4000},
  };
  for (const auto& f : frees) {
    SetLastError(0);
    EXPECT_FALSE(VirtualFree(f.address, f.size, f.type)) << f.what;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << f.what;
  }
  // The failed frees have left the page mapped, and the single valid release then succeeds.
  EXPECT_TRUE(PageMapped(p));
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

}  // namespace
