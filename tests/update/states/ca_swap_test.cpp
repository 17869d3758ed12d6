// The repository library's CA file with its folder swapped for a link out of the device root by
// another writer of the root, at a forced moment: this program's own lstat comes before the C
// library's, for the platform library too, and right after the first look at an entry named
// "ca.pem" the folder and the link change places.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "maker/Wenlo.h"
#include "repo_fixture.h"

namespace {
std::atomic<bool> g_armed{false};
std::string g_folder, g_link;
}  // namespace

extern "C" int lstat(const char* path, struct stat* st) {
  const int r = int(syscall(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
  const size_t n = std::strlen(path);
  if (r == 0 && g_armed.load() && n > 7 && std::strcmp(path + n - 7, "/ca.pem") == 0 && g_armed.exchange(false))
    syscall(SYS_renameat2, AT_FDCWD, g_folder.c_str(), AT_FDCWD, g_link.c_str(), RENAME_EXCHANGE);
  return r;
}

namespace statestest {
namespace {

// The repository is checked against the CA file in the folder as it was opened, never one outside
// the root (here one the repository's certificate does not chain to).
TEST_F(RepositoryTest, TheCaFileIsReadAsOpened) {
  ScopedSetting caFile("WENLO_CA_FILE", "\\certs\\ca.pem");
  Put("certs/ca.pem", testsupport::ReadHostFile(server_.Path("ca.pem")));
  testsupport::TempDir outside("ca-swap-outside");
  ASSERT_FALSE(outside.path().empty());
  ASSERT_TRUE(testsupport::WriteHostFile(outside.path() + "/ca.pem",
                                         testsupport::ReadHostFile("/etc/ssl/certs/ca-certificates.crt")));
  ASSERT_EQ(symlink(outside.path().c_str(), Host("swap").c_str()), 0);
  g_folder = Host("certs");
  g_link = Host("swap");
  UpdateSourceInfo info;
  info.strHost = L"localhost";
  info.arrPath = {L"a"};
  CUpdateRepoService service(&info);
  PublishText("a/ap/packages.txt", "1.0|m1.manifest|one\n");
  std::vector<Package> list;
  g_armed = true;
  const int result = service.GetComponentContents(L"ap", list);
  g_armed = false;
  EXPECT_EQ(result, WENLO_OK);
}

}  // namespace
}  // namespace statestest
