// Update, the software-update program.
#include "ScreenHelper.h"
#include "UpdateApp.h"

CUpdateApp theApp;

int main(int argc, char** argv) {
  // Started here rather than by its static object, so nothing runs before the platform is up.
  g_functionKeyThread.Start();
  const int rc = AfxWinMain(argc, argv);
  g_functionKeyThread.Stop();
  return rc;
}
