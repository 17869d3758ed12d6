// The update program's application object: it runs the whole update from InitInstance.
#pragma once

#include <afxwin.h>

class CUpdateApp : public CWinApp {
 public:
  CUpdateApp();
  // Creates the screen engine, runs the states from "UP_INIT", and returns FALSE so the program
  // ends.
  BOOL InitInstance() override;
};

extern CUpdateApp theApp;
