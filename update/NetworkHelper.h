// The third level of the state classes: the network bring-up helpers (with the network states).
#pragma once

#include "ScreenHelper.h"

class NetworkHelper : public CScreenHelper {
 public:
  using CScreenHelper::CScreenHelper;
};
