// The hand-off of update packages between the agent, which stores the packages the host delivers
// in the downloaded-update folder, and the update program, which installs them from there (the
// same folder is its local staging folder).
//
// The named mutex kPackageMutex guards the package names of that folder. The update program holds
// it from the moment it looks for its package until its run ends, so that nothing it reads
// changes under it and it removes only the package it installed; the agent takes it without
// waiting to replace the packages there, and refuses a delivery while the update program holds
// it. A package leaves by first taking another name ("<name>.~del") and arrives under one
// ("<name>.~new"), so that a removal or a placement cut short never leaves anything that counts as
// a package; whoever takes the mutex next removes what is left of it. The update program marks an
// install that has begun to change the application folder ("INSTALL.~run"): until that install
// is done, its package is the next thing installed and the agent stores nothing in its place.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace updpkg {

extern const wchar_t kPackageMutex[];

// The mutex, held by this thread between Acquire and Release (or destruction).
class CPackageLock {
 public:
  CPackageLock() = default;
  ~CPackageLock();
  CPackageLock(const CPackageLock&) = delete;
  CPackageLock& operator=(const CPackageLock&) = delete;

  // True once held: an owner that ended without releasing it hands it over too. Holding it
  // already is fine.
  bool Acquire(DWORD timeoutMs);
  void Release();

 private:
  void Close();

  HANDLE handle_ = nullptr;
  bool held_ = false;
};

// "MASTER", "PATCH", "MASTER7" or "PATCH7", with ".ZIP" or without, in any case of letters.
bool IsPackageName(const std::wstring& name);
// The eight package paths of the folder: each name as a zip and as a folder.
std::vector<std::wstring> PackagePaths(const std::wstring& folder);

inline std::wstring ClaimPath(const std::wstring& path) { return path + L".~del"; }
inline std::wstring NewPath(const std::wstring& path) { return path + L".~new"; }
// The mark of an install begun and not done, in the folder of its package.
inline std::wstring InstallMarkPath(const std::wstring& folder) { return folder + L"\\INSTALL.~run"; }
// A name the hand-off itself uses in the folder (a package name with ".~new" or ".~del", the
// install mark), in any case of letters: never the name of a file delivered there.
bool IsHandOffName(const std::wstring& name);
// Whether the folder holds a package (zip or folder) under one of the package names.
bool HoldsPackage(const std::wstring& folder);

// Marks an install begun (the mark written through before the caller goes on); false when it
// cannot be written. Unmarked once the install is done.
bool MarkInstall(const std::wstring& folder);
void UnmarkInstall(const std::wstring& folder);
// Whether an install begun in the folder is not done and its package is still there.
bool InstallCutShort(const std::wstring& folder);

// Test seam: called after each step of a removal (L"claimed", L"deleted") and before a
// placement's new package takes its name (L"placing"), with the package's path. A test may change
// the folder there, or end the caller by throwing, standing in for a power loss at that step.
using StepHook = std::function<void(const wchar_t* step, const std::wstring& path)>;
void SetStepHook(StepHook hook);
void Step(const wchar_t* step, const std::wstring& path);

// Deletes a file or a folder with everything in it; true when nothing is left at the path.
bool DeleteTree(const std::wstring& path);
// Renames the package at `path` (a zip or a folder) to its claim name, in one step; false, with
// the package unchanged, when that fails.
bool ClaimPackage(const std::wstring& path);
// Gives a claimed package its name back.
bool UnclaimPackage(const std::wstring& path);
// Claims the package and deletes it: true when nothing is left under its name.
bool RemovePackage(const std::wstring& path);
// Claims every package of `paths` that exists, and only then deletes the claims, in the order
// given: a removal cut short leaves claims only. False when one could not be claimed (it stays).
bool RemovePackages(const std::vector<std::wstring>& paths);
// Removes what removals and placements cut short left in the folder: claims, new packages not
// yet in place, and the folder unpacked from a zip whose removal was cut short. The earlier
// packages that a placement cut short had claimed get their names back. An install mark without
// a package is what an install done left when its removal was cut short: it goes too.
void RemoveLeftovers(const std::wstring& folder);

}  // namespace updpkg
