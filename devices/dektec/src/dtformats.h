// What moves between frames and DekTec matrix frames: the standards both
// ways, the pictures (fields woven into a frame on capture, a frame's rows
// into the fields on playout) and the embedded audio (services read into
// one interleaved block on capture, a frame's audio spread over the
// output channels on playout).
#pragma once

#include <atlbase.h>

#include <cstddef>
#include <cstdint>

#include <audio/audiobuffer.h>
#include <dektec/dtapi.h>
#include <typelib/types.h>

namespace dt {

// --- standards -----------------------------------------------------------------------------

// The engine's format of a video standard code (0 for codes without one).
int FormatFromDTVideoStandard(int vidStd);
// The video standard a format plays at (-1: not playable).
int DTVideoStandardFromFormat(int format);
// Interlaced by the record's scan, or by its format's when the record
// leaves it open.
bool VideoInterlaced(const K_VID_PROPS& v);

// --- pictures -------------------------------------------------------------------------------

// Whether a matrix frame's buffers hold a picture of `video` (UYVY): the
// width, lines and sizes of field 1 and field 2 (interlaced), or of the
// picture's plane (progressive), with the format's row bytes as their
// pitch. A matrix frame of another format (old-format buffers still
// arriving after a format change) does not.
bool DTVideoFieldsHold(const Dtapi::DtMxVideoBuf area[2], const K_VID_PROPS& video);
// A matrix frame's picture into a frame's (`video`, UYVY): the fields woven
// (field 1 on the even lines), or the planes one after the other; at most
// `bytes` written. The frame must hold (DTVideoFieldsHold).
void DTVideoFieldsCopy(const Dtapi::DtMxVideoBuf area[2], const K_VID_PROPS& video, uint8_t* picture, int64_t bytes);
// A frame's picture (UYVY, HDYC or v210; `bytes` of it) into a matrix
// frame's fields (8-bit U Y V Y): even rows to field 1, odd rows to field
// 2 for interlaced pictures and for NTSC and PAL, else all rows into the
// picture's plane; v210 rows unpacked to 8 bits. Nothing when the picture
// does not fit the buffers. NTSC's longer first field is topped up from
// the end of the second.
void DTVideoFieldsFill(Dtapi::DtMxVideoBuf area[2], const uint8_t* picture, int64_t bytes, const K_AV_PROPS& props);

// --- audio ------------------------------------------------------------------------------------

// Bytes of the capture scratch (2002 samples of 16 channels at 32 bits) and
// of the audio block.
inline constexpr size_t kAudioScratchBytes = 128128;
inline constexpr size_t kAudioBlockBytes = 1025024;

// A matrix frame's services into `block`, interleaved at the properties'
// sample width: the valid services that fit within `limit` channels are
// counted first, each frame's audio is laid out for its own count. The
// properties receive that count; `bytes` the bytes written. Returns the
// samples per channel (0 without audio).
int DTAudioExtract(const Dtapi::DtMxAudioData& audio, uint8_t* block, size_t blockBytes, uint8_t* scratch,
                   K_AUD_PROPS* props, int limit, int* bytes);
// A frame's audio onto an output matrix frame: the output buffer takes the
// frame's audio (at least 4 channels, 48 kHz, 32 bits); each channel pair
// of the frame becomes a service, every channel of it gets the samples the
// frame wants (silence in front when the buffer holds too few); what was
// used is dropped from the buffer. The result of finishing the frame's
// audio data.
Dtapi::DTAPI_RESULT DTAudioEmbed(Dtapi::DtMxAudioData& audio, const uint8_t* data, int samples, int bytes,
                                 const K_AUD_PROPS& frameProps, KAudioBuffer2* buffer);

}  // namespace dt
