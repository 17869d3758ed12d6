#include "PTRStatus.h"

namespace {

// Ranges of the validating setters (values below these).
constexpr WORD kDeviceStates = 7;
constexpr WORD kMediaStates = 6;
constexpr WORD kPaperStates = 6;
constexpr WORD kSupplyStates = 5;  // toner, ink, lamp
constexpr WORD kBinStates = 5;

}  // namespace

CPTRStatus g_PtrStatus;
CPTRCaps g_PtrCaps;

CPTRStatus::CPTRStatus()
    : m_fwDevice(WFS_PTR_DEVOFFLINE),
      m_fwMedia(WFS_PTR_MEDIAUNKNOWN),
      m_fwToner(WFS_PTR_TONERUNKNOWN),
      m_fwInk(WFS_PTR_INKUNKNOWN),
      m_fwLamp(WFS_PTR_LAMPUNKNOWN),
      m_usMediaOnStacker(0),
      m_usRetractBins(0) {
  // All 16 entries: the last one is never reported as a change, but it is read like the others.
  for (WORD& paper : m_fwPaper) paper = WFS_PTR_PAPERUNKNOWN;
}

CPTRStatus::CPTRStatus(const CPTRStatus& other) : CPTRStatus() { Assign(other); }

CPTRStatus::CPTRStatus(const WFSPTRSTATUS& status) : CPTRStatus() { AssignFromXfs(status); }

CPTRStatus::~CPTRStatus() = default;

void CPTRStatus::Assign(const CPTRStatus& other) {
  if (&other == this) return;
  m_fwDevice = other.m_fwDevice;
  m_fwMedia = other.m_fwMedia;
  for (int i = 0; i < WFS_PTR_SUPPLYSIZE; ++i) m_fwPaper[i] = other.m_fwPaper[i];
  m_fwToner = other.m_fwToner;
  m_fwInk = other.m_fwInk;
  m_fwLamp = other.m_fwLamp;
  if (m_usRetractBins != other.m_usRetractBins) SetRetractBinCount(other.m_usRetractBins);
  m_bins = other.m_bins;
  m_usMediaOnStacker = other.m_usMediaOnStacker;
}

void CPTRStatus::AssignFromXfs(const WFSPTRSTATUS& status) {
  SetDevice(status.fwDevice);
  SetMedia(status.fwMedia);
  for (WORD i = 0; i < WFS_PTR_SUPPLYSIZE; ++i) SetPaper(i, status.fwPaper[i]);
  SetToner(status.fwToner);
  SetInk(status.fwInk);
  SetLamp(status.fwLamp);
  USHORT count = 0;
  if (status.lppRetractBins) {
    while (count < 0xFFFF && status.lppRetractBins[count]) ++count;
  }
  SetRetractBinCount(count);
  for (USHORT i = 0; i < count; ++i) SetRetractBin(i, *status.lppRetractBins[i]);
  m_usMediaOnStacker = status.usMediaOnStacker;
}

WORD CPTRStatus::GetPaper(WORD index) const {
  if (index >= WFS_PTR_SUPPLYSIZE) throw BadIndex{2, index};
  return m_fwPaper[index];
}

WFSPTRRETRACTBINS CPTRStatus::GetRetractBin(WORD index) const {
  if (index >= m_usRetractBins) throw BadIndex{6, index};
  return m_bins[index];
}

void CPTRStatus::SetDevice(WORD value) {
  if (value >= kDeviceStates) throw InvalidData{0, value};
  m_fwDevice = value;
}

void CPTRStatus::SetMedia(WORD value) {
  if (value >= kMediaStates) throw InvalidData{1, value};
  m_fwMedia = value;
}

void CPTRStatus::SetPaper(WORD index, WORD value) {
  if (index >= WFS_PTR_SUPPLYSIZE) throw BadIndex{2, index};
  if (value >= kPaperStates) throw InvalidData{2, value};
  m_fwPaper[index] = value;
}

void CPTRStatus::SetToner(WORD value) {
  if (value >= kSupplyStates) throw InvalidData{3, value};
  m_fwToner = value;
}

void CPTRStatus::SetInk(WORD value) {
  if (value >= kSupplyStates) throw InvalidData{4, value};
  m_fwInk = value;
}

void CPTRStatus::SetLamp(WORD value) {
  if (value >= kSupplyStates) throw InvalidData{5, value};
  m_fwLamp = value;
}

void CPTRStatus::SetRetractBin(WORD index, const WFSPTRRETRACTBINS& bin) {
  if (index >= m_usRetractBins) throw BadIndex{6, index};
  if (bin.wRetractBin >= kBinStates) throw InvalidData{7, bin.wRetractBin};
  m_bins[index] = bin;
}

void CPTRStatus::SetRetractBinCount(USHORT count) {
  if (count == m_usRetractBins) return;
  m_bins.clear();
  // A new record says nothing until a status result sets it: unknown state, no retracts.
  m_bins.resize(count, WFSPTRRETRACTBINS{WFS_PTR_RETRACTUNKNOWN, 0});
  m_usRetractBins = count;
}
