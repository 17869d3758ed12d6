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
// a package; whoever takes the mutex next removes what is left of it.
//
// The update program marks an install that has begun to change the application folder
// ("INSTALL.~run"). The mark names the package it belongs to: until that package is installed,
// the application folder is half made. A full package of the run's names may take its place (a
// master rewrites the application folder whole); a patch may not. The mark goes with its package:
// once installed, or replaced by a master (the mark then names the master), or gone.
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
  // The outcome of the last wait for it (WAIT_TIMEOUT when it was held by another), or
  // WAIT_FAILED when the mutex could not be opened.
  DWORD LastWait() const { return last_wait_; }

 private:
  void Close();

  HANDLE handle_ = nullptr;
  bool held_ = false;
  DWORD last_wait_ = WAIT_OBJECT_0;
};

// "MASTER", "PATCH", "MASTER7" or "PATCH7", with ".ZIP" or without, in any case of letters.
bool IsPackageName(const std::wstring& name);
// The eight package paths of the folder: each name as a zip and as a folder.
std::vector<std::wstring> PackagePaths(const std::wstring& folder);

inline std::wstring ClaimPath(const std::wstring& path) { return path + L".~del"; }
inline std::wstring NewPath(const std::wstring& path) { return path + L".~new"; }
// A package set aside while a repository staging, which may take its name, is judged.
inline std::wstring ParkPath(const std::wstring& path) { return path + L".~keep"; }
// The mark of an install begun and not done, in the folder of its package.
inline std::wstring InstallMarkPath(const std::wstring& folder) { return folder + L"\\INSTALL.~run"; }
// A name the hand-off itself uses in the folder (a package name with ".~new", ".~del" or ".~keep",
// the install mark and its ".~new"), in any case of letters: never the name of a file delivered
// there.
bool IsHandOffName(const std::wstring& name);
// Whether the folder holds a package (zip or folder) under one of the package names.
bool HoldsPackage(const std::wstring& folder);

// The four package paths the update program takes from the folder, in the order it searches them:
// MASTER7.ZIP, MASTER7, PATCH7.ZIP, PATCH7 on Windows CE 7, MASTER.ZIP ... PATCH otherwise.
std::vector<std::wstring> RunPackagePaths(const std::wstring& folder, bool ce7);
// Whether `path` is a full package the run takes (a zip or a folder of its master name).
bool IsRunMaster(const std::wstring& folder, const std::wstring& path, bool ce7);
// Whether `path` exists as what its name says: a file for ".ZIP", else a folder.
bool PackageExists(const std::wstring& path);

// Marks an install begun: the mark names `packages`, one path a line (the first that exists is
// the one it belongs to; more than one only while a package takes another's place). Written under
// a name of its own, flushed, then renamed over the mark with the folder written through, so a
// power loss leaves the old mark or the new one whole. False when it cannot be written.
bool MarkInstall(const std::wstring& folder, const std::vector<std::wstring>& packages);
void UnmarkInstall(const std::wstring& folder);
// The package an install cut short belongs to: the first path of the mark that is one of the
// run's packages and exists as such (a mark without a path, as an earlier program wrote it: the
// first package the run finds). Empty when no mark stands for a package the run takes.
std::wstring MarkedPackage(const std::wstring& folder, bool ce7);
inline bool InstallCutShort(const std::wstring& folder, bool ce7) { return !MarkedPackage(folder, ce7).empty(); }

// Test seam: called after each step of a removal (L"claimed", L"deleted"), before a placement's
// new package takes its name (L"placing") and after it has (L"placed", the agent's store), and
// before a package is set aside once the mark names its new name (L"parking"), with the package's
// path. A test may change the folder there, or end the caller by throwing, standing in for a power
// loss at that step.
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
// packages that a placement cut short had claimed get their names back, and so does a package set
// aside for a repository staging that was not judged (what the staging left goes). A mark
// rewrite cut short leaves the old mark; a mark that stands for no package the run takes (its
// package installed and removed, replaced, or never one of the run's names) goes.
void RemoveLeftovers(const std::wstring& folder, bool ce7);

// A package the repository staging may overwrite set aside (the mark naming it under both names
// first), and given its name back (what stands there removed, the mark naming it alone).
bool ParkPackage(const std::wstring& folder, const std::wstring& path);
bool UnparkPackage(const std::wstring& folder, const std::wstring& path);

}  // namespace updpkg
