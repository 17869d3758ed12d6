// The application side of CEN/XFS 3.00 as published: base types, results, messages, event
// classes, system events and the asynchronous API that the XFS manager (xfs_manager) provides.
// Structures keep the published byte packing.
//
// How this manager answers:
// - Every call returns at once; a request that was accepted (WFS_SUCCESS) ends in exactly one
//   completion message posted to its hWnd with lParam the LPWFSRESULT, which the receiver frees
//   with WFSFreeResult. A result that cannot be posted (the window is gone) is freed here.
// - WFSAsyncOpen assigns *lphService at once; finding the logical service, starting its provider
//   program and connecting happen on the manager's thread. An unknown service completes with
//   WFS_ERR_SERVICE_NOT_FOUND.
// - A provider that ends completes every pending request with WFS_ERR_CONNECTION_LOST and posts
//   WFS_SYSE_APP_DISCONNECT to the windows registered for SYSTEM_EVENTS; the service handle is
//   then dead (its requests return WFS_ERR_CONNECTION_LOST), the next open starts the provider.
// - dwTimeOut counts on the platform clock (plat::GetClock()); WFS_INDEFINITE_WAIT never ends.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

typedef unsigned short* LPUSHORT;
typedef ULONG* LPULONG;

typedef HANDLE HPROVIDER;
typedef ULONG REQUESTID;
typedef REQUESTID* LPREQUESTID;
typedef HANDLE HAPP;
typedef HAPP* LPHAPP;
typedef USHORT HSERVICE;
typedef HSERVICE* LPHSERVICE;
typedef HRESULT* LPHRESULT;

#define WFSDDESCRIPTION_LEN 256
#define WFSDSYSSTATUS_LEN 256

// WFSDEVSTATUS.dwState
#define WFS_STAT_DEVONLINE (0)
#define WFS_STAT_DEVOFFLINE (1)
#define WFS_STAT_DEVPOWEROFF (2)
#define WFS_STAT_DEVNODEVICE (3)
#define WFS_STAT_DEVHWERROR (4)
#define WFS_STAT_DEVUSERERROR (5)
#define WFS_STAT_DEVBUSY (6)

#define WFS_DEFAULT_HAPP (0)

typedef struct _wfs_result {
  REQUESTID RequestID;
  HSERVICE hService;
  SYSTEMTIME tsTimestamp;
  HRESULT hResult;
  union {
    DWORD dwCommandCode;
    DWORD dwEventID;
  } u;
  LPVOID lpBuffer;
} WFSRESULT, *LPWFSRESULT;

typedef struct _wfsversion {
  WORD wVersion;
  WORD wLowVersion;
  WORD wHighVersion;
  CHAR szDescription[WFSDDESCRIPTION_LEN + 1];
  CHAR szSystemStatus[WFSDSYSSTATUS_LEN + 1];
} WFSVERSION, *LPWFSVERSION;

// lpBuffer of WFS_SYSE_DEVICE_STATUS.
typedef struct _wfs_devstatus {
  LPSTR lpszPhysicalName;
  LPSTR lpszWorkstationName;
  DWORD dwState;
} WFSDEVSTATUS, *LPWFSDEVSTATUS;

// lpBuffer of WFS_SYSE_APP_DISCONNECT.
typedef struct _wfs_appdisc {
  LPSTR lpszLogicalName;
  LPSTR lpszWorkstationName;
  LPSTR lpszAppID;
} WFSAPPDISC, *LPWFSAPPDISC;

