// COrvanelPropPage: the control's one property page (dialog 200, caption string 200). It exchanges
// no data: the control persists no properties of its own.
#pragma once

#include <afxctl.h>

class COrvanelPropPage : public COlePropertyPage {
  DECLARE_DYNCREATE(COrvanelPropPage)
  DECLARE_OLECREATE_EX(COrvanelPropPage)

 public:
  enum { IDD = 200 };
  COrvanelPropPage() : COlePropertyPage(IDD, 200) {}

 protected:
  void DoDataExchange(CDataExchange* pDX) override { DDP_PostProcessing(pDX); }
};
