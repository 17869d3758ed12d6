// One host link of the agent: connecting, the 55-byte message header, framing and sending
// requests, the reply time-out, closing and the reset that re-arms the link's timers.
//
// Three objects live for the whole run, one per link kind:
//   1 "JNLAgent"    login, public key, versions, service mode, device status, notices
//   2 "RMTCMDAgent" remote commands and file jobs
//   3 "EJAgent"     journal pull
// The connect runs on the UI thread; frames are read and dispatched (AnalysisData) on the link's
// socket thread. Senders build their frame in the send buffer under LinkLock(), so a UI-thread
// request and a socket-thread job reply never interleave.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ATMSoftwareInfoAPI.h"
#include "AgSocket.h"
#include "Util.h"

// Header layout (offsets from the first header byte; add kAgtPrefixLen in the buffers).
namespace hdr {
constexpr int kCode = 0, kCodeLen = 4;
constexpr int kTran = 4, kTranLen = 4;
constexpr int kIp = 8, kIpLen = 15;
constexpr int kId = 23, kIdLen = 20;
constexpr int kFixed = 43;
constexpr int kResult = 44;
constexpr int kScramble = 45;
constexpr int kVersion = 46, kVersionLen = 5;
constexpr int kTail = 51, kTailLen = 4;
}  // namespace hdr

constexpr int kReplyTimeoutSec = 30;  // a request unanswered this long closes links 1 and 2
constexpr DWORD kConnectWaitMs = 5000;

class CAgentProc : public CAgtSocket {
 public:
  // A link of kind 1, 2 or 3. The socket thread starts at the end unless `startThread` is false
  // (a derived class then starts it once it is complete).
  explicit CAgentProc(int kind, bool startThread = true);
  ~CAgentProc() override;

  void Close() override;
  int OnReceive() override;
  void OnClose() override;
  BOOL IsJnlReplyOverdue() override;
  BOOL IsRmtCmdReplyOverdue() override;

  // SEND_AS_UTC and DEVICE_FILE_DIR of "JNLAgent", and the application version.
  void ReadJnlAgentConfig();
  // SVR_IP and CON_PORT of the kind's section into m_szSVR_IP / m_szCON_PORT. 1 when both are
  // set and the port is within 1..65535; otherwise both are cleared and 0 returned.
  BOOL GetSVRIP();
  // TCP connect (at most kConnectWaitMs), keep-alive and TLS handshake. 1 connected, 0 not.
  int ConnectToServer(HWND hWnd, UINT uMsg, const wchar_t* host, const wchar_t* port);
  // Clears the link state (close watchdog and connected flag included) and re-arms the kind's
  // timers on the notify window.
  void ResetState();

  // The 55 header characters. A result or scramble character of 0 is a blank; a null or empty
  // version is five blanks.
  std::wstring MakeHeader(const wchar_t* code, const wchar_t* tran, wchar_t result, wchar_t scramble,
                          const wchar_t* version = nullptr);
  // Any header: each field left-aligned, blank-padded and cut to its width.
  static std::wstring FormatHeader(const wchar_t* code, const wchar_t* tran, const wchar_t* ip, const char* id,
                                   wchar_t fixed, wchar_t result, wchar_t scramble, const wchar_t* version);
  // Frames header + body (length prefix of the bytes after conversion to the ANSI code page)
  // into the send buffer and sends it with Send_CORE(wait). 0, nothing sent, when the frame does
  // not fit the send buffer.
  int SendFrame(const std::wstring& header, const std::wstring& body, int wait);
  // A request of links 1 and 2: blank result, scramble flag '1', waits for the reply.
  int SendRequest(const wchar_t* code, const wchar_t* tran, const std::wstring& body,
                  const wchar_t* version = nullptr);
  // Sends the frame already in the send buffer; wait 1 opens a reply wait.
  int Send_CORE(int wait);

