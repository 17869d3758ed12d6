// Reads the small text files of a package line by line.
#pragma once

#include <cstdio>
#include <string>

class CTextFileReader {
 public:
  CTextFileReader();
  ~CTextFileReader();
  CTextFileReader(const CTextFileReader&) = delete;
  CTextFileReader& operator=(const CTextFileReader&) = delete;

  // Closes any open file, then opens the path for reading as text.
  bool Open(const std::wstring& path);
  // The next line (at most 2047 bytes), CR and LF turned into blanks; false at the end.
  bool ReadLine(std::wstring& line);
  void Close();

 private:
  FILE* m_pFile;
  char m_szLine[2049];
};
