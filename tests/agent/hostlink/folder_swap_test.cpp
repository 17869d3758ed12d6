// Files the agent reads or changes below the device root, with their folder swapped for a link
// out of the root by another writer of the root at a forced moment: this program's own getdents64
// and lstat come before the C library's, for the platform library too. Once armed, right after
// the first read of the folder (the lookup of a name spelt in another case) or the first look at
// an entry of the given name, the folder and the link change places.
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AgSocket.h"
#include "hostlink/DeviceStatus.h"
#include "hostlink_fixture.h"
#include "test_support.h"

namespace {

enum class SwapAt { FolderRead, EntryLook };

std::atomic<bool> g_armed{false};
SwapAt g_at;
std::string g_what, g_folder, g_link;

bool EndsWithEntry(const char* path, const std::string& name) {
  const size_t n = std::strlen(path);
  return n > name.size() && path[n - name.size() - 1] == '/' && name == path + n - name.size();
}

void SwapIf(SwapAt at, bool match) {
  if (match && g_at == at && g_armed.exchange(false))
    syscall(SYS_renameat2, AT_FDCWD, g_folder.c_str(), AT_FDCWD, g_link.c_str(), RENAME_EXCHANGE);
}

}  // namespace

extern "C" {
ssize_t getdents64(int fd, void* buf, size_t size) {
  const ssize_t n = syscall(SYS_getdents64, fd, buf, size);
  if (n > 0 && g_armed.load() && g_at == SwapAt::FolderRead) {
    char self[40], path[4096];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t k = readlink(self, path, sizeof path - 1);
    SwapIf(SwapAt::FolderRead, k > 0 && std::string(path, size_t(k)) == g_what);
  }
  return n;
}
int lstat(const char* path, struct stat* st) {
  const int r = int(syscall(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
  if (r == 0 && g_armed.load()) SwapIf(SwapAt::EntryLook, EndsWithEntry(path, g_what));
  return r;
}
}

namespace hostlink_test {
namespace {

class FolderSwapTest : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ResetDeviceStatusTables();
    mkdir((root_ + "/ATM2").c_str(), 0755);
    outside_ = MakeTempDir("folder-swap-outside");
    ASSERT_FALSE(outside_.empty());
  }
  void TearDown() override {
    g_armed = false;
    ResetDeviceStatusTables();
    RemoveTree(outside_);
    LinkFixture::TearDown();
  }
  // Arms the swap of the root's `folder` for a link to the outside folder.
  void Arm(SwapAt at, const std::string& what, const std::string& folder) {
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/swap").c_str()), 0);
    g_at = at;
    g_what = what;
    g_folder = plat::DeviceRoot() + "/" + folder;
    g_link = plat::DeviceRoot() + "/swap";
    g_armed = true;
  }
  static bool Swapped() { return !g_armed.exchange(false); }

  std::string outside_;
};

class FileLink : public PlacingLink {
 public:
  FileLink() : PlacingLink(1, false) { wcscpy(m_szDeviceFileDir, L"\\ATM2\\"); }
};

// A device file: nothing of the one outside (status 4) is reported.
TEST_F(FolderSwapTest, DeviceFileIsReadAsOpened) {
  // Spelt in another case than the agent's name, so that the lookup reads the folder.
  ASSERT_TRUE(
      testsupport::WriteHostFile(outside_ + "/dev_monitor_pin.dat", "[PIN_DEVICE_DATA]\nDevice_Status=DEVHWERROR\n"));
  ASSERT_TRUE(
      testsupport::WriteHostFile(root_ + "/ATM2/dev_monitor_pin.dat", "[PIN_DEVICE_DATA]\nDevice_Status=DEVONLINE\n"));
  FileLink link;
  Arm(SwapAt::FolderRead, plat::DeviceRoot() + "/ATM2", "ATM2");
  link.BizInformationBatchProc();
  ASSERT_TRUE(Swapped()) << "the folder was never read";
  // The file in the folder as it was opened, or none.
  DeviceStatusLock lock;
  for (int k = 0; k < kDeviceCount; ++k)
    EXPECT_NE(std::string(PendingDeviceReports()[k].body), "Encryptor|4|||") << "read outside the root";
}

// The command file is made readable by the agent's user alone; a file of that name outside keeps
// its mode.
TEST_F(FolderSwapTest, CommandFileModeIsSetOnTheFileMade) {
  ASSERT_TRUE(testsupport::WriteHostFile(outside_ + "/RMSCMD_DATA.QRV", "outside"));
  ASSERT_EQ(chmod((outside_ + "/RMSCMD_DATA.QRV").c_str(), 0644), 0);
  FileLink link;
  link.Place("0600" "2310" "127.0.0.1      " "HOSTSIM             " "1" " " "0" "     " "    "
             "003abc" "S" "00" "0000" " " "00" "0000" "00000");
  Arm(SwapAt::EntryLook, "RMSCMD_DATA.QRV", "ATM2");
  EXPECT_EQ(link.WriteAPIFFile(2310), 0);
  const bool swapped = Swapped();
  struct stat st;
  ASSERT_EQ(stat((outside_ + "/RMSCMD_DATA.QRV").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "changed outside the root";
  // Where the folder went, when it was swapped.
  ASSERT_EQ(stat((root_ + (swapped ? "/swap" : "/ATM2") + "/RMSCMD_DATA.QRV").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The TLS client's CA file: the store holds the program folder's root, not one outside.
TEST_F(FolderSwapTest, TlsFilesAreReadAsOpened) {
  ASSERT_TRUE(CopyFile(PkiFile("other_root.pem"), outside_ + "/rootcert_cli.pem"));
  ASSERT_TRUE(CopyFile(PkiFile("cert_cli.pem"), outside_ + "/cert_cli.pem"));
  Arm(SwapAt::EntryLook, "rootcert_cli.pem", "Osprel");
  SSL_CTX* ctx = setup_client_ctx();
  Swapped();
  ASSERT_NE(ctx, nullptr);
  bool inside = false, outside = false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (!cert) continue;
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    inside = inside || std::strstr(name, "Vigilon Test Root");
    outside = outside || std::strstr(name, "Untrusted Root");
  }
  SSL_CTX_free(ctx);
  EXPECT_FALSE(outside) << "read outside the root";
  EXPECT_TRUE(inside);
}

}  // namespace
}  // namespace hostlink_test
