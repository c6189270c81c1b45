// The Bluefish444 card library as the card plug-in calls it: library
// handles attached to cards, the cards' 32-bit properties, input and output
// syncs, captured-frame information, transfers to and from card buffers with
// their completion objects, HANC audio and timecode, VANC packets, FIFO and
// frame-store playout, and the video-mode facts. Our own layer over the
// simulated card core (docs/bluefish.md): the cards are the process rig's
// cards of vendor "bluefish" (in rig order, card number = position + 1), a
// card's properties live in its property bag under their decimal number
// ("113"), and channels run on the card's connectors.
//
// Connectors: input channel n runs on "in<n>", output channel n on
// "out<n>" (n = 0..7). Property 45 selects the input of a handle by its
// input number (2, 3, 4, 5, 12, 13, 14, 15 for in0..in7), property 44 the
// output by its channel id (0, 1, 6, 7, 8, 9, 10, 11 for out0..out7).
//
// Results: 0 on success; the negative codes below on failure. Calls on an
// unknown handle answer kBfcErrorHandle and change nothing; a removed card
// answers kBfcErrorGone to every call that needs it. Handles are never
// reused within a process.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

using BfcHandle = void*;  // a library handle (bfcFactory)
using BfcSync = void*;    // a transfer's completion object (bfcSyncInfoCreate)

// --- results -----------------------------------------------------------------------
inline constexpr int kBfcOk = 0;
inline constexpr int kBfcErrorHandle = -1;       // unknown handle or sync object, null out-pointer
inline constexpr int kBfcErrorNotAttached = -2;  // the handle is bound to no card
inline constexpr int kBfcErrorRefused = -3;      // the card refused the value or the call in this state
inline constexpr int kBfcErrorGone = -4;         // the card was removed
inline constexpr int kBfcErrorArgument = -5;     // a value out of range, an unknown card number
inline constexpr int kBfcErrorBuffer = -6;       // a buffer id that is not the one handed out, a buffer too small
inline constexpr int kBfcErrorTimeout = -7;      // no sync within the wait

// --- video modes (the card's numbering) ------------------------------------------------
inline constexpr uint32_t kBfcModeInvalid = 1024;  // no valid signal
inline constexpr uint32_t kBfcModePal = 1027;
inline constexpr uint32_t kBfcModeNtsc = 1028;
inline constexpr uint32_t kBfcModeHd1080i50 = 1039;
inline constexpr uint32_t kBfcModeHd1080p50 = 1054;
inline constexpr uint32_t kBfcModeUhd50p = 1081;

// --- memory formats -------------------------------------------------------------------------
inline constexpr uint32_t kBfcMemoryV210 = 3;    // 10-bit 4:2:2, 6 pixels in 16 bytes, rows of 128-byte blocks
inline constexpr uint32_t kBfcMemoryBgra = 6;    // 8-bit B G R A, top row first
inline constexpr uint32_t kBfcMemoryCbYCrY = 8;  // 8-bit Cb Y Cr Y ("UYVY")
inline constexpr uint32_t kBfcMemoryBgr = 16;    // 8-bit B G R, top row first

// --- the card properties this layer knows (bfcSet/QueryCardProperty32) ---------------------
// Every value written is kept in the card's bag under its number; a
// routing word (71) also under "route.0x<destination>" (the card's routing
// matrix), and the properties of a channel's set-up also under
// "<connector>.<number>" ("out1.139").
// 0, 2 keyer output; 6 memory format; 8 mode update; 30 playback queue fill
// (read); 33, 34 capture memory set-up; 35 genlock source; 37 audio input
// source; 41 output blanking; 44 output channel id; 45 input number; 47
// ancillary set-up; 56 output engine (4 FIFO, 0 frame store); 57 capture
// engine; 58, 59 bypass relays; 71 routing word; 74 relay watchdog; 95 card
// family (read); 113 channel counts (read: inputs in bits 4-7, outputs in
// 0-3); 124 keyer word; 134 SD output; 137 SD input; 139 output video mode;
// 140 the selected input's video mode (read; 1024 without signal); 141
// whether the mode given in the value plays on the selected output (read
// with input: non-zero when it does).
inline constexpr int kBfcPropertyQueueFill = 30;
inline constexpr int kBfcPropertyGenlock = 35;
inline constexpr int kBfcPropertyOutputChannel = 44;
inline constexpr int kBfcPropertyInput = 45;
inline constexpr int kBfcPropertyEngine = 56;
inline constexpr int kBfcPropertyRoute = 71;
inline constexpr int kBfcPropertyChannels = 113;
inline constexpr int kBfcPropertyKeyer = 124;
inline constexpr int kBfcPropertyOutputMode = 139;
inline constexpr int kBfcPropertyInputMode = 140;
inline constexpr int kBfcPropertyModePlayable = 141;

