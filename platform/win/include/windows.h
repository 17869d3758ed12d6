// The Windows CE interfaces the system's code uses, provided by this project's platform layer.
#pragma once

#include "win/types.h"
#include "win/error.h"
#include "win/kobject.h"
#include "win/text.h"
#include "win/path.h"
#include "win/file.h"
#include "win/comm.h"
#include "win/time.h"
#include "win/thread.h"
#include "win/registry.h"
#include "win/window.h"
#include "win/dll.h"
#include "win/debug.h"
#include "win/winsock.h"
#include "win/sysinfo.h"
#include "win/shell.h"
