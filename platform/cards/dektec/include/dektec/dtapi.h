// The DekTec card library as the card plug-in calls it: the scan of
// hardware functions (one per port), devices attached by serial number,
// the I/O standard of a port (set and detected), and the matrix interface:
// a process whose row 0 runs on one port and calls a registered function
// once per frame with that frame's picture and audio. Our own layer over
// the simulated card core (docs/dektec.md), written from what the plug-in
// needs; records that the plug-in reads at byte offsets have them checked
// below.
//
// Cards and ports: the process rig's cards of vendor "dektec", in rig
// order. Each "sdi-in" or "sdi-out" connector of a card is one hardware
// function; its index on the card is its position among the card's
// connectors and its port number that index + 1. The serial number is the
// card's serial read as a decimal number (a card whose serial is not one
// is left out of every scan and attach). Category, type number and
// sub-type come from the model ("DTA-2154", "DTU-315", "DTE-3137", a
// trailing capital letter the sub-type: "DTA-2174B" is sub-type 2) or from
// the card properties "category", "type" and "subtype", which win. Every
// function has the matrix capabilities unless the card property "matrix"
// or "matrix2" is 0. The card properties "psf" and "level_b" (1) make
// detection report the segmented-frame and level-B codes of the pictures
// that have them. An I/O standard set on a port is kept in the card's
// property bag ("port<n>.io_std", the video standard code) and holds
// until it is set again.
//
// Matrix frames: row 0's picture is 8-bit 4:2:2 in U Y V Y order. For
// interlaced standards the first field buffer holds the picture's top
// rows (0, 2, 4 ...) and the second its bottom rows, whatever the order
// the fields are sent in; the 525-line standard's first field has one
// line more (244 and 243 lines). Progressive pictures come as one plane.
// The buffers are the card's, valid during the call only. A frame's status
// is 0 when it holds a picture; an input period that brought none (no
// signal, another standard than the port's, a card too late) is a call
// with status DTAPI_E_NO_FRAME. The 64-bit value at 0x18 counts the frames
// the input lost before this one (0 without a gap). Audio: an input's
// services are the embedded channel pairs of its signal; an output's
// channels each want the 48 kHz cadence's sample count of the frame. An
// output row that the callback leaves alone goes out black and silent.
//
// Results: 0 is success. A removed card fails every call (DTAPI_E_DEVICE)
// and ends its matrix callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Dtapi {

using DTAPI_RESULT = unsigned int;

// The library's own state behind the classes below.
namespace lib {
struct DeviceState;
struct PortState;
struct ProcessState;
}  // namespace lib

// --- results ---------------------------------------------------------------------

inline constexpr DTAPI_RESULT DTAPI_OK = 0;
inline constexpr DTAPI_RESULT DTAPI_E_ATTACHED = 0x1001;        // the object is attached already
inline constexpr DTAPI_RESULT DTAPI_E_NOT_ATTACHED = 0x1002;    // the device is not attached
inline constexpr DTAPI_RESULT DTAPI_E_NO_SUCH_DEVICE = 0x1003;  // no card of that serial number
inline constexpr DTAPI_RESULT DTAPI_E_DEVICE = 0x1004;          // the card was removed
inline constexpr DTAPI_RESULT DTAPI_E_INVALID_ARG = 0x1005;     // an argument out of range, a null buffer
inline constexpr DTAPI_RESULT DTAPI_E_NO_SUCH_PORT = 0x1006;    // no port of that number (or of that direction)
inline constexpr DTAPI_RESULT DTAPI_E_NOT_SUPPORTED = 0x1007;   // a standard or setting the port does not carry
inline constexpr DTAPI_RESULT DTAPI_E_NO_SIGNAL = 0x1008;       // detection: nothing at the input
inline constexpr DTAPI_RESULT DTAPI_E_IN_USE = 0x1009;          // the port runs for another matrix process
inline constexpr DTAPI_RESULT DTAPI_E_STARTED = 0x100A;         // the process runs; stop it first
inline constexpr DTAPI_RESULT DTAPI_E_NOT_SET_UP = 0x100B;      // a row without port, configuration or callback
inline constexpr DTAPI_RESULT DTAPI_E_INVALID_ROW = 0x100C;     // rows other than 0
inline constexpr DTAPI_RESULT DTAPI_E_BUF_TOO_SMALL = 0x100D;   // not one sample frame fits
inline constexpr DTAPI_RESULT DTAPI_E_NO_FRAME = 0x100E;        // a matrix frame's status: no picture this period
inline constexpr DTAPI_RESULT DTAPI_E_IN_CALLBACK = 0x100F;     // stop or reset from the process's own callback