  // Handles the frame in the receive buffer: ends the reply wait, then dispatches it by message
  // code. 1 handled, 0 the link should close.
  virtual int AnalysisData();

  // Arms the remote-command link (an accepted notice).
  int StartRmtCmdTimer();
  // Takes the journal-pull schedule "interval|window flag|start hhmmss|end hhmmss" that the
  // login reply carries and arms the journal-pull link.
  int SetEJPullSchedule(const char* schedule);

  // ---- Host jobs and remote commands (AgentJobs.cpp) ----------------------------------------
  //
  // A "0600" job body: three digits L, the host's id block of L bytes (echoed in every reply),
  // the 19-byte control block, then the job data up to the end of the frame.

  // The control block, byte for byte.
#pragma pack(push, 1)
  struct JobControlBlock {
    char segment;        // 'S' start, 'M' middle, 'E' end
    char option[2];      // job-specific two digits
    char reserved1[4];   // echoed
    char flag;           // blank in the data blocks of a download and in file replies
    char reserved2[2];   // echoed
    char blockSize[4];   // decimal
    char dataLength[5];  // decimal: data bytes behind the block
  };
#pragma pack(pop)
  static_assert(sizeof(JobControlBlock) == 19, "the control block is 19 bytes on the wire");

  // The host's identification of the job, as it sits in the receive buffer.
  struct JobIdBlock {
    const char* text;  // L bytes, not terminated
    int length;        // L, 0..999
  };

  // A received job frame, every part checked against the frame's real length.
  struct JobFrame {
    int frameLength;  // bytes behind the length prefix
    JobIdBlock id;
    const JobControlBlock* control;
    const char* data;  // job data; the receive buffer holds a zero byte behind the frame
    int dataLength;
  };

  // Result characters of job replies (header byte 44).
  static constexpr char kJobDone = '1';
  static constexpr char kJobFailed = '0';
  static constexpr char kJobInTransaction = 'e';
  static constexpr char kJobInSupervisor = 'c';
  static constexpr char kJobWrongMode = 'd';
  static constexpr char kJobUndefined = '8';
  static constexpr char kJobCommandPending = '9';
  static constexpr char kJobFileError = 'D';
  static constexpr char kJobUploadFileError = 'K';
  static constexpr char kJobNothingMatched = 'B';
  static constexpr char kJobCrcMismatch = 'Y';
  static constexpr char kJobSizeMismatch = 'O';
  static constexpr char kJobUnpackFailed = 'i';
  static constexpr char kJobNothingNew = 'X';

  // AnalysisData's share: checks the transaction code, then handles "0500" notices, "0600" jobs,
  // "9999" and unknown codes. kFrameNotMine for "0400" and "0700", which AnalysisData hands on;
  // otherwise AnalysisData's result.
  static constexpr int kFrameNotMine = -1;
  int AnalysisJobFrame();
  // Splits the job frame in the receive buffer; false (logged) when its blocks overrun the frame.
  bool ParseJobFrame(JobFrame& job) const;

