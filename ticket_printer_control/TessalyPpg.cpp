#include "TessalyPpg.h"

#include "TessalyIds.h"

IMPLEMENT_DYNCREATE(COrvanelPropPage, COlePropertyPage)
IMPLEMENT_OLECREATE_EX(COrvanelPropPage, "ORVANEL.OrvanelPropPage.1", 0x3C6B1A44, 0x7E52, 0x4D19, 0xA8, 0x61, 0x5B,
                       0x0E, 0x94, 0x27, 0xC3, 0x10)

// The page's class is registered without a ProgID.
BOOL COrvanelPropPage::COrvanelPropPageFactory::UpdateRegistry(BOOL bRegister) {
  if (bRegister) return AfxOleRegisterPropertyPageClass(AfxGetInstanceHandle(), m_clsid, 2);
  return AfxOleUnregisterClass(m_clsid, NULL);
}
