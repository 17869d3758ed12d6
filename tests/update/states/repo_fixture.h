// A software repository for the repository states and the repository library: a test PKI made
// with the openssl command line and tools/repo_sim/repo_sim.py serving a folder over HTTPS.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "states_fixture.h"

namespace statestest {

// sha256 of the bytes, as 64 lower-case hex digits, by the openssl command line.
inline std::string Sha256Of(const std::string& hostFile) {
  const auto r = testsupport::RunCommand("openssl dgst -sha256 -r " + testsupport::ShellQuote(hostFile));
  return r.out.substr(0, 64);
}

class RepositoryServer {
 public:
  // Makes the PKI and starts the server on the folder `dir` (a host folder).
  explicit RepositoryServer(const std::string& dir) : work_("repo-sim") {
    const std::string w = testsupport::ShellQuote(work_.path());
    const auto pki = testsupport::RunCommand(
        "( cd " + w +
        " && printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > host.ext"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        "    -subj '/CN=Repository Test Root' -days 3650 -addext basicConstraints=critical,CA:TRUE"
        "    -addext keyUsage=critical,keyCertSign"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem"
        "    -subj '/CN=Another Root' -days 3650"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout host.key -out host.csr"
        "    -subj '/CN=localhost'"
        " && openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out host.pem -days 3650"
        "    -extfile host.ext ) 2>&1");
    EXPECT_EQ(pki.status, 0) << pki.out;
    const std::string python = PythonExe();
    const std::string script = std::string(TEST_SOURCE_DIR) + "/tools/repo_sim/repo_sim.py";
    const std::string root = dir, cert = Path("host.pem"), key = Path("host.key"), portFile = Path("port"),
                      log = Path("requests.jsonl");
    child_ = std::make_unique<testsupport::ChildProcess>([=] {
      execl(python.c_str(), python.c_str(), script.c_str(), "--root", root.c_str(), "--cert", cert.c_str(), "--key",
            key.c_str(), "--port-file", portFile.c_str(), "--log", log.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    const bool up = testsupport::PollUntil([&] { return testsupport::HostFileSize(portFile) > 0; }, 20000);
    EXPECT_TRUE(up) << "the repository did not start";
    port_ = testsupport::ReadHostFile(portFile);
  }
  ~RepositoryServer() {
    if (child_ && child_->pid() > 0) kill(child_->pid(), SIGKILL);
  }

  const std::string& port() const { return port_; }
  std::string Path(const std::string& name) const { return work_.Host(name); }
  // The paths requested so far, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    const std::string text = testsupport::ReadHostFile(Path("requests.jsonl"));
    size_t at = 0;
    while ((at = text.find("{\"path\": \"", at)) != std::string::npos) {
      at += 10;
      const size_t end = text.find('"', at);
      out.push_back(text.substr(at, end - at));
    }
    return out;
  }

 private:
  testsupport::TempDir work_;
  std::unique_ptr<testsupport::ChildProcess> child_;
  std::string port_;
};

// A device root with a repository beside it: the repository's folder, its server, the settings
// that lead the program's stand-ins to it, and helpers to lay out packages.
class RepositoryTest : public StatesTest {
 protected:
  RepositoryTest()
      : repoDir_("repo-files"),
        server_(repoDir_.path()),
        port_("WENLO_PORT", server_.port()),
        bundle_("NIMBREL_CA_BUNDLE", server_.Path("ca.pem")),
        host_("UPDATE_REPOSITORY_HOST", "localhost") {}

  // Writes a package file and its manifest below the component folder `dir` (relative to the
  // repository); `sha` overrides the digest written.
  void Publish(const std::string& dir, const std::string& manifest, const std::string& file, const std::string& bytes,
               const std::string& version, const std::string& sha = std::string()) {
    PutHost(repoDir_.Host(dir + "/" + file), bytes);
    const std::string digest = sha.empty() ? Sha256Of(repoDir_.Host(dir + "/" + file)) : sha;
    PutHost(repoDir_.Host(dir + "/" + manifest), "file=" + file + "\nsize=" + std::to_string(bytes.size()) +
                                                     "\nsha256=" + digest + "\nversion=" + version + "\n");
  }
  void PublishText(const std::string& rel, const std::string& text) { PutHost(repoDir_.Host(rel), text); }
  void Unpublish(const std::string& rel) { std::filesystem::remove_all(repoDir_.Host(rel)); }
  // The site's configuration file of the repository library.
  void Configure(const std::string& text) { Put("Wenlo/UpdateRepo.ini", text); }
  void InstallCa() { Put("ca.pem", testsupport::ReadHostFile(server_.Path("ca.pem"))); }

  testsupport::TempDir repoDir_;
  RepositoryServer server_;
  ScopedSetting port_;
  ScopedSetting bundle_;
  ScopedEnv host_;
};

}  // namespace statestest
