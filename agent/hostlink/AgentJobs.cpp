// The host's jobs: dispatch of received frames by message code, the "0600" jobs by the banking
// application's mode, the job reply, the remote-command file and mailbox, the notice check with
// its refusal, the two ready messages and the first step of the journal pull.
//
// Everything here runs on the socket thread of the link that received the frame, except the
// ready messages, which the main loop sends from the UI thread. Job data comes from the host:
// every block is located against the frame's real length before it is read.
#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "AgentLogger.h"
#include "AgentState.h"
#include "Crypto.h"
#include "ZipArchive.h"
#include "hostlink/AgentProc.h"
#include "win/file.h"
#include "win/text.h"

namespace {

constexpr int kNoticeKeep = 30;         // characters of a notice kept for the ready message
constexpr int kRefusalMax = 127;        // characters of a notice refusal body
constexpr int kCommandDataMax = 255;    // characters of "Data=" in the command file
constexpr int kJobDataTextMax = 127;    // characters of a journal-pull request read
constexpr int kErrorTotalSize = 1025;
constexpr UINT kRetryLaterMs = 5000;    // "9999": link 1 reconnects after this
constexpr DWORD kZipRetryMs = 100;
constexpr DWORD kBeforeEncryptMs = 1000;
const wchar_t kCommandFileName[] = L"RMSCMD_DATA.QRV";

// Jobs whose notice is refused while the banking application has not taken the last mailbox
// code: each of them ends in a mailbox code of its own.
bool UsesMailbox(int job) {
  switch (job) {
    case 2140: case 2310: case 2320: case 2330: case 2340: case 2350: case 2360: case 9010: case 9030:
      return true;
    default:
      return false;
  }
}

bool AllDigits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool HasControlChars(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  s.clear();
}

// Text of at most `max` bytes, ending at the first zero byte.
std::string BoundedText(const char* p, int len, int max) {
  if (!p || len <= 0) return std::string();
  const size_t limit = size_t(len < max ? len : max);
  return std::string(p, strnlen(p, limit));
}

}  // namespace

// ---- frames ---------------------------------------------------------------------------------

bool CAgentProc::ParseJobFrame(JobFrame& job) const {
  const int length = ReceivedFrameLength();
  const int bodyLength = length - kAgtHeaderLen;
  const char* body = reinterpret_cast<const char*>(m_pRcvBuff) + kAgtBodyOffset;
  int idLength = -1;
  if (bodyLength >= 3 && AllDigits(std::string(body, 3))) idLength = FieldToInt(body, 3);
  if (idLength < 0 || 3 + idLength + int(sizeof(JobControlBlock)) > bodyLength) {
    AGENT_LOG(L"EROR", L"CAgentProc::AnalysisData", L"(%d)[AnalysisData] malformed job frame (%d)(%d)[%.60S]",
              m_nAgentID, length, idLength, m_pRcvBuff ? reinterpret_cast<const char*>(m_pRcvBuff) : "");
    return false;
  }
  job.frameLength = length;
  job.id.text = body + 3;
  job.id.length = idLength;
  job.control = reinterpret_cast<const JobControlBlock*>(body + 3 + idLength);
  job.data = body + 3 + idLength + sizeof(JobControlBlock);
  job.dataLength = bodyLength - 3 - idLength - int(sizeof(JobControlBlock));
  return true;
}

// ---- dispatch -------------------------------------------------------------------------------

