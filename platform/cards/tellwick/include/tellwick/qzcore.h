// The Tellwick device library as the card plug-in calls it: devices with
// their information records, and read and write channels whose memory the
// card fills or takes at its own pace, each buffer signalled by an event.
// Our own layer over the simulated card core (docs/tellwick.md): the
// devices are the process rig's cards of vendor "tellwick" (in rig order),
// their inputs the card's "sdi-in" and "hdmi-in" connectors and their
// outputs its "sdi-out" connectors, in the card's order.
//
// Results: a call answers nonzero on success (a channel handle for the
// init calls) and 0 on failure with the thread's last Windows error set:
// ERROR_INVALID_PARAMETER (a null record, an index outside the device,
// settings the card cannot run), ERROR_NOT_READY (the library not
// initialised, the device not opened, no signal to size a channel for),
// ERROR_BUSY (the input or output already has a channel of that kind, here
// or in another process), ERROR_INVALID_HANDLE (a channel handle that is
// not, or no longer, one), ERROR_DEV_NOT_EXIST (the card was removed).
//
// Read channels (docs/tellwick.md, "Read channels"): two buffers, each with
// an auto-reset event and a record of its card time stamp and byte count.
// Progressive standards alternate the buffers frame by frame; interlaced
// ones share one frame memory (buffer 0 the field that comes first, buffer
// 1 the other, one line apart), the second field signalled half a frame
// after the first. A buffer is the client's from its event until the next
// event of the channel: then the card starts refilling it, its record's
// byte count reads 0 and its bytes hold the poison pattern (0xDEADBEEF)
// until it is filled again.
//
// Write channels: the video memory is taken into the next frame on the
// wire at each boundary of the card, then event A is set (the two A events
// alternate); with several frame slots (a card property) the slot to fill
// is in the channel status and event B is set instead. The audio memory is
// two halves played one after the other at 48 kHz; a half the card has
// played is set to zero and its event set, so a half nobody wrote plays
// silence.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

// A channel: 0 is none.
typedef uint64_t QZCHANNEL;

// --- video standards (standard masks; bit 0x200000 marks the 1000/1001 rates) --
inline constexpr uint32_t kQzStandard1001 = 0x200000;
inline constexpr uint32_t kQzStandard480i = 0x1;          // 59.94 fields per second
inline constexpr uint32_t kQzStandard576i = 0x10;         // 50 fields
inline constexpr uint32_t kQzStandard720p50 = 0x2000000;
inline constexpr uint32_t kQzStandard720p5994 = 0x20200000;
inline constexpr uint32_t kQzStandard720p60 = 0x20000000;
inline constexpr uint32_t kQzStandard1080i50 = 0x4000000;
inline constexpr uint32_t kQzStandard1080i5994 = 0x40200000;
inline constexpr uint32_t kQzStandard1080i60 = 0x40000000;
inline constexpr uint32_t kQzStandard1080p50 = 0x8000000;
inline constexpr uint32_t kQzStandard1080p5994 = 0x80200000;
inline constexpr uint32_t kQzStandard1080p60 = 0x80000000;

// Device types (QzDeviceInfo::type).
inline constexpr uint16_t kQzDeviceType4 = 4;
inline constexpr uint16_t kQzDeviceType3333 = 3333;

// Write channel pixel formats (QzVideoOutputSettings::pixelFormat).
inline constexpr uint32_t kQzPixelYuv422 = 1;  // 8-bit U Y V Y rows
inline constexpr uint32_t kQzPixelRgba = 2;    // 8-bit B G R A rows, top row first

// --- records -------------------------------------------------------------------

struct QzDeviceInfo {
  uint16_t type;
  char name[1032];  // zero-terminated
  uint16_t inputs;
  uint8_t reserved1036[6];
  uint16_t outputs;
  uint8_t reserved1044[12];
};
static_assert(sizeof(QzDeviceInfo) == 1056 && offsetof(QzDeviceInfo, name) == 2 &&
              offsetof(QzDeviceInfo, inputs) == 1034 && offsetof(QzDeviceInfo, outputs) == 1042);

// What an input offers (each byte nonzero = yes).
struct QzInputInfo {
  uint8_t reserved0[4];
  uint8_t embeddedAudio;  // 4
  uint8_t reserved5;
  uint8_t digitalVideo;   // 6: SDI video (else analogue video)
  uint8_t sd;             // 7: 525 and 625 lines
  uint8_t reserved8[3];
  uint8_t hd720p;         // 11
  uint8_t hd1080i;        // 12
  uint8_t hd1080p;        // 13
  uint8_t reserved14[14];
  uint8_t analogueAudio;  // 28
  uint8_t reserved29;
  uint8_t digitalAudio;   // 30
  uint8_t reserved31[9];
};
static_assert(sizeof(QzInputInfo) == 40 && offsetof(QzInputInfo, analogueAudio) == 28);

