// The maker's reset driver "RST1:". On the machine, writing the byte 1 to it resets the machine.
// Here nothing is reset: every byte written is appended to "<device root>/.platform/rst1/requests"
// and a byte 1 also writes the line "RST1: reset requested" on the debug output, so that tests and
// the demo see what was asked. The setting RST1_PRESENT=0 takes the driver away: opening "RST1:"
// then fails with ERROR_FILE_NOT_FOUND.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "win/debug.h"
#include "win/error.h"
#include "win/file.h"
#include "win/path.h"
#include "win/settings.h"
#include "win/text.h"

namespace plat {
namespace {

class Rst1Device : public Device {
 public:
  BOOL Write(const void* buffer, DWORD size, DWORD* done) override {
    if (done) *done = 0;
    if (!buffer && size) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (size == 0) return TRUE;
    const std::string path = PlatformStateDir("rst1") + "/requests";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
    const char* p = static_cast<const char*>(buffer);
    size_t left = size;
    while (left) {
      const ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        SetLastErrorFromErrno(n < 0 ? errno : EIO);
        close(fd);
        return FALSE;
      }
      p += n;
      left -= size_t(n);
    }
    close(fd);
    if (std::memchr(buffer, 1, size)) OutputDebugStringW(L"RST1: reset requested\n");
    if (done) *done = size;
    return TRUE;
  }
};

HANDLE OpenRst1(const std::wstring& name, DWORD, DWORD, DWORD, DWORD) {
  if (_wcsicmp(name.c_str(), L"RST1:") != 0 || GetSettingInt("RST1_PRESENT", 1) == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return HandleNew(std::make_shared<Rst1Device>());
}

struct Rst1Registration {
  Rst1Registration() { RegisterDeviceOpener(L"RST1:", OpenRst1); }
} g_rst1Registration;

}  // namespace
}  // namespace plat
