// COM and OLE Automation (objbase.h, oleauto.h).
#pragma once

#include "objbase.h"
#include "oleauto.h"