int CAgentProc::AnalysisJobFrame() {
  static const wchar_t kWhere[] = L"CAgentProc::AnalysisData";
  const char* frame = reinterpret_cast<const char*>(m_pRcvBuff);
  const int length = ReceivedFrameLength();
  // Read as a number: a field that is no number counts as 0, a negative one is refused.
  const int tran = frame && length >= hdr::kTran + hdr::kTranLen
                       ? FieldToInt(frame + kAgtPrefixLen + hdr::kTran, hdr::kTranLen)
                       : -1;
  if (tran < 0 || tran > 9999) {
    AGENT_LOG(L"EROR", kWhere, L"[AnalysisData()] szTxCode mismatch [%.60S]...", frame ? frame : "");
    return 0;
  }
  const std::string code(frame + kAgtPrefixLen + hdr::kCode, hdr::kCodeLen);
  const char* tranText = frame + kAgtPrefixLen + hdr::kTran;

  if (code == "0400" || code == "0700") return kFrameNotMine;
  if (code == "0500") {
    if (tran != 4011) {
      AGENT_LOG(L"EROR", kWhere, L"(%d)[AnalysisData] undefined 0500 job protocol (%.4S)[%.60S]", m_nAgentID,
                tranText, frame);
      return 1;
    }
    if (length <= hdr::kResult || frame[kAgtPrefixLen + hdr::kResult] != '1') return 1;
    const std::string notice = BoundedText(frame + kAgtBodyOffset, length - kAgtHeaderLen, length);
    if (CheckPreviousCommandRunning(notice.c_str()) != 1) {
      m_JrnlBodyData.Clear();
      m_JrnlBodyData.SetChars(notice.data(), notice.size() < size_t(kNoticeKeep) ? notice.size() : kNoticeKeep);
      StartRmtCmdTimer();
    }
    return 1;
  }
  if (code == "0600") {
    RunJob(tran);
    return 1;
  }
  if (code == "9999") {
    AGENT_LOG(L"INFO", kWhere,
              L"(%d)[AnalysisData] undefined 9999 job protocol (%.4S)[%.60S] try IDT_JOURNALPROC set timer (%d)(%d)",
              m_nAgentID, tranText, frame, int(IDT_JOURNALPROC), int(kRetryLaterMs));
    ArmLinkTimer(IDT_JOURNALPROC, kRetryLaterMs);
    return 1;
  }
  AGENT_LOG(L"EROR", kWhere, L"(%d)[AnalysisData] undefined job protocol (%.8S)[%.60S]", m_nAgentID,
            frame + kAgtPrefixLen, frame);
  return 1;
}

int CAgentProc::RunJob(int job) {
  // A journal pull of header only: the host has nothing to ask; let the link go.
  if (job == 8030 && ReceivedFrameLength() == kAgtHeaderLen) {
    ArmCloseWatchdog();
    return 1;
  }
  JobFrame frame;
  if (!ParseJobFrame(frame)) {
    // No id block to echo, so no answer: the link closes and the host retries.
    ArmCloseWatchdog();
    return 0;
  }
  const std::wstring mode = m_ATMInfo.Get_OperationMode(0);
  const bool inTransaction = mode == L"INT";
  // Setup jobs run only in service ("INS") or out of service ("OUT").
  auto setupRefusal = [&]() -> char {
    if (mode == L"INS" || mode == L"OUT") return 0;
    if (inTransaction) return kJobInTransaction;
    return mode == L"SUP" ? kJobInSupervisor : kJobWrongMode;
  };
  switch (job) {
    case 1030:
      return inTransaction ? FailJob(kJobInTransaction) : SendATMInfo();
    case 1110:
      return SendErrorTotal();
    case 2140:
      // The reboot is only promised when the banking application can see it.
      return SendJobReply(nullptr, 0, m_ATMInfo.Set_RemoteCmd(2) ? kJobDone : kJobFailed);
    case 2310:
    case 2350:
    case 2360:
    case 9030:
      return RunCommandFileJob(job);
    case 2320:
    case 2330:
    case 2340: {
      const int code = job == 2320 ? 7 : job == 2330 ? 8 : 9;
      return SendJobReply(nullptr, 0, m_ATMInfo.Set_RemoteCmd(code) ? kJobDone : kJobFailed);
    }
    case 8010:
      return inTransaction ? FailJob(kJobInTransaction) : FileUploadJob();
    case 8020:
      return inTransaction ? FailJob(kJobInTransaction) : ScreenshotJob();
    case 8030:
      return inTransaction ? FailJob(kJobInTransaction) : EJPullJob();
    case 8210: {
      const char refusal = setupRefusal();
      return refusal ? FailJob(refusal) : ReadSetupJob();
    }
    case 9010:
      return FileDownloadJob();
    case 9210: {
      const char refusal = setupRefusal();
      return refusal ? FailJob(refusal) : FileDownloadJob();
    }
    default: {
      const char* f = reinterpret_cast<const char*>(m_pRcvBuff);
      AGENT_LOG(L"EROR", L"CAgentProc::AnalysisData",
                L"(%d)[AnalysisData] undefined 0600 job protocol -> Socket will be closed (%.4S)[%.60S]", m_nAgentID,
                f + kAgtPrefixLen + hdr::kTran, f);
      return FailJob(kJobUndefined);
    }
  }
}

int CAgentProc::FailJob(char result) {
  SendJobReply(nullptr, 0, result);
  return 0;
}

