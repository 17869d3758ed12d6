// COrvanelCtrl: the ticket-printer control. Its methods, read-only properties and events all come
// from one dispatch table (TessalyCtl.cpp); Tessaly.idl publishes the same ids. Each instance owns
// its printer service and hidden message window; the process's XFS session is shared (CContextMgr).
#pragma once

#include <afxctl.h>

#include "PTRControl.h"
#include "PTRService.h"

class CPTRMsgWnd;

// The fixed time-out of the command and query methods (ms).
#define TESSALY_TIMEOUT 300000

class COrvanelCtrl : public COleControl, public IPTRControl {
  DECLARE_DYNCREATE(COrvanelCtrl)
  DECLARE_OLECREATE_EX(COrvanelCtrl)
  DECLARE_DISPATCH_MAP()

 public:
  COrvanelCtrl();
  ~COrvanelCtrl() override;

  LPCLSID GetPropPageIDs(ULONG& cPropPages) override;
  // The registered type library (version 1.0) for `lcid`.
  HRESULT GetTypeLib(LCID lcid, LPTYPELIB* ppTypeLib);
  UINT GetUserTypeNameID() const { return 1; }
  DWORD GetMiscStatus() const { return 0x20091; }

  // The dispatch table, for its tests and the type library's.
  static const AFX_DISPMAP_ENTRY* DispatchTable() { return _dispatchEntries; }

  CPTRService* GetService() const { return m_pService; }

  // ---- methods ----
  long OpenSessionSync(long Timeout);
  long CloseSessionSync();
  long RequestLock(long Timeout);
  long ReleaseLock();
  BSTR GetExtraStatus(LPCTSTR KeyName);
  BSTR GetExtraCaps(LPCTSTR KeyName);
  long ControlMedia(LPCTSTR Actions, long Timeout);
  long QueryForm(LPCTSTR FormName);
  long QueryFormList();
  long QueryMediaList();
  long QueryMedia(LPCTSTR MediaName);
  long QueryField(LPCTSTR FieldName);
  long SendRawData(long HasResponse, LPCTSTR RawData);
  long ReadForm(LPCTSTR FormName, LPCTSTR MediaName, LPCTSTR FieldNames, long Timeout);
  long GetMediaExtents(LPCTSTR BaseUnit, short UnitX, short UnitY);
  long CancelAccept();
  BSTR GetFieldValue(LPCTSTR FieldName);
  long Reset(LPCTSTR Action, short BinNumber);
  long RetractMedia(short BinNumber);
  long DispensePaper(LPCTSTR PaperSource);
  long ResetRetractCount(short BinNumber);
  long PrintForm(LPCTSTR FormName, LPCTSTR MediaName, LPCTSTR Alignment, short OffsetX, short OffsetY,
                 LPCTSTR Resolution, LPCTSTR FieldValues, long Timeout, LPCTSTR PaperSource);
  long CancelWaitForMediaTaken();

