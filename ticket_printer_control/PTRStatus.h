// The control's process-wide printer caches: the status (CPTRStatus, g_PtrStatus; each service
// instance keeps a copy of its own) and the capabilities (g_PtrCaps).
#pragma once

#include <vector>

#include <windows.h>

#include "xfsptr.h"

class CPTRStatus {
 public:
  // Thrown by the validating setters and indexed getters: the field's code and the offending
  // value or index. Field codes: 0 device, 1 media, 2 paper, 3 toner, 4 ink, 5 lamp, 6 retract-bin
  // index, 7 retract-bin state.
  struct InvalidData {
    WORD wField;
    WORD wValue;
  };
  struct BadIndex {
    WORD wField;
    WORD wIndex;
  };

  // Device offline, every other state unknown (all 16 paper supplies), no retract bins.
  CPTRStatus();
  CPTRStatus(const CPTRStatus& other);
  explicit CPTRStatus(const WFSPTRSTATUS& status);
  CPTRStatus& operator=(const CPTRStatus& other) {
    Assign(other);
    return *this;
  }
  ~CPTRStatus();

  void Assign(const CPTRStatus& other);
  // The bin count is the length of the null-terminated lppRetractBins (0 when it is null).
  // Values outside their ranges throw InvalidData; the record may then be partly assigned.
  void AssignFromXfs(const WFSPTRSTATUS& status);

  WORD GetDevice() const { return m_fwDevice; }
  WORD GetMedia() const { return m_fwMedia; }
  WORD GetPaper(WORD index) const;
  WORD GetToner() const { return m_fwToner; }
  WORD GetInk() const { return m_fwInk; }
  WORD GetLamp() const { return m_fwLamp; }
  WFSPTRRETRACTBINS GetRetractBin(WORD index) const;
  USHORT GetRetractBinCount() const { return m_usRetractBins; }
  USHORT GetMediaOnStacker() const { return m_usMediaOnStacker; }

  void SetDevice(WORD value);
  void SetMedia(WORD value);
  void SetPaper(WORD index, WORD value);
  void SetToner(WORD value);
  void SetInk(WORD value);
  void SetLamp(WORD value);
  void SetRetractBin(WORD index, const WFSPTRRETRACTBINS& bin);
  void SetMediaOnStacker(USHORT value) { m_usMediaOnStacker = value; }
  // A different count drops every record and makes `count` new ones, each state unknown with a
  // retract count of 0.
  void SetRetractBinCount(USHORT count);

 private:
  WORD m_fwDevice;
  WORD m_fwMedia;
  WORD m_fwPaper[WFS_PTR_SUPPLYSIZE];
  WORD m_fwToner;
  WORD m_fwInk;
  WORD m_fwLamp;
  std::vector<WFSPTRRETRACTBINS> m_bins;
  USHORT m_usMediaOnStacker;
  USHORT m_usRetractBins;
};

// The capabilities, in the order of WFSPTRCAPS, without lpszExtra; usMaxRetract holds
// usRetractBins entries, or none.
struct CPTRCaps {
  WORD wClass = 0;
  WORD fwType = 0;
  BOOL bCompound = 0;
  WORD wResolution = 0;
  WORD fwReadForm = 0;
  WORD fwWriteForm = 0;
  WORD fwExtents = 0;
  WORD fwControl = 0;
  USHORT usMaxMediaOnStacker = 0;
  BOOL bAcceptMedia = 0;
  BOOL bMultiPage = 0;
  WORD fwPaperSources = 0;
  BOOL bMediaTaken = 0;
  USHORT usRetractBins = 0;
  std::vector<USHORT> usMaxRetract;
  WORD fwImageType = 0;
  WORD fwFrontImageColorFormat = 0;
  WORD fwBackImageColorFormat = 0;
  WORD fwCodelineFormat = 0;
  WORD fwImageSource = 0;
  WORD fwCharSupport = 0;
  BOOL bDispensePaper = 0;
};

extern CPTRStatus g_PtrStatus;
extern CPTRCaps g_PtrCaps;