// Results.
#define WFS_SUCCESS (0)
#define WFS_ERR_ALREADY_STARTED (-1)
#define WFS_ERR_API_VER_TOO_HIGH (-2)
#define WFS_ERR_API_VER_TOO_LOW (-3)
#define WFS_ERR_CANCELED (-4)
#define WFS_ERR_CFG_INVALID_HKEY (-5)
#define WFS_ERR_CFG_INVALID_NAME (-6)
#define WFS_ERR_CFG_INVALID_SUBKEY (-7)
#define WFS_ERR_CFG_INVALID_VALUE (-8)
#define WFS_ERR_CFG_KEY_NOT_EMPTY (-9)
#define WFS_ERR_CFG_NAME_TOO_LONG (-10)
#define WFS_ERR_CFG_NO_MORE_ITEMS (-11)
#define WFS_ERR_CFG_VALUE_TOO_LONG (-12)
#define WFS_ERR_DEV_NOT_READY (-13)
#define WFS_ERR_HARDWARE_ERROR (-14)
#define WFS_ERR_INTERNAL_ERROR (-15)
#define WFS_ERR_INVALID_ADDRESS (-16)
#define WFS_ERR_INVALID_APP_HANDLE (-17)
#define WFS_ERR_INVALID_BUFFER (-18)
#define WFS_ERR_INVALID_CATEGORY (-19)
#define WFS_ERR_INVALID_COMMAND (-20)
#define WFS_ERR_INVALID_EVENT_CLASS (-21)
#define WFS_ERR_INVALID_HSERVICE (-22)
#define WFS_ERR_INVALID_HPROVIDER (-23)
#define WFS_ERR_INVALID_HWND (-24)
#define WFS_ERR_INVALID_HWNDREG (-25)
#define WFS_ERR_INVALID_POINTER (-26)
#define WFS_ERR_INVALID_REQ_ID (-27)
#define WFS_ERR_INVALID_RESULT (-28)
#define WFS_ERR_INVALID_SERVPROV (-29)
#define WFS_ERR_INVALID_TIMER (-30)
#define WFS_ERR_INVALID_TRACELEVEL (-31)
#define WFS_ERR_LOCKED (-32)
#define WFS_ERR_NO_BLOCKING_CALL (-33)
#define WFS_ERR_NO_SERVPROV (-34)
#define WFS_ERR_NO_SUCH_THREAD (-35)
#define WFS_ERR_NO_TIMER (-36)
#define WFS_ERR_NOT_LOCKED (-37)
#define WFS_ERR_NOT_OK_TO_UNLOAD (-38)
#define WFS_ERR_NOT_STARTED (-39)
#define WFS_ERR_NOT_REGISTERED (-40)
#define WFS_ERR_OP_IN_PROGRESS (-41)
#define WFS_ERR_OUT_OF_MEMORY (-42)
#define WFS_ERR_SERVICE_NOT_FOUND (-43)
#define WFS_ERR_SPI_VER_TOO_HIGH (-44)
#define WFS_ERR_SPI_VER_TOO_LOW (-45)
#define WFS_ERR_SRVC_VER_TOO_HIGH (-46)
#define WFS_ERR_SRVC_VER_TOO_LOW (-47)
#define WFS_ERR_TIMEOUT (-48)
#define WFS_ERR_UNSUPP_CATEGORY (-49)
#define WFS_ERR_UNSUPP_COMMAND (-50)
#define WFS_ERR_VERSION_ERROR_IN_SRVC (-51)
#define WFS_ERR_INVALID_DATA (-52)
#define WFS_ERR_SOFTWARE_ERROR (-53)
#define WFS_ERR_CONNECTION_LOST (-54)
#define WFS_ERR_USER_ERROR (-55)
#define WFS_ERR_UNSUPP_DATA (-56)

#define WFS_INDEFINITE_WAIT 0

// Messages (wParam unused, lParam the LPWFSRESULT).
#define WFS_OPEN_COMPLETE (WM_USER + 1)
#define WFS_CLOSE_COMPLETE (WM_USER + 2)
#define WFS_LOCK_COMPLETE (WM_USER + 3)
#define WFS_UNLOCK_COMPLETE (WM_USER + 4)
#define WFS_REGISTER_COMPLETE (WM_USER + 5)
#define WFS_DEREGISTER_COMPLETE (WM_USER + 6)
#define WFS_GETINFO_COMPLETE (WM_USER + 7)
#define WFS_EXECUTE_COMPLETE (WM_USER + 8)

