// COlePropertyPage: a property page object; its dialog is never shown here.
#include <afxctl.h>

struct COlePropertyPage::Unknown final : IUnknown {
  COlePropertyPage* owner;
  explicit Unknown(COlePropertyPage* o) : owner(o) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner->ExternalQueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return owner->ExternalAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner->ExternalRelease(); }
};

COlePropertyPage::COlePropertyPage(UINT idDlg, UINT idCaption)
    : CDialog(idDlg), m_idCaption(idCaption), m_pUnknown(new Unknown(this)) {}

COlePropertyPage::~COlePropertyPage() { delete m_pUnknown; }

BOOL COlePropertyPage::UpdateData(BOOL bSaveAndValidate) {
  CDataExchange dx{bSaveAndValidate, this};
  DoDataExchange(&dx);
  return TRUE;
}

void COlePropertyPage::DoDataExchange(CDataExchange*) {}

LPUNKNOWN COlePropertyPage::GetInterface(REFIID iid) { return iid == IID_IUnknown ? m_pUnknown : nullptr; }

void DDP_PostProcessing(CDataExchange*) {}
