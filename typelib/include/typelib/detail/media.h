// What the object-level headers use of the media half of the type library
// (records, enumerations and frame interfaces). The media headers are included
// when they are in the tree; until then only what the object-level headers
// pass by pointer or name is declared here.
#pragma once

#include <oaidl.h>

#if __has_include("typelib/types.h")
#include "typelib/types.h"
#else
// Object states of every framework object.
enum eKState {
  eKS_Error = -1,
  eKS_Closed = 0,
  eKS_Stopped = 1,
  eKS_Paused = 2,
  eKS_Running = 3,
  eKS_Break = 4,
};
struct K_TIMECODE;
struct K_DATETIME;
struct K_AUDIO_TRACK_LOUDNESS;
#endif

#if __has_include("typelib/frames.h")
#include "typelib/frames.h"
#else
struct IKFrame;
struct IKXFrame;
#endif
