// Stand-in for the maker's network-control library "Nimbrel": the one call the update program
// makes, which installs the trusted CA certificates as "\ca.pem".
#pragma once

#include <windows.h>

#define NIMBREL_API __attribute__((visibility("default")))

class NIMBREL_API CNetWork {
 public:
  // Copies the CA bundle (setting NIMBREL_CA_BUNDLE, a host file; default the host's
  // /etc/ssl/certs/ca-certificates.crt) to "\ca.pem", replacing it. FALSE when the bundle cannot
  // be read or the file not written.
  static BOOL InstallCAFiles();
};