// --- records ----------------------------------------------------------------------------------

// Records with the card library's byte offsets (packed; each starts on an
// 8-byte boundary, so only the fields the layout puts off their size's
// boundary are unaligned: read those by value or with memcpy).
#pragma pack(push, 1)
// What bfcGetCaptureVideoFrameInfoEx reports of the newest captured buffer.
struct alignas(8) BfcFrameInfo {
  uint64_t cardTimeUs;      // 0: card clock at the boundary that filled it
  uint32_t reserved0;       // 8
  int32_t bufferId;         // 12: -1 when no buffer was filled
  uint32_t framesCaptured;  // 16: since bfcVideoCaptureStart
  uint32_t framesDropped;   // 20: overruns and passed-over buffers since the start
  uint32_t fieldCount;      // 24: field count at which the buffer was completed
  uint8_t reserved1[26];    // 28
  uint32_t videoMode;       // 54
  uint8_t reserved2[6];     // 58
};
static_assert(sizeof(BfcFrameInfo) == 64 && offsetof(BfcFrameInfo, bufferId) == 12 &&
              offsetof(BfcFrameInfo, fieldCount) == 24 && offsetof(BfcFrameInfo, videoMode) == 54);

// The decode record of bfcDecodeHancFrameEx (664 bytes).
struct alignas(8) BfcHancDecode {
  void* audio;             // 0: destination of the decoded samples (interleaved)
  uint32_t channelMask;    // 8: bits 0-7 channels 0-7, bits 10-17 channels 8-15
  uint32_t sampleType;     // 12: 8 16-bit samples, 128 32-bit samples (24 significant bits)
  uint32_t samples;        // 16: out: samples decoded over all channels
  uint64_t timecode[4];    // 20: out: RP188 VITC, RP188 LTC, SD VITC, external LTC (ST 12-1 words, 0: none)
  uint8_t reserved0[24];   // 52
  uint8_t cleared[8];      // 76
  uint8_t reserved1[8];    // 84
  uint32_t audioSource;    // 92: 0 the embedded audio, 1 the card's AES input (silent on this card)
  uint8_t reserved2[68];   // 96
  uint32_t maxSamples;     // 164: the destination holds this many samples over all channels
  uint8_t reserved3[496];  // 168
};
static_assert(sizeof(BfcHancDecode) == 664 && offsetof(BfcHancDecode, timecode) == 20 &&
              offsetof(BfcHancDecode, audioSource) == 92 && offsetof(BfcHancDecode, maxSamples) == 164);

// The encode record of bfcEncodeHancFrameEx (584 bytes).
struct alignas(8) BfcHancEncode {
  int32_t audioGroupDbn[4];  // 0
  int32_t reserved0[4];      // 16
  uint32_t reserved1;        // 32
  uint64_t rp188Vitc;        // 36: ST 12-1 words of the frame
  void* hancBuffer;          // 44: the buffer the encode fills (0x40000 bytes)
  uint32_t videoMode;        // 52
  uint64_t rp188Ltc;         // 56
  uint64_t sdVitc;           // 64
  uint64_t ltc;              // 72: with its polarity bit
  uint8_t reserved2[504];    // 80
};
static_assert(sizeof(BfcHancEncode) == 584 && offsetof(BfcHancEncode, rp188Vitc) == 36 &&
              offsetof(BfcHancEncode, hancBuffer) == 44 && offsetof(BfcHancEncode, videoMode) == 52 &&
              offsetof(BfcHancEncode, ltc) == 72);

// Four channels joined into one multi-link channel (192 bytes): pairs of
// (card number, link), the link an input number (capture) or an output
// channel id (playout); the 32-bit value at 128 is 1 for inputs.
struct alignas(8) BfcMultiLink {
  uint32_t links[4][2];   // 0
  uint8_t reserved0[96];  // 32
  uint32_t input;         // 128
  uint8_t reserved1[60];  // 132
};
static_assert(sizeof(BfcMultiLink) == 192 && offsetof(BfcMultiLink, input) == 128);
#pragma pack(pop)