int CAgentProc::AnswerNotAvailable(const wchar_t* what) {
  AGENT_LOG(L"EROR", L"CAgentProc::AnalysisData", L"(%d)[AnalysisData] %s is not available -> Socket will be closed",
            m_nAgentID, what);
  return FailJob(kJobUndefined);
}

// ---- the job reply --------------------------------------------------------------------------

int CAgentProc::SendJobReply(const void* data, int length, char result, char segment, char flag, BOOL watchdog) {
  static const wchar_t kWhere[] = L"CAgentProc::SendJobReply";
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  // A reply that cannot be built still ends the job: the watchdog lets the open link go.
  const auto giveUp = [&]() {
    if (watchdog && IsConnected()) ArmCloseWatchdog();
    return 0;
  };
  JobFrame job;
  if (!ParseJobFrame(job) || length < 0) return giveUp();
  const int head = kAgtBodyOffset + 3 + job.id.length;  // prefix, header, L and the id block
  const int controlSize = int(sizeof(JobControlBlock));
  const long total = long(head) + controlSize + length;
  const long frameLength = total - kAgtPrefixLen;  // L + 77 + n
  if (!m_pSendBuff || frameLength > 99999 || total >= long(m_nSendBuffSize)) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)[SendJobReply] reply of %d bytes does not fit (%d)", m_nAgentID, int(total),
              m_nSendBuffSize);
    return giveUp();
  }
  BYTE* out = m_pSendBuff;
  memset(out, 0, size_t(m_nSendBuffSize));
  memcpy(out, m_pRcvBuff, size_t(head));
  memcpy(out + head, job.control, size_t(controlSize));
  char digits[8];
  if (length > 0) {
    ZeroPadInt(length, 5, digits, sizeof digits);
    memcpy(out + head + offsetof(JobControlBlock, dataLength), digits, 5);
    if (data) memcpy(out + head + controlSize, data, size_t(length));
  }
  if (segment) out[head + offsetof(JobControlBlock, segment)] = BYTE(segment);
  if (flag) out[head + offsetof(JobControlBlock, flag)] = BYTE(flag);
  ZeroPadInt(int(frameLength), kAgtPrefixLen, digits, sizeof digits);
  memcpy(out, digits, kAgtPrefixLen);
  out[kAgtPrefixLen + hdr::kTran + hdr::kTranLen - 1] = '1';
  out[kAgtPrefixLen + hdr::kResult] = BYTE(result);
  out[total] = 0;
  const int rc = Send_CORE(1);
  if (rc == 1 && watchdog) ArmCloseWatchdog();
  return rc == 1 ? 1 : 0;
}

// ---- information jobs -----------------------------------------------------------------------

int CAgentProc::SendATMInfo() {
  // Fields 1 to 23 of the login's ATM information, each behind its '|', and one more '|'.
  const std::wstring all = MakeBodyATMInfo();
  size_t cut = 0;
  int separators = 0;
  while (cut < all.size() && separators < 24) {
    if (all[cut] == L'|') ++separators;
    ++cut;
  }
  std::wstring text = all.substr(0, cut);
  if (separators < 24) text += L'|';
  const std::string data = plat::WideToAnsi(text);
  return SendJobReply(data.data(), int(data.size()), kJobDone);
}

int CAgentProc::SendErrorTotal() {
  char text[kErrorTotalSize] = {0};
  const int length = m_ATMInfo.Get_ErrorTotal(text, kErrorTotalSize);
  return SendJobReply(text, length, kJobDone);
}

// ---- remote commands ------------------------------------------------------------------------

int CAgentProc::RunCommandFileJob(int job) {
  const int rc = WriteAPIFFile(job);
  if (rc == ERROR_FILE_EXISTS) return FailJob(kJobCommandPending);
  if (rc != 0) return FailJob(kJobFileError);
  const int code = job == 2310 ? 6 : job == 2350 ? 10 : job == 2360 ? 12 : 11;
  if (m_ATMInfo.Set_RemoteCmd(code)) return SendJobReply(nullptr, 0, kJobDone);
  // Without its mailbox code the file would never be taken, and would block the next command.
  DeleteFileVG((std::wstring(m_szDeviceFileDir) + kCommandFileName).c_str());
  return FailJob(kJobFailed);
}