// --- hardware functions ----------------------------------------------------------

inline constexpr int DTAPI_CAT_PCI = 0;
inline constexpr int DTAPI_CAT_USB = 1;
inline constexpr int DTAPI_CAT_NW = 3;

inline constexpr int DTAPI_CHAN_INPUT = 1;   // channel-type flags
inline constexpr int DTAPI_CHAN_OUTPUT = 2;

// A set of capabilities, each a number below 256.
class DtCaps {
 public:
  constexpr DtCaps() = default;
  constexpr explicit DtCaps(int capability) {
    if (capability >= 0 && capability < 256) bits_[capability / 64] = uint64_t{1} << (capability % 64);
  }
  constexpr DtCaps operator&(const DtCaps& o) const {
    DtCaps r;
    for (int i = 0; i < 4; ++i) r.bits_[i] = bits_[i] & o.bits_[i];
    return r;
  }
  constexpr DtCaps operator|(const DtCaps& o) const {
    DtCaps r;
    for (int i = 0; i < 4; ++i) r.bits_[i] = bits_[i] | o.bits_[i];
    return r;
  }
  constexpr DtCaps& operator|=(const DtCaps& o) { return *this = *this | o; }
  constexpr bool IsEmpty() const { return (bits_[0] | bits_[1] | bits_[2] | bits_[3]) == 0; }
  constexpr bool operator==(const DtCaps& o) const = default;

 private:
  uint64_t bits_[4] = {};
};

inline constexpr DtCaps DTAPI_CAP_MATRIX{53};   // the matrix interface
inline constexpr DtCaps DTAPI_CAP_MATRIX2{54};  // the matrix interface, second generation

struct DtDeviceDesc {
  int m_Category = 0;    // DTAPI_CAT_*
  int64_t m_Serial = 0;
  int m_TypeNumber = 0;  // 2154 for a DTA-2154
  int m_SubType = 0;     // 0 none, n the n-th capital letter
};

// One hardware function (one port) as the scan describes it.
struct DtHwFuncDesc {
  DtDeviceDesc m_DvcDesc;
  int m_ChanType = 0;    // DTAPI_CHAN_INPUT, DTAPI_CHAN_OUTPUT
  DtCaps m_Flags;        // the capability set
  int m_IndexOnDvc = 0;  // 0-based
  int m_Port = 0;        // 1-based, the number of every port call
};

// Describes at most `numEntries` hardware functions of the machine into
// `hwFuncs`, in rig order, and their number in `numEntriesResult`; more
// functions than entries are not an error (the first ones are given).
// DTAPI_E_INVALID_ARG for a null array with entries or a negative count.
DTAPI_RESULT DtapiHwFuncScan(int numEntries, int& numEntriesResult, DtHwFuncDesc* hwFuncs, bool includeNetwork = false,
                             int scanOrder = 0);

// --- standards ---------------------------------------------------------------------

// Video standard codes.
inline constexpr int DTAPI_VIDSTD_1080P50 = 0x32;
inline constexpr int DTAPI_VIDSTD_1080P50B = 0x33;
inline constexpr int DTAPI_VIDSTD_1080P59_94 = 0x34;
inline constexpr int DTAPI_VIDSTD_1080P59_94B = 0x35;
inline constexpr int DTAPI_VIDSTD_1080P60 = 0x36;
inline constexpr int DTAPI_VIDSTD_1080P60B = 0x37;
inline constexpr int DTAPI_VIDSTD_1080I50 = 0x3D;
inline constexpr int DTAPI_VIDSTD_1080I59_94 = 0x3E;
inline constexpr int DTAPI_VIDSTD_1080I60 = 0x3F;
inline constexpr int DTAPI_VIDSTD_1080P23_98 = 0x40;
inline constexpr int DTAPI_VIDSTD_1080P24 = 0x41;
inline constexpr int DTAPI_VIDSTD_1080P25 = 0x42;
inline constexpr int DTAPI_VIDSTD_1080P29_97 = 0x43;
inline constexpr int DTAPI_VIDSTD_1080P30 = 0x44;
inline constexpr int DTAPI_VIDSTD_1080PSF25 = 0x47;
inline constexpr int DTAPI_VIDSTD_1080PSF29_97 = 0x48;
inline constexpr int DTAPI_VIDSTD_1080PSF30 = 0x49;
inline constexpr int DTAPI_VIDSTD_720P50 = 0x4F;
inline constexpr int DTAPI_VIDSTD_720P59_94 = 0x50;
inline constexpr int DTAPI_VIDSTD_720P60 = 0x51;
inline constexpr int DTAPI_VIDSTD_525I59_94 = 0x52;
inline constexpr int DTAPI_VIDSTD_625I50 = 0x53;