  // A remote-command notice on link 1: 1 refused (the 4012 refusal went out plain), 0 may run.
  int CheckPreviousCommandRunning(const char* notice);
  // Answers the job in the receive buffer: its prefix, header and id block echoed, the control
  // block with the data length (when n > 0), segment kind and flag (when not 0) replaced, then
  // the data. Transaction ends in '1', header byte 44 is `result`. Arms the close watchdog when
  // asked, also when no reply could be built (a failed send closes the link by itself).
  // 1 sent; 0 not (no job frame, the reply does not fit, or the send failed).
  int SendJobReply(const void* data, int length, char result, char segment = 0, char flag = 0,
                   BOOL watchdog = TRUE);
  int SendATMInfo();     // job 1030
  int SendErrorTotal();  // job 1110
  // Writes "RMSCMD_DATA.QRV" for a command job: 0 written; ERROR_FILE_EXISTS (80) when a previous
  // command still lies there; ERROR_INVALID_DATA (13) for data that is malformed, too long or
  // holds control characters; ERROR_INVALID_PARAMETER (87) for a job without a command file;
  // otherwise the system error of creating or writing the file.
  int WriteAPIFFile(int job);
  // The ready messages that open a job conversation: link 2 after an accepted notice, link 3 on
  // the journal-pull schedule. 1 sent, 0 not.
  int SendRMTReadyMsg();
  int SendEJIMGReadyMsg();
  // File jobs, by the link's file phase: 1 makes or announces the file, 2 moves its blocks; other
  // phases are not answered. Each returns 1.
  int FileUploadJob();    // 8010
  int ScreenshotJob();    // 8020
  int EJPullJob();        // 8030
  int ReadSetupJob();     // 8210
  int FileDownloadJob();  // 9010, 9210
  // Journal pull, first step: export after the host's point, zip, encrypt, answer the file info.
  int EJPULL_1_Info();

  // ---- File transfers (AgentTransfers.cpp) ----------------------------------------------------
  //
  // Uploads: the first step makes the file in the root folder and answers 'S' with its name,
  // CRC-32 and size; then the host asks for blocks ('S' with resume data "key|offset|crc", 'M'
  // with the byte count it received) and the agent answers each with 'M', the last with 'E'
  // (the file is then deleted). Downloads: the first step takes the announced CRC-32, the host's
  // 'S' names the file (a bare name in the root folder) and its size and gets the resume offer,
  // 'M' and 'E' blocks are appended. Host-chosen names with a separator, drive or parent part are
  // refused with '0' before anything is written or deleted. 1: a reply went out that expects the
  // host's next frame; 0: the step ended the job (failures arm the close watchdog).
  int SendFile_1_Info();        // 8010: the files of a path rule in a zip
  int SendScreenshot_1_Info();  // 8020
  int ReadSetup_1_Info();       // 8210: "readsetup.json" in a zip
  int SendFile_2_File();        // the blocks of every upload
  // Adds the files of `folder` matching `pattern` to the zip (option 4: also every sub-folder),
  // never the archive being written; `count` grows by each file added. FALSE when a file could
  // not be added or a sub-folder failed.
  BOOL CollectDirectory(struct ZipHandle* zip, const std::wstring& folder, const std::wstring& pattern, int option,
                        int& count);
  // Resume data "key|offset|crc" (at most 1024 bytes): offset 0 for the key "noresume" or for
  // data that is too long; the CRC text is empty when none was given.
  void GetResumePointer(const char* data, int length, int64_t& offset, std::string& crc);
  // 1 when the CRC-32 of the first `offset` bytes of the upload file, as "%08X", is `crc`.
  int CheckReceivedCRC32(int64_t offset, const std::string& crc);
  int RecvFile_1_Info();
  int RecvFile_2_Info();
  // Job 9010's received file, checked against the announced size and CRC-32, moved into the
  // update folder, where a package replaces every earlier package, and announced in the mailbox
  // (code 3): '1' done, 'O' size mismatch, 'Y' CRC mismatch, '0' the code could not be stored
  // (nothing changed), 'D' the move failed, a file under a package folder's name, an earlier
  // package that cannot be removed, the update program at work, anything but a full package the
  // update program takes while an earlier package's install stands cut short, or a name the
  // package hand-off uses (the earlier packages stay).
  char ApplyIndiDownFile();
  // The downloaded-update folder: CKVConfig::GetUpdatePath, the folder the update program
  // searches ("\UPDATE\KV4810CE" when the OS version text begins "Windows CE 6", "\UPDATE7"
  // otherwise, unless set otherwise).
  std::wstring UpdateFolder();
  // The package in place of the earlier ones under the hand-off with the update program
  // (UpdatePackages.h); the result as ApplyIndiDownFile's.
  char PlaceUpdatePackage(const std::wstring& folder, const std::wstring& target);
  // Mailbox code 3; false (logged) when it cannot be stored.
  bool AnnounceUpdate(const std::wstring& target);

