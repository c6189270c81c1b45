// The DirectShow subset: everything the engine's graph code includes.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "amvideo.h"
#include "control.h"
#include "dvdmedia.h"
#include "evcode.h"
#include "strmif.h"
#include "uuids.h"
#include "vfwmsgs.h"
