#include "TextFileReader.h"

#include <cstring>

#include "win/file.h"
#include "win/text.h"

CTextFileReader::CTextFileReader() : m_pFile(nullptr) { std::memset(m_szLine, 0, sizeof m_szLine); }

CTextFileReader::~CTextFileReader() { Close(); }

bool CTextFileReader::Open(const std::wstring& path) {
  Close();
  m_pFile = _wfopen(path.c_str(), L"rt");
  return m_pFile != nullptr;
}

bool CTextFileReader::ReadLine(std::wstring& line) {
  std::memset(m_szLine, 0, sizeof m_szLine);
  if (!m_pFile || !fgets(m_szLine, 2048, m_pFile)) return false;
  size_t n = strnlen(m_szLine, 2048);
  // Text mode on the machine reads a CR LF line end as LF alone; the host's run-time does not.
  if (n >= 2 && m_szLine[n - 2] == '\r' && m_szLine[n - 1] == '\n') {
    m_szLine[n - 2] = '\n';
    m_szLine[--n] = '\0';
  }
  for (size_t i = 0; i < n; ++i) {
    if (m_szLine[i] == '\r' || m_szLine[i] == '\n') m_szLine[i] = ' ';
  }
  line = plat::AnsiToWide(std::string(m_szLine, n));
  return true;
}

void CTextFileReader::Close() {
  if (m_pFile) fclose(m_pFile);
  m_pFile = nullptr;
}
