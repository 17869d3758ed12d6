#include "win/process.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win/error.h"
#include "win/settings.h"
#include "win/text.h"
#include "win/thread.h"

extern char** environ;

namespace plat {
namespace {

struct ProcessState {
  pid_t pid = 0;
  // Under the hub lock.
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
};

class ProcessObject : public KObject {
 public:
  explicit ProcessObject(std::shared_ptr<ProcessState> st) : st_(std::move(st)) {}
  bool Waitable() const override { return true; }
  DWORD TryAcquire() override { return st_->ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  bool Ready() override { return st_->ended; }
  DWORD ExitCode() {
    std::lock_guard<std::mutex> lk(HubMutex());
    return st_->exitCode;
  }

 private:
  std::shared_ptr<ProcessState> st_;
};

std::string ProgramDir() {
  std::string dir = GetSetting("PROCESS_DIR");
  if (dir.empty()) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    dir = n > 0 ? std::string(buf, size_t(n)) : std::string();
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// "\ATM\Quellit.exe" -> "Quellit".
std::wstring ProgramBase(const std::wstring& image) {
  size_t cut = image.find_last_of(L"\\/");
  std::wstring base = cut == std::wstring::npos ? image : image.substr(cut + 1);
  if (base.size() > 4 && EqualIgnoringCase(base.substr(base.size() - 4), L".exe")) base.resize(base.size() - 4);
  return base;
}

// The executable file of that name in the program folder, matched ignoring case.
bool FindProgram(const std::wstring& base, std::string& path) {
  if (base.empty()) return false;
  const std::string dir = ProgramDir();
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (!EqualIgnoringCase(Utf8ToWide(e->d_name), base)) continue;
    std::string candidate = dir + "/" + e->d_name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Waits for the child and records how it ended. Detached: it owns nothing but the shared state,
// and a child is reaped even when every handle to it is closed.
void Reap(std::shared_ptr<ProcessState> st) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(st->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  DWORD code = 0;
  if (r == st->pid) {
    if (WIFEXITED(status))
      code = DWORD(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      code = DWORD(128 + WTERMSIG(status));
  }
  {
    std::lock_guard<std::mutex> lk(HubMutex());
    st->exitCode = code;
    st->ended = true;
  }
  HubNotify();
}

}  // namespace
}  // namespace plat

using namespace plat;

BOOL CreateProcessW(LPCWSTR pszImageName, LPWSTR pszCmdLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD, LPVOID, LPWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION pProcInfo) {
  if (!pszImageName || !pProcInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path;
  if (!FindProgram(ProgramBase(pszImageName), path)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::vector<std::string> args{path};
  if (pszCmdLine) args.push_back(WideToUtf8(pszCmdLine));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return FALSE;
  }
  auto st = std::make_shared<ProcessState>();
  st->pid = pid;
  std::thread(Reap, st).detach();
  pProcInfo->hProcess = HandleNew(std::make_shared<ProcessObject>(st));
  pProcInfo->hThread = HandleNew(std::make_shared<ProcessObject>(st));
  pProcInfo->dwProcessId = DWORD(pid);
  pProcInfo->dwThreadId = DWORD(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto p = HandleAs<ProcessObject>(hProcess);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = p->ExitCode();
  return TRUE;
}