 private:
  int RunJob(int job);
  int RunCommandFileJob(int job);
  int AnswerNotAvailable(const wchar_t* what);
  // Answers `result` without data with the close watchdog armed; returns 0 (a failed step).
  int FailJob(char result);
  // The setup JSON of jobs 8210 and 9210, through SaveSetupInfoToFile and LoadSetupInfoFromFile.
  int WriteSetupJson(const std::wstring& path, std::wstring& snapshot);
  int LoadSetupJson(const std::wstring& path);
  // Job 9210's last step: unpack the received archive into the root folder and load it.
  int ApplySetupArchive();
  // A new upload file is made: no block has been asked for yet; phase 2.
  void StartUpload();
  // Answers an upload block of `count` bytes read from the upload file at the upload position
  // (segment 'E' when it reaches the end, 'M' otherwise). 1 sent.
  int SendUploadBlock(int64_t count);

 public:
  // ---- end of host jobs and remote commands -------------------------------------------------

  // ---- Setup information file (SetupInfo.cpp) ----------------------------------------------
  // "readsetup.json": the setup items by category, each with type, read_only, ui_type and value;
  // texts UTF-8 in the file, ANSI in NVRAM. Both run on m_ATMInfo, which must be open.

  // Writes the items of this machine's lineage (from m_strAppVersion) to the file at `path`,
  // replacing it, and appends the snapshot items' values, joined by '^', to `snapshot`. 1 when
  // the file was written, 0 when not.
  int SaveSetupInfoToFile(const wchar_t* path, std::wstring& snapshot);
  // Writes every item of the file at `path` into NVRAM, going on past failures. 1 when every item
  // was written (read-only ones count as written); 0 when one failed, or when the file is not a
  // JSON object (then nothing is written).
  int LoadSetupInfoFromFile(const wchar_t* path);

  // ---- Requests and device status ----------------------------------------------------------
  // Link 1's requests on the main loop's timers (login, public key, software versions, service
  // mode), the host's "0400" answers to them, and the device-status reports with their "0700"
  // acknowledgements. Bodies are built from the machine's data; every received field is read
  // within the frame.

  // Login request ("0400"/1020): the 129-character fixed part, then the ATM information.
  void SendLogInData();
  // Public key ("0400"/3030) with a new key pair. 1 sent; 0 when the key pair or the HMAC could
  // not be made (nothing sent).
  int SendPublicKey();
  // Software versions ("0400"/3020).
  void SendSWVersion();
  // Service mode ("0400"/2030). 1 when the mode changed and was sent; 0 when it equals the last.
  int SendSVCModeMain();
  std::wstring MakeBodyLogInInfo();
  // "|f1|f2|...|f30"; the information job sends fields 1 to 23 of it.
  std::wstring MakeBodyATMInfo();
  std::wstring MakeBodySWVersion();
  // Writes time, public key and HMAC after the header already in the send buffer, and the
  // frame length into the prefix. FALSE (logged) when a piece could not be made or does not fit.
  BOOL MakeBodyPublicKey();
  // The login reply's body: terminal id, journal-pull schedule and header id.
  void LoginProcess(const char* body, int length);
  // The "0400" branch of AnalysisData. 1: every answer is handled (a refused login closes the link).
  int OnRequestReply();
  // The pass phrase of the in-memory private key: machine id and MAC address text, at most 36
  // characters. The remote-command job decrypts with the same one.
  static std::string KeyPassPhrase();
  // Time-zone bias in minutes (UTC minus local) as "%+03d%02d": -540 "-0900", 330 "+0530".
  static std::wstring FormatTimeZoneBias(long biasMinutes);
  // Header + body length of the frame in the receive buffer, from its prefix; 0 when none.
  int ReceivedFrameLength() const;
  // The journal-pull schedule fields that the last login reply carried, with their separators.
  char m_szEJPullSchedule[101] = {};

