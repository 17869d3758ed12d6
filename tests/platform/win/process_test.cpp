// CreateProcessW: a Windows program path to a host program, its one argument, its end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "win/error.h"
#include "win/process.h"
#include "win/thread.h"

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() : setting_("PROCESS_DIR", dir_.path()) {}

  // A host program (a shell script) in the program folder.
  void Program(const std::string& name, const std::string& body) {
    const std::string path = dir_.Host(name);
    ASSERT_TRUE(testsupport::WriteHostFile(path, "#!/bin/sh\n" + body + "\n"));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  std::string Out() const { return testsupport::ReadHostFile(dir_.Host("out")); }

  testsupport::TempDir dir_{"process"};
  testsupport::ScopedSetting setting_;
};

TEST_F(ProcessTest, RunsTheHostProgramWithTheCommandLineAsItsOneArgument) {
  Program("Echoer", "printf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/out\"; exit 7");
  // Every character the shell would read specially arrives unchanged, as one argument.
  std::wstring line = L"SERVICE:Ticket Printer \"q\" $HOME `x` ; *";
  PROCESS_INFORMATION pi{};
  SetLastError(0);
  ASSERT_TRUE(CreateProcessW(L"\\ATM\\ECHOER.EXE", &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                             &pi));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_GT(pi.dwProcessId, 0u);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(Out(), "1|SERVICE:Ticket Printer \"q\" $HOME `x` ; *");
  EXPECT_TRUE(CloseHandle(pi.hProcess));
  EXPECT_TRUE(CloseHandle(pi.hThread));
  EXPECT_FALSE(GetExitCodeProcess(pi.hProcess, &code));

  // No command line: no argument. The name without ".exe" and in any case finds it too.
  ASSERT_TRUE(CreateProcessW(L"echoer", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(Out(), "0|");
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST_F(ProcessTest, RunningEndedAndMissing) {
  Program("Waiter", "while [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.01; done; exit 3");
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(L"\\Waiter.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, DWORD(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(testsupport::WriteHostFile(dir_.Host("go"), ""));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  // Ended by a signal: 128 + its number.
  unlink(dir_.Host("go").c_str());
  ASSERT_TRUE(CreateProcessW(L"\\Waiter.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  kill(pid_t(pi.dwProcessId), SIGKILL);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 128u + SIGKILL);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  // A handle closed while the program runs: it is reaped all the same.
  ASSERT_TRUE(CreateProcessW(L"\\Waiter.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  const pid_t pid = pid_t(pi.dwProcessId);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  ASSERT_TRUE(testsupport::WriteHostFile(dir_.Host("go"), ""));
  EXPECT_TRUE(testsupport::PollUntil([&] { return kill(pid, 0) != 0; }, 20000)) << "left as a zombie";

  SetLastError(0);
  EXPECT_FALSE(CreateProcessW(L"\\ATM\\Nowhere.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  Program("NotRunnable", "exit 0");
  chmod(dir_.Host("NotRunnable").c_str(), 0644);
  EXPECT_FALSE(CreateProcessW(L"\\NotRunnable.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(ProcessTest, TheProgramInheritsNoDescriptorBeyondTheStandardOnes) {
  // An inheritable descriptor at a number the shell does not use for itself.
  const int opened = open(dir_.Host("held").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(opened, 3);
  const int fd = dup2(opened, 200);
  close(opened);
  ASSERT_EQ(fd, 200);
  Program("Lister", "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && exit 1; exit 0");
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(L"\\Lister.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 9;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u) << "descriptor " << fd << " was inherited";
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  close(fd);
}

}  // namespace