// I/O configuration: the group of the I/O standard, its values (the
// interface) and sub-values (the picture standard, named by its video
// standard code).
inline constexpr int DTAPI_IOCONFIG_IOSTD = 1;
inline constexpr int DTAPI_IOCONFIG_SDI = 0x200;    // 525 and 625 lines
inline constexpr int DTAPI_IOCONFIG_HDSDI = 0x201;  // 720p, 1080i, 1080p up to 30 and segmented frames
inline constexpr int DTAPI_IOCONFIG_3GSDI = 0x202;  // 1080p 50 to 60, levels A and B

// DTAPI_E_INVALID_ARG for a code or pair the library does not know.
DTAPI_RESULT DtapiVidStd2IoStd(int vidStd, int& value, int& subValue);
DTAPI_RESULT DtapiIoStd2VidStd(int value, int subValue, int& vidStd);

// --- devices -------------------------------------------------------------------------

class DtDevice {
 public:
  DtDevice();
  ~DtDevice();
  DtDevice(const DtDevice&) = delete;
  DtDevice& operator=(const DtDevice&) = delete;

  // DTAPI_E_ATTACHED when attached already, DTAPI_E_NO_SUCH_DEVICE when no
  // card has that serial number (or it was removed).
  DTAPI_RESULT AttachToSerial(int64_t serial);
  DTAPI_RESULT Detach();
  bool IsAttached();
  // Group DTAPI_IOCONFIG_IOSTD only (others DTAPI_E_NOT_SUPPORTED); the two
  // extra parameters must be -1. DTAPI_E_IN_USE while the port runs.
  DTAPI_RESULT SetIoConfig(int port, int group, int value, int subValue, int64_t parXtra0 = -1, int64_t parXtra1 = -1);
  // The I/O standard of the signal at an input port now; DTAPI_E_NO_SIGNAL
  // without one, DTAPI_E_NOT_SUPPORTED for a picture the library has no
  // standard for.
  DTAPI_RESULT DetectIoStd(int port, int& value, int& subValue);
  // The capability set of a port.
  DTAPI_RESULT GetCaps(int port, DtCaps& caps);

 private:
  friend class DtMxPort;
  std::shared_ptr<lib::DeviceState> impl_;
};

// --- the matrix interface -----------------------------------------------------------

// A port of a matrix process.
class DtMxPort {
 public:
  DtMxPort();
  ~DtMxPort();
  // The physical port `port` (1-based) of an attached device; the two
  // further arguments (a port split and a delay) must be 0.
  DTAPI_RESULT AddPhysicalPort(DtDevice* device, int port, int split = 0, int delay = 0);

 private:
  friend class DtMxProcess;
  std::shared_ptr<lib::PortState> impl_;
};

inline constexpr int DTAPI_SCALING_OFF = 1;
inline constexpr int DTAPI_PXFMT_UYVY422_8B = 8;
inline constexpr int DTAPI_LINEALIGN_NONE = 0;
inline constexpr int DTAPI_SVCTYPE_PCM = 3;

// One entry of a row's audio list: an audio group (four embedded
// channels, 4 x m_Index to 4 x m_Index + 3) the row carries.
struct DtMxAudioConfig {
  int m_Index = 0;
  bool m_Passthrough = false;  // must be false
  int m_Delay = 0;             // samples; must be 0
};

// How a row runs. Members at fixed offsets in the 64-bit layout.
struct DtMxRowConfig {
  DtMxRowConfig() = default;

  int32_t m_Reserved0[2] = {};
  bool m_Enable = false;          // 8
  int32_t m_RowSize = 1;          // 12: frames per callback (1)
  uint8_t m_Reserved1[32] = {};
  // Video.
  bool m_VideoEnable = false;     // 48
  int32_t m_VidStartLine1 = 1;    // 52: first line of field 1 (1)
  int32_t m_VidNumLines1 = -1;    // 56: lines of field 1 (-1: all)
  int32_t m_VidStartLine2 = 1;    // 60
  int32_t m_VidNumLines2 = -1;    // 64
  int32_t m_VidScaling = DTAPI_SCALING_OFF;  // 68
  int32_t m_VidPixelFormat = 0;   // 72: DTAPI_PXFMT_UYVY422_8B
  int32_t m_Reserved2 = 0;
  int32_t m_VidLineAlignment = DTAPI_LINEALIGN_NONE;  // 80
  int32_t m_Reserved3 = 0;
  // Audio.
  bool m_AudioEnable = false;     // 88
  uint8_t m_Reserved4[7] = {};
  bool m_AudioDeEmbedAll = false; // 96: an input's services are all the pairs it carries
  uint8_t m_Reserved5[7] = {};
  int32_t m_AudioOutputMode = 0;  // 104: 0, embedded 32-bit PCM
  uint8_t m_Reserved6[28] = {};
  // Further data (ancillary packets and timecode); accepted and not carried.
  bool m_AuxEnable = false;       // 136
  uint8_t m_Reserved7[7] = {};
  bool m_AuxAnc = false;          // 144
  uint8_t m_Reserved8[7] = {};
  bool m_AuxTimecode = false;     // 152
  uint8_t m_Reserved9[7] = {};
  // The audio groups of an output row.
  DtMxAudioConfig m_AudioGroups[4] = {};
  int32_t m_NumAudioGroups = 0;

