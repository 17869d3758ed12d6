// Stand-in for the maker's update-repository library "Wenlo": the source description of a
// repository, its configuration, and the service that lists a component's packages, fetches a
// package's manifest and stages the package it names.
//
// The repository is reached over HTTPS (TLS 1.2 or later; the server's certificate is checked
// against the CA file "\ca.pem", setting WENLO_CA_FILE, and must name the host). A source's URL
// is https://<host>[:<port>]/<path part>/.../<component>/<file>, with these files:
//   latest.manifest   the manifest of the component's latest package
//   packages.txt      the component's packages, one a line: "<version>|<manifest file>|<text>"
//                     (blank lines and lines starting with '#' are skipped)
//   <x>.manifest      a package's manifest, lines "key=value": file (the package file's name,
//                     e.g. MASTER.ZIP), size (bytes), sha256 (64 hex digits), version
// Staging downloads the manifest's file into the staging folder (setting WENLO_STAGING_DIR, a
// Windows path; default the downloaded-update folder, plat::UpdateDownloadFolder, as the agent
// and the update program read it), under a work name first, and keeps
// it under the manifest's name only when its size and SHA-256 are those of the manifest.
//
// Configuration: "\Wenlo\UpdateRepo.ini", section [Source], keys Host, Port, Path ("a/b/c") and
// LibraryDefault (1: the library's own configuration is in use). Calls report failures on the
// debug output ("[Wenlo] ...") and return one of the results below.
#pragma once


#include <cstdint>
#include <string>
#include <vector>

#define WENLO_API __attribute__((visibility("default")))

// Results. 0 is success; the others are failures except WENLO_LIBRARY_CONFIG from
// GetConfiguration, which fills the record from the library's own configuration.
#define WENLO_OK 0
#define WENLO_NO_CONFIG 2             // no configuration file
#define WENLO_LIBRARY_CONFIG 5        // the configuration says the library's own source is used
#define WENLO_BAD_CONFIG 13           // a configuration without a host, or an unusable record
#define WENLO_BAD_DATA 1000           // a list or manifest that cannot be read
#define WENLO_NOT_FOUND 1001          // the server answered 404, or no such package
#define WENLO_HTTP_ERROR 1002         // another HTTP status, or a malformed answer
#define WENLO_NAME_NOT_RESOLVED 12007
#define WENLO_CANNOT_CONNECT 12029
#define WENLO_TIMEOUT 12002
#define WENLO_SECURE_FAILURE 12175    // no CA file, or the server's certificate was refused
#define WENLO_STAGING_FAILED 1003     // the file could not be written where it belongs
#define WENLO_VERIFY_FAILED 1004      // the downloaded file is not the one the manifest names

// Where the repository is.
struct WENLO_API UpdateSourceInfo {
  std::wstring strHost;
  std::vector<std::wstring> arrPath;  // the path parts, in order
  int nPort = 0;                      // 0: setting WENLO_PORT, default 443
  int nTimeoutSec = 0;                // 0: setting WENLO_TIMEOUT_SEC, default 30
};

// One entry of a component's package list.
struct WENLO_API Package {
  std::wstring strComponent;
  std::wstring strVersion;
  std::wstring strManifest;     // the manifest's file name beside the list
  std::wstring strDescription;
};

// A package's manifest (opaque to callers: handed from the download to the staging).
struct WENLO_API Manifest {
  std::wstring strComponent;
  std::wstring strVersion;
  std::wstring strFile;
  std::wstring strSha256;
  int64_t nSize = -1;
  std::wstring strBaseUrl;  // where the file lies: https://host:port/<path>/<component>/
};

struct WENLO_API PreStagingResult {
  std::wstring strFolder;  // the folder that holds the staged package
};

class WENLO_API CUpdateRepoConfigurationManager {
 public:
  CUpdateRepoConfigurationManager();
  ~CUpdateRepoConfigurationManager();
  // Makes the folder "\Wenlo" and writes "UpdateRepo.ini.default", a commented template of the
  // configuration (never the configuration itself).
  static void InstallDefaultConfigurationFiles();
  // WENLO_OK or WENLO_LIBRARY_CONFIG with the record filled; otherwise the record is untouched.
  int GetConfiguration(UpdateSourceInfo* info);
};

class WENLO_API CUpdateRepoService {
 public:
  // Keeps a copy of the source description.
  explicit CUpdateRepoService(UpdateSourceInfo* info);
  ~CUpdateRepoService();
  int GetLatestPackageManifest(const std::wstring& component, Manifest& manifest);
  // The list in file order.
  int GetComponentContents(const std::wstring& component, std::vector<Package>& packages);
  int GetPackageManifest(const Package& package, Manifest& manifest);
  int StageAndValidateSoftwareUpgrade(const Manifest& manifest, PreStagingResult& result);

 private:
  UpdateSourceInfo m_source;
};