  // ---- properties ----
  BSTR GetDeviceStatus();
  BSTR GetMediaStatus();
  BSTR GetTonerStatus();
  BSTR GetInkStatus();
  BSTR GetLampStatus();
  short GetMediaOnStackerCount();
  VARIANT GetResolution();
  VARIANT GetReadTypes();
  VARIANT GetWriteTypes();
  VARIANT GetControlMediaActions();
  short GetMaxMediaOnStacker();
  VARIANT GetFormList();
  BSTR GetFormName();
  BSTR GetFormAlignment();
  long GetFormUnitX();
  long GetFormUnitY();
  long GetFormWidth();
  long GetFormHeight();
  BSTR GetFormBase();
  BSTR GetFormOrientation();
  long GetFormOffsetX();
  long GetFormOffsetY();
  long GetFormVersionMajor();
  long GetFormVersionMinor();
  BSTR GetFormUserPrompt();
  VARIANT GetFormFieldList();
  BSTR GetFormFieldName();
  BSTR GetFormFieldType();
  BSTR GetFormFieldClass();
  BSTR GetFormFieldAccess();
  BSTR GetFormFieldInitialValue();
  BSTR GetFormFieldFormat();
  VARIANT GetMediaList();
  BSTR GetMediaName();
  BSTR GetMediaType();
  BSTR GetMediaBase();
  long GetMediaUnitX();
  long GetMediaUnitY();
  long GetMediaSizeWidth();
  long GetMediaSizeHeight();
  long GetMediaPageCount();
  long GetMediaLineCount();
  long GetMediaPrintAreaX();
  long GetMediaPrintAreaY();
  long GetMediaPrintAreaWidth();
  long GetMediaPrintAreaHeight();
  long GetMediaRestrictedAreaWidth();
  long GetMediaRestrictedAreaX();
  long GetMediaRestrictedAreaY();
  long GetMediaRestrictedAreaHeight();
  long GetMediaStagger();
  BSTR GetMediaFoldType();
  short GetFormFieldIndexCount();
  BSTR GetFormFieldOverflow();
  VARIANT GetFormCharSet();
  BSTR GetMediaPaperSource();
  VARIANT GetPaperSupplies();
  VARIANT GetSupportedCharSets();
  BOOL GetCanDispensePaper();
  BOOL GetCanAcceptMedia();
  BOOL GetCanDetectVerticalExtents();
  BOOL GetCanDetectHorizontalExtents();
  short GetNumberOfRetractBins();
  BOOL GetCanPrintMultiplePages();
  BOOL GetCanDetectMediaTaken();
  VARIANT GetImageType();
  VARIANT GetFrontImageColorFormat();
  VARIANT GetBackImageColorFormat();
  VARIANT GetCodelineFormat();
  BSTR GetPaperStatus(LPCTSTR PaperSupply);
  BSTR GetRetractBinStatus(short BinNumber);
  short GetRetractCount(short BinNumber);
  short GetMaxRetract(short RetractBin);

  // ---- events (IPTRControl) ----
  void FireFatalError(LPCWSTR action, long result) override;
  void FireLockGranted() override;
  void FireLockReleased() override;
  void FireLockTimeout() override;
  void FireControlMediaComplete(LPCWSTR actions) override;
  void FirePrintFormComplete() override;
  void FireFieldWarning(LPCWSTR formName, LPCWSTR fieldName, short failure) override;
  void FireFieldError(LPCWSTR formName, LPCWSTR fieldName, short failure) override;
  void FireTimeout() override;
  void FireSendRawDataComplete(LPCWSTR responseData) override;
  void FireDeviceStatusChanged(LPCWSTR newValue) override;
  void FireMediaStatusChanged(LPCWSTR newValue) override;
  void FireTonerStatusChanged(LPCWSTR newValue) override;
  void FireInkStatusChanged(LPCWSTR newValue) override;
  void FireLampStatusChanged(LPCWSTR newValue) override;
  void FireResetComplete() override;
  void FireMediaDetected(LPCWSTR position, short binNumber) override;
  void FireDispensePaperComplete() override;
  void FirePaperStatusChanged(LPCWSTR paperSource, LPCWSTR newValue) override;
  void FireMediaInserted() override;
  void FireAcceptCancelled() override;
  void FireMediaTaken() override;
  void FireWaitCancelled() override;
  void FireResetCountComplete() override;
  void FireRetractMediaComplete(short binNumber) override;
  void FireRetractBinStatusChanged(short binNumber, LPCWSTR newValue) override;
  void FireReadFormComplete(LPCWSTR fieldValues) override;
  void FireMediaExtentsComplete(long sizeX, long sizeY) override;
  HWND GetMsgWndHandle() override { return m_hMsgWnd; }
  long GetMediaTakenWait() override { return m_lMediaTakenWait; }

 private:
  // Fires inside a guard: an exception the host's handler raised is traced and recorded, and the
  // caller goes on as if the event had been handled.
  template <class... Args>
  void FireGuarded(DISPID dispid, const char* vts, Args... args);
  // The session-open flag of the process's context.
  bool SessionOpen() const;
  // The stale-flag refreshes of the getters.
  void RefreshStatus();
  void RefreshCaps();
  BSTR Name(int table, DWORD value);
  VARIANT BitList(const char* label, const char* place, WORD bits, const DWORD* masks, const wchar_t* const* names,
                  size_t count, bool lowestOnly);
  VARIANT NameList(const char* label, const char* place, const std::string& list);

  CPTRService* m_pService;
  CPTRService* m_pServiceRef;  // the same object, for the look-ups and direct calls
  CPTRMsgWnd* m_pMsgWnd;
  HWND m_hMsgWnd;
  long m_lMediaTakenWait;
};
