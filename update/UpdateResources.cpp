// The program's built-in resources of type "TXT": the screen engine's master description and the
// update screen script (its format: maker/Paskin.h).
#include <cstring>

#include "ScreenHelper.h"

namespace {

// Plain char text with \n line ends; it reaches the screen engine only as the bytes
// FindUpdateResource hands out under IDR_MASTER_SCREEN_DESC.
const char kMasterScreenDesc[] =
    "[UPDATE]\n"
    "LoadControl=Function\n"
    "File=\\Update.dat\n";

// The numbered APValue fields run 1 to 6 on S_FileCtrl and 1 to 3 on S_Info, the same ranges as
// the numbers States.cpp passes to SetValue (FileCtrlWaitLine gives 5 or 6, InfoWaitLine 2 or 3).
const char kUpdateScript[] =
    "; Screens of the software update\n"
    "[Languages]\n"
    "Codes=0409,0412\n"
    "\n"
    "[Fonts]\n"
    "Small=Arial,12\n"
    "Normal=Arial,16\n"
    "Large=Arial,25\n"
    "\n"
    "[Colours]\n"
    "Background=0,0,0\n"
    "Title=255,255,0\n"
    "Text=255,255,255\n"
    "Accent=255,255,0\n"
    "\n"
    "[Colours On=OSTYPE_70]\n"
    "Background=0,51,160\n"
    "Title=230,230,230\n"
    "Text=255,255,255\n"
    "Accent=255,255,0\n"
    "\n"
    "[Screen S_Back]\n"
    "Size=640,616\n"
    "Brush=Background\n"
    "\n"
    "[Screen S_Info]\n"
    "Size=640,616\n"
    "Back=S_Back\n"
    "Title=Software Update\n"
    "Text=APValue1,Normal,Text,center,fill\n"
    "Text=APValue2,Normal,Accent,center,low,blink\n"
    "Text=APValue3,Normal,Accent,center,lower,blink\n"
    "\n"
    "[Screen S_YesNo]\n"
    "Size=640,616\n"
    "Back=S_Back\n"
    "Title=Software Update\n"
    "Text=APValue1,Normal,Text,center,fill\n"
    "Button=APState5,REBOOT,EXIT,F5,F7\n"
    "Button=APState6,S/W UPDATE,UPDATE,F6,F8\n"
    "Text=APValue2,Normal,Accent,center,low,blink\n"
    "Text=APValue3,Normal,Accent,center,lower,blink\n"
    "KeyCommand=TIMEOVER,TIMEOVER\n"
    "\n"
    "[Screen S_FileCtrl]\n"
    "Size=640,616\n"
    "Back=S_Back\n"
    "Title=Software Update\n"
    "Text=APValue1,Large,Title,center\n"
    "Text=APValue2,Small,Text,left\n"
    "Text=APValue3,Small,Text,left\n"
    "Text=APValue4,Small,Text,left\n"
    "Text=APValue5,Normal,Accent,center,low,blink\n"
    "Text=APValue6,Normal,Accent,center,lower,blink\n";

// One built-in resource: the (id, type) pair it is looked up by, and its bytes with their count.
struct Resource {
  int id;
  const char* type;
  const char* data;
  size_t size;
};

// Each size is sizeof minus one, so the literal's terminating NUL is neither counted nor handed
// out; a literal "ab\n" has sizeof 4 and size 3.
const Resource kResources[] = {
    {IDR_UPDATE_SCRIPT, "TXT", kUpdateScript, sizeof kUpdateScript - 1},
    {IDR_MASTER_SCREEN_DESC, "TXT", kMasterScreenDesc, sizeof kMasterScreenDesc - 1},
};

}  // namespace

// Linear search over the table; the type is compared with strcmp, so it must match exactly, case
// included, and on no match *data and *size are left untouched.
bool FindUpdateResource(int id, const char* type, const char** data, size_t* size) {
  for (const Resource& r : kResources) {
    if (r.id == id && std::strcmp(r.type, type) == 0) {
      *data = r.data;
      *size = r.size;
      return true;
    }
  }
  return false;
}