// What an output offers (each byte nonzero = yes).
struct QzOutputInfo {
  uint8_t reserved0[4];
  uint8_t sdi;            // 4: SDI sync and SDI audio
  uint8_t reserved5;
  uint8_t analogue;       // 6: analogue sync and video
  uint8_t sd;             // 7
  uint8_t reserved8[3];
  uint8_t hd720p;         // 11
  uint8_t hd1080i;        // 12
  uint8_t hd1080p;        // 13
  uint8_t reserved14[14];
  uint8_t analogueAudio;  // 28
  uint8_t reserved29;
  uint8_t digitalAudio;   // 30
  uint8_t reserved31[9];
};
static_assert(sizeof(QzOutputInfo) == 40 && offsetof(QzOutputInfo, digitalAudio) == 30);

// A video read channel. The card uses the input and the standard (0: the
// standard at the input when the channel is made); the other fields are
// kept as given.
struct QzVideoChannelSettings {
  uint32_t input;
  uint32_t syncSource;
  uint32_t reserved8;
  int32_t sourceRect[4];
  int32_t targetRect[4];
  uint32_t standard;  // 44
  uint32_t value48;
  uint32_t aspectX;
  uint32_t aspectY;
  uint32_t analogueVideo;  // 60
  uint8_t reserved64[16];
  uint32_t reserved80;
  uint32_t value84;
  uint32_t reserved88;
  uint32_t value92;
  uint32_t flags96;
  uint32_t reserved100;
};
static_assert(sizeof(QzVideoChannelSettings) == 104 && offsetof(QzVideoChannelSettings, standard) == 44 &&
              offsetof(QzVideoChannelSettings, flags96) == 96);

// An audio read channel: 48000 samples per second of 16 bits, 1 to 16
// channels interleaved.
struct QzAudioChannelSettings {
  uint32_t input;
  uint32_t analogue;  // 4: the analogue inputs (the simulated card routes the signal's audio there too)
  uint32_t sampleRate;
  uint32_t bytesPerSecond;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
  uint32_t value20;
  uint8_t reserved24[28];
  uint32_t channels;  // 52
};
static_assert(sizeof(QzAudioChannelSettings) == 56 && offsetof(QzAudioChannelSettings, channels) == 52);

// A video write channel.
struct QzVideoOutputSettings {
  uint32_t output;
  uint32_t syncType;  // 0 analogue, 1 SDI, 2 free run
  uint32_t pixelFormat;
  uint32_t standard;
  uint32_t overlayProgram;
  uint32_t overlayPreview;
  uint8_t reserved24[24];
  uint32_t bypass;  // 48
  uint8_t reserved52[16];
  uint32_t value68;
  uint32_t value72;
  uint32_t value76;
  uint32_t value80;
  uint32_t flags84;
  uint32_t reserved88;
};
static_assert(sizeof(QzVideoOutputSettings) == 92 && offsetof(QzVideoOutputSettings, bypass) == 48 &&
              offsetof(QzVideoOutputSettings, flags84) == 84);

// An audio write channel: 16-bit samples at 48000 per second, two channels
// for every stereo pair the mask enables (bit n - 1: pair n).
#pragma pack(push, 2)
struct QzAudioOutputSettings {
  uint32_t output;
  uint16_t reserved4;
  uint16_t reserved6;
  uint32_t sampleRate;
  uint32_t bytesPerSecond;
  uint16_t value16;
  uint16_t bitsPerSample;
  uint8_t reserved20[22];
  uint32_t stereoPairs;  // 42
};
#pragma pack(pop)
static_assert(sizeof(QzAudioOutputSettings) == 46 && offsetof(QzAudioOutputSettings, stereoPairs) == 42);

// One buffer's state: its card time stamp (nanoseconds of the card's
// clock) and the bytes it holds (0 while the card refills it). Read both
// before and after a copy: the copy holds what the stamp names only when
// neither changed meanwhile.
struct QzBufferRecord {
  int64_t stamp;
  uint32_t bytes;
  uint32_t reserved;
};
static_assert(sizeof(QzBufferRecord) == 16);