// Buffer codes of transfers: (kind << 16) | flags | (buffer id & 0xFFF);
// kinds 0 picture, 3 VANC, 4 HANC; bits 12-15 are flags the card ignores.
inline constexpr uint32_t kBfcKindPicture = 0;
inline constexpr uint32_t kBfcKindVanc = 3;
inline constexpr uint32_t kBfcKindHanc = 4;
inline constexpr size_t kBfcHancBytes = 0x40000;

// --- handles and cards -------------------------------------------------------------------------

BfcHandle bfcFactory();
void bfcDestroy(BfcHandle handle);
int bfcEnumerate(BfcHandle handle, int& cards);
// Binds the handle to card `cardNumber` (1-based); a bound handle is
// detached first.
int bfcAttach(BfcHandle handle, int cardNumber);
// Stops what the handle runs (capture, playback) and unbinds it.
int bfcDetach(BfcHandle handle);
int bfcQueryCardType(BfcHandle handle, int& cardType, int cardNumber);
// The rig's model of the first card of that type; "Unknown" for others.
const char16_t* bfcUtilsGetWStringForCardType(int cardType);
int bfcGetCardSerialNumber(BfcHandle handle, char* buffer, uint32_t bytes);

int bfcQueryCardProperty32(BfcHandle handle, int property, uint32_t& value);
int bfcSetCardProperty32(BfcHandle handle, int property, uint32_t value);

// Joins four channels (record) or returns to single link (null). Accepted
// for the four inputs 2, 3, 4, 5 or 12, 13, 14, 15, or the four outputs 0,
// 1, 6, 7 or 8, 9, 10, 11, of the attached card: the first connector of the
// group carries the whole UHD or 4K picture.
int bfcSetMultiLinkMode(BfcHandle handle, const BfcMultiLink* links);
// 1 while channels are joined (the record filled), 0 single link.
int bfcQueryMultiLinkMode(BfcHandle handle, BfcMultiLink* links);

// --- syncs -------------------------------------------------------------------------------------

// Waits for the next boundary of the selected input (output); the field
// count after it (two fields a frame).
int bfcWaitVideoInputSync(BfcHandle handle, uint32_t updateType, uint32_t& fieldCount);
int bfcWaitVideoOutputSync(BfcHandle handle, uint32_t updateType, uint32_t& fieldCount);

// --- video-mode facts ---------------------------------------------------------------------------

int bfcGetVideoWidth(uint32_t mode, uint32_t& width);
int bfcGetVideoHeight(uint32_t mode, uint32_t frameType, uint32_t& height);
int bfcGetVancHeight(uint32_t mode, uint32_t frameType, uint32_t& lines);
// Bytes of a VANC buffer of the mode (the last out-parameter; the three
// others are the buffer's row bytes, lines and samples per row).
int bfcGetVancInfo(uint32_t mode, uint32_t frameType, uint32_t dataType, uint32_t& rowBytes, uint32_t& lines,
                   uint32_t& rowSamples, uint32_t& bytes);
int bfcGetVideoBytesPerFrame(uint32_t mode, uint32_t frameType, uint32_t memoryFormat, uint32_t& bytes);
int bfcGetVideoBytesPerFrameGolden(uint32_t mode, uint32_t frameType, uint32_t memoryFormat, uint32_t& bytes);
// Width, height, frames per second (rounded), 1000/1001 rate (flag A),
// progressive (flag B); kBfcErrorArgument for an unknown mode.
int bfcUtilsGetFrameInfoForVideoModeExt(uint32_t mode, uint32_t& width, uint32_t& height, uint32_t& rate,
                                        uint32_t& rate1001, uint32_t& progressive);
const char* bfcUtilsGetStringForVideoMode(uint32_t mode);
// Samples of 48 kHz audio in frame `index` (0-4) of the mode's cadence.
uint32_t bfcUtilsGetAudioSamplesPerFrame(uint32_t mode, uint32_t index);

// --- memory and transfers ----------------------------------------------------------------------

// Page-aligned memory the card transfers into and out of (bfFree with the
// same size).
void* bfAlloc(size_t bytes);
void bfFree(size_t bytes, void* memory);