#define WFS_EXECUTE_EVENT (WM_USER + 20)
#define WFS_SERVICE_EVENT (WM_USER + 21)
#define WFS_USER_EVENT (WM_USER + 22)
#define WFS_SYSTEM_EVENT (WM_USER + 23)

#define WFS_TIMER_EVENT (WM_USER + 100)

// Event classes.
#define SERVICE_EVENTS (1)
#define USER_EVENTS (2)
#define SYSTEM_EVENTS (4)
#define EXECUTE_EVENTS (8)

// System events.
#define WFS_SYSE_UNDELIVERABLE_MSG (1)
#define WFS_SYSE_HARDWARE_ERROR (2)
#define WFS_SYSE_VERSION_ERROR (3)
#define WFS_SYSE_DEVICE_STATUS (4)
#define WFS_SYSE_APP_DISCONNECT (5)
#define WFS_SYSE_SOFTWARE_ERROR (6)
#define WFS_SYSE_USER_ERROR (7)
#define WFS_SYSE_LOCK_REQUESTED (8)

// Trace levels.
#define WFS_TRACE_API 0x00000001
#define WFS_TRACE_ALL_API 0x00000002
#define WFS_TRACE_SPI 0x00000004
#define WFS_TRACE_ALL_SPI 0x00000008
#define WFS_TRACE_MGR 0x00000010

#pragma pack(pop)

HRESULT WINAPI WFSCancelAsyncRequest(HSERVICE hService, REQUESTID RequestID);
HRESULT WINAPI WFSCleanUp();
HRESULT WINAPI WFSAsyncClose(HSERVICE hService, HWND hWnd, LPREQUESTID lpRequestID);
HRESULT WINAPI WFSCreateAppHandle(LPHAPP lphApp);
HRESULT WINAPI WFSAsyncDeregister(HSERVICE hService, DWORD dwEventClass, HWND hWndReg, HWND hWnd,
                                  LPREQUESTID lpRequestID);
HRESULT WINAPI WFSDestroyAppHandle(HAPP hApp);
HRESULT WINAPI WFSAsyncExecute(HSERVICE hService, DWORD dwCommand, LPVOID lpCmdData, DWORD dwTimeOut, HWND hWnd,
                               LPREQUESTID lpRequestID);
HRESULT WINAPI WFSFreeResult(LPWFSRESULT lpResult);
HRESULT WINAPI WFSAsyncGetInfo(HSERVICE hService, DWORD dwCategory, LPVOID lpQueryDetails, DWORD dwTimeOut,
                               HWND hWnd, LPREQUESTID lpRequestID);
HRESULT WINAPI WFSAsyncLock(HSERVICE hService, DWORD dwTimeOut, HWND hWnd, LPREQUESTID lpRequestID);
HRESULT WINAPI WFSAsyncOpen(LPSTR lpszLogicalName, HAPP hApp, LPSTR lpszAppID, DWORD dwTraceLevel,
                            DWORD dwTimeOut, LPHSERVICE lphService, HWND hWnd, DWORD dwSrvcVersionsRequired,
                            LPWFSVERSION lpSrvcVersion, LPWFSVERSION lpSPIVersion, LPREQUESTID lpRequestID);
HRESULT WINAPI WFSAsyncRegister(HSERVICE hService, DWORD dwEventClass, HWND hWndReg, HWND hWnd,
                                LPREQUESTID lpRequestID);
HRESULT WINAPI WFSStartUp(DWORD dwVersionsRequired, LPWFSVERSION lpWFSVersion);
HRESULT WINAPI WFSAsyncUnlock(HSERVICE hService, HWND hWnd, LPREQUESTID lpRequestID);
HRESULT WINAPI WFMSetTraceLevel(HSERVICE hService, DWORD dwTraceLevel);

#ifdef __cplusplus
}
#endif
