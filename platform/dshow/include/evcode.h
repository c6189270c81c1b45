// The graph's event codes (IMediaEvent::GetEvent). Parameters are
// pointer-sized; the codes marked "freed" carry interfaces, texts or memory
// that IMediaEvent::FreeEventParams releases.
#pragma once

#define EC_SYSTEMBASE 0x00
#define EC_USER 0x8000

#define EC_COMPLETE 0x01                  // HRESULT, the filter (or 0 from the graph)
#define EC_USERABORT 0x02
#define EC_ERRORABORT 0x03                // HRESULT
#define EC_TIME 0x04
#define EC_REPAINT 0x05                   // freed: the pin
#define EC_STREAM_ERROR_STOPPED 0x06
#define EC_STREAM_ERROR_STILLPLAYING 0x07
#define EC_ERROR_STILLPLAYING 0x08
#define EC_PALETTE_CHANGED 0x09
#define EC_VIDEO_SIZE_CHANGED 0x0A
#define EC_QUALITY_CHANGE 0x0B
#define EC_SHUTTING_DOWN 0x0C
#define EC_CLOCK_CHANGED 0x0D
#define EC_PAUSED 0x0E                    // HRESULT of the pause
#define EC_OPENING_FILE 0x10
#define EC_BUFFERING_DATA 0x11
#define EC_FULLSCREEN_LOST 0x12           // freed: parameter 2
#define EC_ACTIVATE 0x13                  // freed: parameter 2
#define EC_NEED_RESTART 0x14
#define EC_WINDOW_DESTROYED 0x15          // freed: the filter
#define EC_DISPLAY_CHANGED 0x16           // freed: the pin
#define EC_STARVATION 0x17
#define EC_OLE_EVENT 0x18                 // freed: two texts
#define EC_NOTIFY_WINDOW 0x19             // freed: parameter 1
#define EC_STREAM_CONTROL_STOPPED 0x1A    // freed: the pin
#define EC_STREAM_CONTROL_STARTED 0x1B    // freed: the pin
#define EC_END_OF_SEGMENT 0x1C            // freed: the time record
#define EC_SEGMENT_STARTED 0x1D           // freed: the time record
#define EC_LENGTH_CHANGED 0x1E
#define EC_DEVICE_LOST 0x1F               // freed: the filter's IUnknown