  // Appends an entry to the audio list; false when it is full.
  bool AudioGroupAdd(const DtMxAudioConfig& entry);
};
static_assert(offsetof(DtMxRowConfig, m_Enable) == 8 && offsetof(DtMxRowConfig, m_RowSize) == 12);
static_assert(offsetof(DtMxRowConfig, m_VideoEnable) == 48 && offsetof(DtMxRowConfig, m_VidStartLine1) == 52 &&
              offsetof(DtMxRowConfig, m_VidNumLines1) == 56 && offsetof(DtMxRowConfig, m_VidStartLine2) == 60 &&
              offsetof(DtMxRowConfig, m_VidNumLines2) == 64 && offsetof(DtMxRowConfig, m_VidScaling) == 68 &&
              offsetof(DtMxRowConfig, m_VidPixelFormat) == 72 && offsetof(DtMxRowConfig, m_VidLineAlignment) == 80);
static_assert(offsetof(DtMxRowConfig, m_AudioEnable) == 88 && offsetof(DtMxRowConfig, m_AudioDeEmbedAll) == 96 &&
              offsetof(DtMxRowConfig, m_AudioOutputMode) == 104);
static_assert(offsetof(DtMxRowConfig, m_AuxEnable) == 136 && offsetof(DtMxRowConfig, m_AuxAnc) == 144 &&
              offsetof(DtMxRowConfig, m_AuxTimecode) == 152);

// One plane of a frame buffer (24 bytes).
struct DtMxPlaneBuf {
  uint8_t* m_pBuf;      // 0
  int32_t m_BufSize;    // 8: bytes
  int32_t m_Stride;     // 12: bytes from one line to the next
  int32_t m_Reserved;   // 16
  int32_t m_NumLines;   // 20
};
static_assert(sizeof(DtMxPlaneBuf) == 24 && offsetof(DtMxPlaneBuf, m_BufSize) == 8 &&
              offsetof(DtMxPlaneBuf, m_NumLines) == 20);

// The buffer of one field (or of a progressive picture): 96 bytes.
struct DtMxVideoBuf {
  DtMxPlaneBuf m_Planes[3];   // 0
  int32_t m_NumPlanes;        // 0x48
  int32_t m_PixelFormat;      // 0x4C
  int32_t m_Scaling;          // 0x50
  int32_t m_Width;            // 0x54: pixels
  int32_t m_Height;           // 0x58: lines of this buffer
  int32_t m_Reserved;
};
static_assert(sizeof(DtMxVideoBuf) == 0x60 && offsetof(DtMxVideoBuf, m_NumPlanes) == 0x48 &&
              offsetof(DtMxVideoBuf, m_Width) == 0x54 && offsetof(DtMxVideoBuf, m_Height) == 0x58);

// An audio service of a frame (56 bytes): a group of channels sent together.
struct DtMxAudioService {
  bool m_Valid;               // 0
  int32_t m_Type;             // 4: DTAPI_SVCTYPE_PCM
  int32_t m_ChanIdx[4];       // 8: the channels (indices into the frame's channel array)
  int32_t m_NumChanIdx;       // 24
  int32_t m_Reserved0;
  int32_t m_BitsPerSample;    // 0x20
  bool m_NonPcm;              // 0x24: false for PCM
  int32_t m_SampleRate;       // 0x28
  int32_t m_Index;            // 0x2C: the service's position
  int64_t m_Reserved1;

  // Adds a channel to the service; false when it holds four.
  bool ChannelAdd(int channel);
  // Takes the settings (PCM, 16, 24 or 32 bits, 48 kHz, channels 0 to 15);
  // DTAPI_E_INVALID_ARG otherwise.
  DTAPI_RESULT ApplyChanges();
};
static_assert(sizeof(DtMxAudioService) == 56 && offsetof(DtMxAudioService, m_Type) == 4 &&
              offsetof(DtMxAudioService, m_ChanIdx) == 8 && offsetof(DtMxAudioService, m_BitsPerSample) == 0x20 &&
              offsetof(DtMxAudioService, m_NonPcm) == 0x24 && offsetof(DtMxAudioService, m_SampleRate) == 0x28);

