// Quellit, the ticket printer's XFS service provider. With "SERVICE:<name>" on its command line it
// serves that logical service through the framework's run entry; without, it writes its
// registration and ends.
#include <string>

#include <windows.h>

#include "QuellitEntry.h"
#include "WFPtr30.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
  return QuellitWinMain(instance, commandLine, WFPtr30_Run);
}

// A program started by CreateProcessW gets the Windows command line, in UTF-8, as its one argument.
int main(int argc, char** argv) {
  std::wstring commandLine = argc > 1 ? plat::Utf8ToWide(argv[1]) : std::wstring();
  return WinMain(GetModuleHandleW(nullptr), nullptr, &commandLine[0], SW_SHOW);
}