  // One changed device per call, oldest first. 1 when a report was sent, 0 when none is pending.
  int BizInformationBatchProc();
  // One "0700" message, transaction "0<class>0<sub-type>", body "<time>0000|<device body>".
  int SendDeviceStatus(char cls, DWORD subType, const char* timeStamp, const char* body);
  // Appends field `f` and, for an array, all its elements (see DeviceStatus.h). Returns 1.
  int FormatDeviceFieldTree(const struct DeviceFieldDescriptor* table, int f, const struct _dictionary_* dict,
                            char cls, std::string& body, size_t capacity, int depth, int counters[5],
                            unsigned subCounts[5]);
  // Appends one field; `value` receives its value text. FALSE when it did not fit whole.
  BOOL FormatDeviceField(const struct DeviceFieldDescriptor* table, int f, const struct _dictionary_* dict, char cls,
                         std::string& body, size_t capacity, std::string& value, int element);
  BOOL AppendDefaultField(const struct DeviceFieldDescriptor& field, std::string& body, size_t capacity,
                          std::string& value);
  // Code of a status name by device class and status field; -1 when unknown or an argument is empty.
  static int LookupStatusCode(char cls, char field, const char* name);
  // Sorts the pending reports first..last by local time (no time first).
  void SortDeviceRecords(int first, int last);
  // The "0700" branch of AnalysisData: marks the acknowledged report and sends the next. 1.
  int OnDeviceStatusAck();
  // ---- end of requests and device status ---------------------------------------------------

  // State shared with the request and job handlers.
  CATMSoftwareInfoAPI m_ATMInfo;
  wchar_t m_szSVR_IP[129];
  wchar_t m_szCON_PORT[6];
  wchar_t m_szLocalIP[16];
  std::atomic<BYTE> m_bLoggedIn;
  std::atomic<BYTE> m_bLoginDone;
  std::atomic<BYTE> m_bWaitReply;
  std::atomic<int32_t> m_nReconnectSec;
  std::atomic<int32_t> m_nSvcModeSec;
  std::atomic<int32_t> m_nBizInfoSec;
  std::atomic<BYTE> m_bSWVersionAcked;
  std::atomic<BYTE> m_bPublicKeySent;
  std::atomic<int64_t> m_tSendTime;  // UTC seconds of the request awaiting a reply; -1 none
  wchar_t m_szSendAsUTC[2];
  wchar_t m_szDeviceFileDir[261];
  std::atomic<int32_t> m_nFilePhase;  // 0 idle, 1 ready message sent, 2 transfer
  std::wstring m_strFilePath;
  int64_t m_nUploadPos;
  int64_t m_nUploadBlockSize;
  int64_t m_nUploadFileSize;
  crc32_ctx* m_pCRC32;
  DWORD m_dwDevStatusCursor;  // 6 or more: no device report pending
  wchar_t m_szDownloadCRC[9];
  HANDLE m_hDownloadFile;
  int64_t m_nDownloadExpected;
  int64_t m_nDownloadWritten;
  std::wstring m_strOSVersion;
  std::wstring m_strAppVersion;

 protected:
  // Monotonic milliseconds of the request awaiting a reply: the time-out runs on this.
  std::atomic<uint64_t> m_qwSendMonoMs;
  // Counts the connections begun (under LinkLock): a read that fails closes the link only when
  // no reconnect happened since it started, so it never tears down a connection it did not read.
  uint64_t m_nConnGen = 0;

 private:
  BOOL ReplyOverdue(int kind);
  // ResetState without the connected flag, which a close clears only once the socket is shut.
  void ResetLinkState();
  void KillLinkTimer(UINT_PTR id);
  void ArmLinkTimer(UINT_PTR id, UINT ms);
};