struct QzChannelMemory {
  uint8_t* buffer;        // 0: buffer 0, the start of the channel's memory
  uint32_t size;          // 8: bytes of the whole memory
  uint32_t step;          // 12: buffer 1 starts this many bytes after buffer 0
  HANDLE event0;          // 16: buffer 0 (read), event A (video write), half 0 (audio write)
  HANDLE event1;          // 24: buffer 1, the other event A, half 1
  uint8_t reserved32[24];
  HANDLE eventB;          // 56: video write with slots
  uint8_t reserved64[16];
  QzBufferRecord* records;  // 80: read channels: the records of buffers 0 and 1
  uint8_t reserved88[24];
  uint64_t slotStride;    // 112: video write: bytes from one slot to the next
};
static_assert(sizeof(QzChannelMemory) == 120 && offsetof(QzChannelMemory, event0) == 16 &&
              offsetof(QzChannelMemory, eventB) == 56 && offsetof(QzChannelMemory, records) == 80 &&
              offsetof(QzChannelMemory, slotStride) == 112);

struct QzChannelStatus {
  uint8_t reserved0[24];
  uint32_t standard;     // 24: read channels: the standard at the input (0: no signal or none known)
  uint8_t reserved28[4];
  uint8_t audioPacing;   // 32: audio read channels: pace on the audio buffers
  uint8_t reserved33[35];
  uint32_t slot;         // 68: video write channels: the slot to fill
  uint8_t reserved72[4];
};
static_assert(sizeof(QzChannelStatus) == 76 && offsetof(QzChannelStatus, standard) == 24 &&
              offsetof(QzChannelStatus, audioPacing) == 32 && offsetof(QzChannelStatus, slot) == 68);

// --- calls -------------------------------------------------------------------------

// Initialises the library (flags 0x20001); the number of devices, negative
// when no rig can be read. Each successful call is matched by a qzClose.
int qzInitEx(uint32_t flags);
// Undoes one qzInitEx; the last one releases every channel and closes
// every device (counted as leaked in the misuse counters).
int qzClose();
int qzOpenDevice(int device);
int qzCloseDevice(int device);
int qzGetDeviceInformation(int device, QzDeviceInfo* info);
int qzGetInputInformation(int device, uint16_t input, QzInputInfo* info);
int qzGetOutputInformation(int device, uint16_t output, QzOutputInfo* info);
// Default read settings of a video input: standard 0 (what the input
// carries when the channel is made), everything else as a capture sets it.
int qzGetVideoInputChannelSettings(int device, QzVideoChannelSettings* settings);
QZCHANNEL qzInitVideoChannelForRead(int device, const QzVideoChannelSettings* settings);
QZCHANNEL qzInitAudioChannelForRead(int device, const QzAudioChannelSettings* settings);
QZCHANNEL qzInitVideoChannelForWrite(int device, const QzVideoOutputSettings* settings);
QZCHANNEL qzInitAudioChannelForWrite(int device, const QzAudioOutputSettings* settings);
int qzGetMemory(QZCHANNEL channel, QzChannelMemory* memory);
int qzStart(QZCHANNEL channel);
int qzStop(QZCHANNEL channel);
// Stops and releases; 0 is accepted and does nothing.
int qzReleaseChannel(QZCHANNEL channel);
int qzGetChannelStatus(QZCHANNEL channel, QzChannelStatus* status);

// --- what the simulated card lets tests see (our addition) ---------------------------

enum QzSimChannelKind { kQzSimVideoRead = 0, kQzSimAudioRead = 1, kQzSimVideoWrite = 2, kQzSimAudioWrite = 3 };

// The settings record the last channel of that kind on the device's input
// or output `index` was made with (copied into `record`, at most `bytes`);
// false when there was none since qzInitEx.
bool QzSimSettingsGet(int device, int kind, int index, void* record, size_t bytes);

struct QzSimCounters {
  int64_t events = 0;            // buffers signalled (read: per channel; write: video takes)
  int64_t audioEvents = 0;       // audio buffers or halves signalled
  int64_t poisoned = 0;          // read buffers poisoned at the end of their time
  int64_t writesAfterReturn = 0; // poisoned read buffers found changed at their refill
  int64_t halvesPlayed = 0;      // write: audio halves played
  int64_t silentHalves = 0;      // write: of them, all zero
};
// The counters of the device's input or output `index` (read kinds: the
// input; write kinds: the output), since qzInitEx.
bool QzSimCountersGet(int device, int kind, int index, QzSimCounters* counters);

struct QzSimMisuse {
  int64_t unknownHandles = 0;    // calls with a handle never given or already released
  int64_t leakedChannels = 0;    // channels still there when their device closed
};
QzSimMisuse QzSimMisuseGet();