int CAgentProc::WriteAPIFFile(int job) {
  static const wchar_t kWhere[] = L"CAgentProc::WriteAPIFFile";
  const char* name;
  switch (job) {
    case 2310: name = "AddCash"; break;
    case 2350: name = "ChangeDateTime"; break;
    case 2360: name = "ChangePassword"; break;
    case 9030: name = "SWUpdateRepo"; break;
    default: return ERROR_INVALID_PARAMETER;
  }
  JobFrame frame;
  if (!ParseJobFrame(frame)) return ERROR_INVALID_DATA;
  std::string data = BoundedText(frame.data, frame.dataLength, frame.dataLength);
  if (job == 2360) {
    int cipherLength = 0;
    unsigned char* cipher = base64_decode_bin(data.c_str(), &cipherLength);
    if (!cipher) {
      AGENT_LOG(L"EROR", kWhere, L"enc_data BASE64 decoding failed");
      return ERROR_INVALID_DATA;
    }
    std::string phrase = KeyPassPhrase();
    int plainLength = 0;
    unsigned char* plain = decrypt_with_private_key(cipher, cipherLength, phrase.c_str(), &plainLength);
    Wipe(phrase);
    free(cipher);
    if (!plain) {
      AGENT_LOG(L"EROR", kWhere, L"decrypt failed");
      return ERROR_INVALID_DATA;
    }
    AGENT_LOG(L"INFO", kWhere, L"(%d)decrypted OK (%d)", m_nAgentID, plainLength);
    data.assign(reinterpret_cast<const char*>(plain), size_t(plainLength));
    OPENSSL_cleanse(plain, size_t(plainLength));
    free(plain);
    // The password stays out of the log: only the separator count is shown.
    const int separators = CountCharInString(data.c_str(), '|');
    if (separators != 3 || data.find('\0') != std::string::npos) {
      AGENT_LOG(L"EROR", kWhere, L"failed to check integrity [%d]", separators);
      Wipe(data);
      return ERROR_INVALID_DATA;
    }
  }
  // A line break in the data would add lines to the file; a longer text would be cut.
  if (data.size() > size_t(kCommandDataMax) || HasControlChars(data)) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)[WriteAPIFFile] command data refused (%d)", m_nAgentID, int(data.size()));
    Wipe(data);
    return ERROR_INVALID_DATA;
  }
  std::string content = std::string("[RmsCmdData]\r\nCmd=") + name + "\r\nData=" + data + "\r\n";
  Wipe(data);

  const std::wstring path = std::wstring(m_szDeviceFileDir) + kCommandFileName;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    std::wstring text;
    GetErrorMessage(err, text);
    AGENT_LOG(L"EROR", kWhere, L"(%d)[WriteAPIFFile] file open ERROR [%s] (%d)[%s]", m_nAgentID, path.c_str(),
              int(err), text.c_str());
    Wipe(content);
    return int(err);
  }
  // Only the agent's user may read a command (it can carry a password); set before any byte, on the
  // file just made.
  const int fd = plat::FileDescriptor(file);
  if (fd >= 0) fchmod(fd, S_IRUSR | S_IWUSR);
  DWORD written = 0;
  const BOOL ok = WriteFile(file, content.data(), DWORD(content.size()), &written, nullptr);
  if (ok && written == content.size()) {
    AGENT_LOG(L"INFO", kWhere, L"(%d)[WriteAPIFFile] file written OK [%s](%u)", m_nAgentID, path.c_str(),
              unsigned(written));
    FlushFileBuffers(file);
    CloseHandle(file);
    Wipe(content);
    return 0;
  }
  DWORD err = GetLastError();
  if (err == 0) err = ERROR_WRITE_FAULT;
  std::wstring text;
  GetErrorMessage(err, text);
  AGENT_LOG(L"EROR", kWhere, L"(%d)[WriteAPIFFile] file write ERROR [%s] (%d)[%s]", m_nAgentID, path.c_str(),
            int(err), text.c_str());
  CloseHandle(file);
  DeleteFileW(path.c_str());
  Wipe(content);
  return int(err);
}