BfcSync bfcSyncInfoCreate(BfcHandle handle);
void bfcSyncInfoDelete(BfcHandle handle, BfcSync sync);
// 1 when the last transfer given to the object completed, 0 when it failed
// or none was given (transfers complete at once on this card).
int bfcSyncInfoWait(BfcHandle handle, BfcSync sync, uint32_t timeoutMs);

// --- capture -------------------------------------------------------------------------------------

int bfcVideoCaptureStart(BfcHandle handle);
int bfcVideoCaptureStop(BfcHandle handle);
// The newest captured buffer (older ones are passed over and counted as
// dropped). Its id stays readable until the next call; the call gives the
// previous one back to the card. `pending` is the number of filled buffers
// left. bufferId -1: nothing was filled.
int bfcGetCaptureVideoFrameInfoEx(BfcHandle handle, OVERLAPPED* overlapped, BfcFrameInfo& info, int compare,
                                  uint32_t* pending);
// A transfer from the buffer handed out by the last frame information
// (another id is refused): the picture in the memory format of property 34,
// the VANC (packets laid out as docs/bluefish.md says) or the HANC (the
// layout bfcDecodeHancFrameEx reads), at most `bytes`. The completion object
// may be null (complete on return). Negative on failure.
int bfcDmaReadFromCardAsync(BfcHandle handle, void* buffer, size_t bytes, BfcSync sync, uint32_t bufferCode,
                            uint32_t offset);
// Reads the samples of the channels of the record's mask and the four
// timecode words out of a HANC buffer read by a transfer.
int bfcDecodeHancFrameEx(BfcHandle handle, int cardType, const uint8_t* hanc, BfcHancDecode* record);

// --- playout -------------------------------------------------------------------------------------

int bfcVideoPlaybackStart(BfcHandle handle, int step, int loop);
int bfcVideoPlaybackStop(BfcHandle handle, int wait, int flush);
// FIFO: a free buffer of the output (waits up to two frames for one); the
// underrun count (frames the card sent again because nothing was queued).
int bfcVideoPlaybackAllocate(BfcHandle handle, void** address, uint32_t& bufferId, uint32_t& underruns, uint32_t flags);
// FIFO: queues an allocated buffer (id | 0x1000) for output.
int bfcVideoPlaybackPresent(BfcHandle handle, uint32_t& uniqueId, uint32_t bufferId, uint32_t count, int keep, int odd);
// FIFO: gives an allocated buffer back unused.
int bfcVideoPlaybackRelease(BfcHandle handle, uint32_t bufferId);
// Frame store (engine 0): store id (0-3) goes out from the next boundary on
// and stays on air until another store is shown; a store written to since
// it was last shown is what goes out.
int bfcRenderBufferUpdate(BfcHandle handle, uint32_t bufferId);
// A transfer into an output buffer: a FIFO buffer (allocated) or a frame
// store (0-3); the picture in the memory format of property 6, the VANC
// buffer (its packets parsed back as the card would), the HANC buffer (as
// bfcEncodeHancFrameEx fills it). A failed transfer leaves its buffer
// partly written.
int bfcDmaWriteToCardAsync(BfcHandle handle, const void* source, size_t bytes, BfcSync sync, uint32_t bufferCode,
                           uint32_t offset);
// Fills the record's HANC buffer with `sampleCount` samples of `channels`
// interleaved channels (sample type 8: 16-bit, 128: 32-bit) and the four
// timecode words. Channel flags: bit 0 on, one bit per group of four channels
// from bit 2.
int bfcEncodeHancFrameEx(BfcHandle handle, int cardType, BfcHancEncode* record, const void* samples, uint32_t channels,
                         uint32_t sampleCount, uint32_t sampleType, uint32_t channelFlags);

// --- VANC helpers ----------------------------------------------------------------------------------

// Blanks a VANC buffer of the mode (`lines` lines of `width` pixels).
int bfcUtilsInitVancBuffer(int cardType, uint32_t mode, uint32_t width, uint32_t lines, uint32_t* buffer);
// Places one packet of 10-bit words (ADF, DID, SDID/DBN, DC, user words,
// checksum) on VANC line `line` of a buffer from bfAlloc: `position` points
// into the buffer, the 32-bit words before it giving the packet's first
// sample in the line (kind 2 SD: every sample, lines of 720; kind 0 HD: the
// luma samples). Refused when the packet does not fit its line.
int bfcUtilsVancPktInsert(int cardType, int kind, uint32_t line, const uint16_t* words, uint32_t count,
                          uint32_t* position, uint32_t width);
