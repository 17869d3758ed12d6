// The device root: every Windows path of the system maps below one host folder.
#pragma once

#include <string>

#include "win/types.h"

namespace plat {

// Absolute host path of the device root (setting DEVICE_ROOT, default "./devroot"), without a
// trailing slash. Created when missing.
std::string DeviceRoot();
// Replaces the device root for this process (tests); an empty path returns to the setting.
void SetDeviceRoot(const std::string& hostDir);

// Maps a Windows path to its host path. Both separators are accepted; a drive letter is dropped;
// "." and ".." are resolved lexically and may not climb above the root; each component that
// exists is matched case-insensitively (every letter, see plat::EqualIgnoringCase), the rest
// keep their spelling. A path that would leave the root (also through a symbolic link) fails with
// ERROR_ACCESS_DENIED, as does one into the platform's own state (".platform" at the root, in any
// case); an empty or malformed one with ERROR_INVALID_NAME. A dangling link is
// mapped as it stands: creating through it is refused where the file is made.
bool MapPath(const std::wstring& winPath, std::string& hostPath);
// The same; `found` tells whether every component was there when it was looked up. `creating`: the
// caller is about to make the last component, so it is most likely missing; the result is the same,
// only the lookup is ordered for a miss. `folderFd`, when given: the folder of the last component,
// open for reading, where the lookup opened it (checked free of links), else -1; the caller
// closes it.
bool MapPath(const std::wstring& winPath, std::string& hostPath, bool& found, bool creating = false,
             int* folderFd = nullptr);
bool MapPathA(const std::string& winPathAnsi, std::string& hostPath);

// Open, by descriptor, the folder holding the entry a mapped host path names (`name`: the entry),
// or the folder it names. No link is followed on the way, so a folder replaced by a link after the
// mapping is never followed; where the path leads through links inside the root, it is resolved
// once, checked, and that resolution opened the same way. `followLast`: the entry itself is a link
// to follow; `name` is then the entry it leads to. -1 with the last error set.
int OpenMappedParent(const std::string& hostPath, std::string& name, bool followLast = false);
int OpenMappedDir(const std::string& hostPath);

// Whether the entry `name` of the open folder `folder` is the platform's own state: `folder` is the
// root itself, by identity however it was reached, and `name` is ".platform" in any case. Such an
// entry is refused (OpenMappedParent) and never listed.
bool IsPlatformState(int folder, const std::string& name);

// The Windows form ("\a\b") of a host path below the root; empty when it is outside.
std::wstring HostToWinPath(const std::string& hostPath);

// Host folder for the platform's own shared state ("<root>/.platform/<sub>"), created on demand.
std::string PlatformStateDir(const std::string& sub);

}  // namespace plat