int CAgentProc::CheckPreviousCommandRunning(const char* notice) {
  const std::string body = notice ? notice : "";
  std::string txid;
  if (body.size() > 7 && body.compare(0, 4, "0600") == 0) txid = body.substr(4, 4);
  const int job = txid.empty() ? 0 : FieldToInt(txid.data(), int(txid.size()));
  const int mailbox = m_ATMInfo.Get_RemoteCmd();
  const bool loggedIn = m_bLoggedIn.load() == 1;
  if (g_bRmtCmdPending.load() != 1 && loggedIn && (mailbox == 0 || !UsesMailbox(job))) return 0;

  AGENT_LOG(L"EROR", L"CAgentProc::CheckPreviousCommandRunning",
            loggedIn ? L"(%d)[CheckPreviousCommandRunning] ****** failed for remote cmd ... previous command running "
                       L"****** [%s][%S] Running[%S] New[%S] APprocessing(%d) TXID[%S]"
                     : L"(%d)[CheckPreviousCommandRunning] ****** failed for remote cmd ... not login yet "
                       L"****** [%s][%S] Running[%S] New[%S] APprocessing(%d) TXID[%S]",
            m_nAgentID, m_szLocalIP, m_szTERMID.Get().c_str(), m_JrnlBodyData.Get().c_str(), body.c_str(), mailbox,
            txid.c_str());
  // The refusal always ends in "|9", so the notice gives way when the body would be too long.
  std::string refusal = body.substr(0, kRefusalMax - 2);
  if (refusal.empty() || refusal.back() != '|') refusal += '|';
  refusal += '9';
  SendFrame(MakeHeader(L"0500", L"4012", L'9', L'0'), plat::AnsiToWide(refusal), 2);
  return 1;
}

// ---- ready messages -------------------------------------------------------------------------

int CAgentProc::SendRMTReadyMsg() {
  const std::string notice = m_JrnlBodyData.Get();
  const std::string termId = m_szTERMID.Get();
  if (!m_szLocalIP[0] || termId.empty() || notice.size() < 16) {
    AGENT_LOG(L"EROR", L"CAgentProc::SendRMTReadyMsg", L"(%d)[SendRMTReadyMsg] error m_JrnlBodyData[%S]", m_nAgentID,
              notice.c_str());
    return 0;
  }
  const std::wstring code = plat::AnsiToWide(notice.substr(0, 4));
  const std::wstring tran = plat::AnsiToWide(notice.substr(4, 3)) + L'1';
  const std::wstring header =
      FormatHeader(code.c_str(), tran.c_str(), m_szLocalIP, termId.c_str(), L' ', L'1', 0, nullptr);
  m_nFilePhase = 1;  // before the send: the job may arrive before the call returns
  const int rc = SendFrame(header, plat::AnsiToWide(notice.substr(9)), 1);
  m_JrnlBodyData.Clear();
  return rc == 1 ? 1 : 0;
}

int CAgentProc::SendEJIMGReadyMsg() {
  const std::string termId = m_szTERMID.Get();
  if (!m_szLocalIP[0] || termId.empty()) {
    AGENT_LOG(L"EROR", L"CAgentProc::SendEJIMGReadyMsg", L"(%d)[SendEJIMGReadyMsg] error", m_nAgentID);
    return 0;
  }
  m_nFilePhase = 1;
  const std::wstring header = FormatHeader(L"0600", L"8031", m_szLocalIP, termId.c_str(), L' ', L'1', 0, nullptr);
  return SendFrame(header, std::wstring(), 1) == 1 ? 1 : 0;
}

// ---- file jobs ------------------------------------------------------------------------------

// The other file jobs and the block transfer are in AgentTransfers.cpp.
int CAgentProc::EJPullJob() {
  switch (m_nFilePhase.load()) {
    case 1: EJPULL_1_Info(); break;
    case 2: SendFile_2_File(); break;
    default: break;
  }
  return 1;
}