// An audio channel of a frame (88 bytes).
struct DtMxAudioChannel {
  int32_t m_Index;            // 0: 0 to 15
  int32_t m_Reserved0[3];
  int32_t m_ServiceIdx;       // 0x10: the service it belongs to (-1: none)
  int32_t m_Reserved1;
  int32_t* m_pBuf;            // 0x18: output: the channel's 32-bit samples (input: null)
  int32_t m_BufSize;          // 0x20: samples the buffer holds
  int32_t m_NumValid;         // 0x24: samples set (output) or carried (input)
  uint8_t m_Reserved2[40];
  int32_t m_NumSamples;       // 0x50: output: samples the frame wants
  int32_t m_Reserved3;
};
static_assert(sizeof(DtMxAudioChannel) == 88 && offsetof(DtMxAudioChannel, m_ServiceIdx) == 0x10 &&
              offsetof(DtMxAudioChannel, m_pBuf) == 0x18 && offsetof(DtMxAudioChannel, m_NumValid) == 0x24 &&
              offsetof(DtMxAudioChannel, m_NumSamples) == 0x50);

// The audio of a frame.
struct DtMxAudioData {
  DtMxAudioService* m_Services;  // the service list
  int32_t m_NumServices;
  DtMxAudioChannel* m_Channels;  // the channel array
  int32_t m_NumChannels;

  // Input: the samples of service `service` interleaved at `width` bits
  // (16, 24 or 32, little-endian): `bytesInSamplesOut` gives the room in
  // bytes and receives the samples of all the service's channels (as many
  // whole sample frames as fit). DTAPI_E_BUF_TOO_SMALL when not one fits.
  DTAPI_RESULT GetPcm(int service, uint8_t* buffer, int& bytesInSamplesOut, int width) const;
  // Output: the frame's channels as they are now go out with it.
  DTAPI_RESULT CommitChanges();

  void* m_pLib;  // the library's
};

// One frame of a row.
struct DtMxFrame {
  int64_t m_Frame;             // 0: the port's frame number
  int64_t m_RefTime;           // 8: card time of the frame, ns
  DTAPI_RESULT m_Status;       // 0x10
  int32_t m_Reserved0;
  int64_t m_NumLost;           // 0x18: frames lost before this one (input)
  uint8_t m_Reserved1[0x60];
  DtMxVideoBuf m_Video[2];     // 0x80: field 1 (or the picture), field 2
  uint8_t m_Reserved2[8];
  DtMxAudioData m_Audio;       // 0x148
};
static_assert(offsetof(DtMxFrame, m_Status) == 0x10 && offsetof(DtMxFrame, m_NumLost) == 0x18 &&
              offsetof(DtMxFrame, m_Video) == 0x80 && offsetof(DtMxFrame, m_Audio) == 0x148);

struct DtMxRowData {
  DtMxFrame* m_CurFrame;
  int32_t m_RowId;
};

// What a callback gets: the rows of the process.
struct DtMxData {
  DtMxRowData* m_Rows;
  int32_t m_NumRows;
  int64_t m_Phase;  // the number of the call since the start
};

using DtMxCallbackFunc = void (*)(DtMxData* data, void* opaque);

// A matrix process: row 0 on one port, a per-frame callback on the card's
// thread. Calls may come from any thread; stop and reset wait for a
// callback in progress (DTAPI_E_IN_CALLBACK from the callback itself).
class DtMxProcess {
 public:
  DtMxProcess();
  ~DtMxProcess();  // stops
  DtMxProcess(const DtMxProcess&) = delete;
  DtMxProcess& operator=(const DtMxProcess&) = delete;

  DTAPI_RESULT AttachRowToInput(int row, const DtMxPort& port);
  DTAPI_RESULT AttachRowToOutput(int row, const DtMxPort& port, int delay = 0);
  DTAPI_RESULT SetRowConfig(int row, const DtMxRowConfig& config);
  DTAPI_RESULT AddMatrixCbFunc(DtMxCallbackFunc func, void* opaque);
  DTAPI_RESULT Start();
  // DTAPI_OK also when it was not running.
  DTAPI_RESULT Stop();
  // Stops and forgets the rows and the callback.
  DTAPI_RESULT Reset();

 private:
  std::unique_ptr<lib::ProcessState> impl_;
};

}  // namespace Dtapi
