// The file operations of an update: counting, deleting and copying folder trees (with a progress
// line on the screen), existence tests, and whole-folder copy and delete.
//
// Paths in the walks are held to 254 characters; an entry whose path would be longer is not
// handled (logged): a count or a copy then fails, a delete goes on as for an undeletable file.
// The walks never report "." or "..". A folder in which the search finds nothing is an empty
// walk, not a failure; a folder that does not exist fails.
#pragma once

#include <windows.h>

#include <string>

#include "NetworkHelper.h"

class CFileMgr : public NetworkHelper {
 public:
  using NetworkHelper::NetworkHelper;

  // A search for the path finds a file or folder.
  static BOOL IsFileExist(const std::wstring& path);
  // The path exists and is a folder.
  static BOOL IsDirectory(const std::wstring& path);

  // Adds the entries matching the mask, and everything inside matching folders, to *count.
  BOOL CountFileInDirectory(const std::wstring& folder, const std::wstring& mask, int* count);
  // progress 1 shows "[ Deleting... ]" lines; done counts entries handled against total (<= 0:
  // unknown).
  BOOL DeleteFileInDirectory(const std::wstring& folder, const std::wstring& mask, int progress, int* done,
                             int total);
  // Deletes the files matching the mask in the folder and in every sub-folder below it, whatever
  // the sub-folders are called; folders stay. progress 1 shows "[ Deleting... ]" lines.
  BOOL DeleteMatchingFilesInTree(const std::wstring& folder, const std::wstring& mask, int progress);
  BOOL CopyFileInDirectory(const std::wstring& source, const std::wstring& mask, const std::wstring& target,
                           int progress, int* done, int total);
  // The shell's silent copy and delete of whole trees; the source of a copy may end in a mask
  // ("\*.*"). A path of more than 259 characters fails without touching anything.
  static BOOL CopyDirectory(const std::wstring& source, const std::wstring& target);
  static BOOL DeleteDirectory(const std::wstring& folder);
  // The fixed pauses of the walks, in milliseconds: settings UPDATE_COUNT_PAUSE_MS (default 5) and
  // UPDATE_FILE_PAUSE_MS (default 10), read at each call.
  static DWORD CountPauseMs();
  static DWORD FilePauseMs();

 private:
  // The file step of the delete walks: progress line, read-only cleared, delete (a failure is
  // only logged).
  void DeleteOneFile(const std::wstring& path, const WIN32_FIND_DATAW& fd, int progress, int* done, int total);
};