int CAgentProc::EJPULL_1_Info() {
  static const wchar_t kWhere[] = L"CAgentProc::EJPULL_1_Info";
  JobFrame frame;
  if (!ParseJobFrame(frame)) return FailJob(kJobUploadFileError);
  std::string text = BoundedText(frame.data, frame.dataLength, kJobDataTextMax);
  // Fields: two unused, last date-time, last journal index, key-variant character.
  std::string fields[5];
  int pos = 0;
  for (auto& f : fields) {
    const char* tok = GetNextToken(&text[0], "|", nullptr, &pos);
    if (!tok) break;
    f = tok;
  }
  const std::string& stamp = fields[2];
  if (stamp.size() != 14 || !AllDigits(stamp)) {
    AGENT_LOG(L"EROR", kWhere, L"[EJPULL_1_Info] LastDateTime failed [%S](%d)", stamp.c_str(), int(stamp.size()));
    return FailJob(kJobUploadFileError);
  }
  const std::string& indexText = fields[3];
  const char variant = fields[4].empty() ? '\0' : fields[4][0];
  if (indexText.size() > 10 || !AllDigits(indexText) || !variant) {
    AGENT_LOG(L"EROR", kWhere, L"[EJPULL_1_Info] request fields failed [%S][%d]", indexText.c_str(), int(variant));
    return FailJob(kJobUploadFileError);
  }
  struct tm when = {};
  when.tm_year = FieldToInt(stamp.data(), 4) - 1900;
  when.tm_mon = FieldToInt(stamp.data() + 4, 2) - 1;
  when.tm_mday = FieldToInt(stamp.data() + 6, 2);
  when.tm_hour = FieldToInt(stamp.data() + 8, 2);
  when.tm_min = FieldToInt(stamp.data() + 10, 2);
  when.tm_sec = FieldToInt(stamp.data() + 12, 2);
  when.tm_isdst = -1;
  const int64_t lastTime = TmToTime(&when);
  if (lastTime < 0) {
    AGENT_LOG(L"EROR", kWhere, L"[EJPULL_1_Info] LastDateTime failed [%S](%d)", stamp.c_str(), int(stamp.size()));
    return FailJob(kJobUploadFileError);
  }
  const int lastIndex = indexText.empty() ? 0 : FieldToInt(indexText.data(), int(indexText.size()));

  std::wstring outIndex, outDateTime, outFileName;
  CJnlMgr& journal = m_ATMInfo.JnlMgr();
  char r = journal.SearchByDate2(lastTime, lastIndex, outIndex, outDateTime, outFileName);
  if (r == 0) {
    outIndex.clear();
    outDateTime.clear();
    outFileName.clear();
    r = journal.SearchByDate2(lastTime, 0, outIndex, outDateTime, outFileName);
  }
  const std::wstring textPath = L"\\" + outFileName;
  if (r != '1') {
    AGENT_LOG(L"INFO", kWhere, L"(%d)[EJPULL_1_Info] return case1 [%s][%s][%c]", m_nAgentID, outIndex.c_str(),
              outDateTime.c_str(), r ? wchar_t(r) : L'0');
    if (!outFileName.empty()) DeleteFileVG(textPath.c_str());
    // Nothing selected even from the start is nothing new for the host.
    SendJobReply(nullptr, 0, r ? r : kJobNothingNew, 0, 0, FALSE);
    return 0;
  }

  const std::wstring zipPath = textPath + L".zip";
  m_strFilePath = zipPath;
  DeleteFileW(zipPath.c_str());
  auto dropBoth = [&]() {
    DeleteFileVG(textPath.c_str());
    DeleteFileW(zipPath.c_str());
  };
  ZipHandle* zip = zCreateZip(zipPath.c_str(), nullptr);
  if (!zip) {
    AGENT_LOG(L"EROR", kWhere, L"[EJPULL_1_Info] zCreateZip failed [%s]", zipPath.c_str());
    DeleteFileVG(textPath.c_str());
    return FailJob(kJobUploadFileError);
  }
  DWORD zr = ZR_OK;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    zr = zZipAdd(zip, outFileName.c_str(), textPath.c_str());
    if (zr == ZR_OK) break;
    if (attempt < 3) WaitWithMessagePump(kZipRetryMs);
  }
  if (zr != ZR_OK) {
    AGENT_LOG(L"EROR", kWhere, L"[EJPULL_1_Info] zZipAdd error again(%d)[0x%08X] -> failed", 3, unsigned(zr));
    zCloseZip(zip);
    dropBoth();
    return FailJob(kJobUploadFileError);
  }
  const DWORD closed = zCloseZip(zip);
  DeleteFileVG(textPath.c_str());
  const long long size = closed == ZR_OK ? (long long)GetFileSize(zipPath.c_str()) : 0;
  if (size <= 0) {
    AGENT_LOG(L"EROR", kWhere, L"[EJPULL_1_Info] ZIP file size error(%lld)[%s] -> failed", size, zipPath.c_str());
    dropBoth();
    return FailJob(kJobUploadFileError);
  }
  WaitWithMessagePump(kBeforeEncryptMs);
  if (!EncFileTDES(zipPath.c_str(), variant)) {
    dropBoth();
    return FailJob(kJobUploadFileError);
  }
  wchar_t crc[9] = {0};
  GetFileCRC32(zipPath.c_str(), crc, 9);
  StartUpload();
  const std::string info = plat::WideToAnsi(outFileName) + ".zip|" + plat::WideToAnsi(outDateTime) + "|" +
                           plat::WideToAnsi(outIndex) + "||" + plat::WideToAnsi(crc) + "|" + std::to_string(size) +
                           "|1";
  SendJobReply(info.data(), int(info.size()), kJobDone, 'S', ' ', FALSE);
  return 1;
}
