// What a CPTRService needs of the control that owns it: the fire functions of the control's
// events, its message window and its media-taken wait. The control object implements it.
//
// A fire function runs the host's event handler, which may call back into the control, wait (and
// so dispatch further messages) or even destroy the instance.
#pragma once

#include <windows.h>

class IPTRControl {
 public:
  virtual ~IPTRControl() = default;

  virtual void FireFatalError(LPCWSTR action, long result) = 0;
  virtual void FireLockGranted() = 0;
  virtual void FireLockReleased() = 0;
  virtual void FireLockTimeout() = 0;
  virtual void FireControlMediaComplete(LPCWSTR actions) = 0;
  virtual void FirePrintFormComplete() = 0;
  virtual void FireFieldWarning(LPCWSTR formName, LPCWSTR fieldName, short failure) = 0;
  virtual void FireFieldError(LPCWSTR formName, LPCWSTR fieldName, short failure) = 0;
  virtual void FireTimeout() = 0;
  virtual void FireSendRawDataComplete(LPCWSTR responseData) = 0;
  virtual void FireDeviceStatusChanged(LPCWSTR newValue) = 0;
  virtual void FireMediaStatusChanged(LPCWSTR newValue) = 0;
  virtual void FireTonerStatusChanged(LPCWSTR newValue) = 0;
  virtual void FireInkStatusChanged(LPCWSTR newValue) = 0;
  virtual void FireLampStatusChanged(LPCWSTR newValue) = 0;
  virtual void FireResetComplete() = 0;
  virtual void FireMediaDetected(LPCWSTR position, short binNumber) = 0;
  virtual void FireDispensePaperComplete() = 0;
  virtual void FirePaperStatusChanged(LPCWSTR paperSource, LPCWSTR newValue) = 0;
  virtual void FireMediaInserted() = 0;
  virtual void FireAcceptCancelled() = 0;
  virtual void FireMediaTaken() = 0;
  virtual void FireWaitCancelled() = 0;
  virtual void FireResetCountComplete() = 0;
  virtual void FireRetractMediaComplete(short binNumber) = 0;
  virtual void FireRetractBinStatusChanged(short binNumber, LPCWSTR newValue) = 0;
  virtual void FireReadFormComplete(LPCWSTR fieldValues) = 0;
  virtual void FireMediaExtentsComplete(long sizeX, long sizeY) = 0;

  // The control's message window (it receives the media-taken wait's WM_TIMER).
  virtual HWND GetMsgWndHandle() = 0;
  // Milliseconds; 0 no wait, -1 without limit.
  virtual long GetMediaTakenWait() = 0;
};
