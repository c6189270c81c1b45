// The DELTACAST card library as the card plug-in calls it: boards, their
// numbered properties, receive and transmit streams, slots with picture,
// audio, timecode, captions and ancillary packets, and the ST 2110 port
// set-up. Our own layer over the simulated card core (docs/deltacast.md):
// the boards are the process rig's cards of vendor "deltacast" (in rig
// order), every board property lives in the card's property bag (keyed
// "0x01000004", ...), and streams run on the card's connectors.
//
// Every call returns 0 on success or one of the result codes below; calls
// on a handle that is unknown or closed answer kVhdInvalidHandle and change
// nothing. Handles are 64-bit and never reused within a process.
//
// Streams and connectors: receive stream types 0, 1, 9, 10, 20-23 run on
// the connectors "rx0" .. "rx7", transmit types 2, 3, 11, 12, 33-36 on
// "tx0" .. "tx7"; the dual-link types 15 (rx0 + rx1), 16 (rx2 + rx3), 17
// (tx0 + tx1) and 18 (tx2 + tx3) join two single-link connectors, one eye
// (buffer 0 and 1 of a slot) each. On an IP board (type 11) receive type 0
// runs on the card's "ip-in" connector and transmit type 2 on "ip-out".
//
// Slot buffers by the stream's layout (property kVhdStreamLayout): 0, 8-bit
// 4:2:2 in U Y V Y order, fields stored apart (field 1's lines, then field
// 2's) for the field standards, and the 525-line standard with one more
// line (487); kVhdLayoutPlanar10, planar 4:2:2 in 16-bit containers (Y, Cb,
// Cr planes); kVhdLayoutKeyed, 4 bytes a pixel: each line holds the fill
// (U Y V Y) and then the key (a U Y V Y line of neutral chroma whose luma
// is the key); only the fill goes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

// --- results -------------------------------------------------------------------
inline constexpr ULONG kVhdOk = 0;
inline constexpr ULONG kVhdFailed = 1;             // a call the card refused (bad state, no room)
inline constexpr ULONG kVhdInvalidHandle = 2;      // unknown or closed handle, null out-pointer
inline constexpr ULONG kVhdInvalidIndex = 3;       // no board or stream of that number
inline constexpr ULONG kVhdInvalidProperty = 4;    // a property the board or stream does not have
inline constexpr ULONG kVhdNoSignal = 5;           // nothing at the input to start on
inline constexpr ULONG kVhdBusy = 6;               // the connector runs for someone else
inline constexpr ULONG kVhdNotStarted = 7;         // the stream is not running
inline constexpr ULONG kVhdInvalidArgument = 8;    // a value out of range
inline constexpr ULONG kVhdBufferTooSmall = 13;    // the caller's buffers cannot hold the data
inline constexpr ULONG kVhdOpenedWithoutSignal = 18;  // HDMI stream opened, no signal yet (a success)
inline constexpr ULONG kVhdTimeout = 22;           // no slot within the slot time-out
inline constexpr ULONG kVhdGone = 30;              // the board was removed: every later call answers this

// --- board properties (VHD_Get/SetBoardProperty) -------------------------------
inline constexpr ULONG kVhdBoardType = 0x01000004;
inline constexpr ULONG kVhdBoardRelayCount = 0x01000007;  // a capability (VHD_GetBoardCapability)
inline constexpr ULONG kVhdBoardExtended = 0x0100000B;    // non-zero: the "-e" variant
inline constexpr ULONG kVhdBoardRxCount = 0x0100000D;
inline constexpr ULONG kVhdBoardTxCount = 0x0100000E;
inline constexpr ULONG kVhdBoardRelay0 = 0x0100000F;
inline constexpr ULONG kVhdBoardRelay1 = 0x01000010;
inline constexpr ULONG kVhdBoardRelay2 = 0x01000031;
inline constexpr ULONG kVhdBoardRelay3 = 0x01000032;
inline constexpr ULONG kVhdBoardRxStatus0 = 0x01000013;   // 0..3; 4..7 at 0x01000027
inline constexpr ULONG kVhdBoardRxStatus4 = 0x01000027;
inline constexpr ULONG kVhdBoardRxType0 = 0x0100001B;     // 0..3; 4..7 at 0x0100002B
inline constexpr ULONG kVhdBoardRxType4 = 0x0100002B;
inline constexpr ULONG kVhdBoardTxType0 = 0x0100001F;     // 0..3; 4..7 at 0x01000037
inline constexpr ULONG kVhdBoardTxType4 = 0x01000037;
inline constexpr ULONG kVhdBoardRxStandard0 = 0x02000000;  // + n: the standard at RX n
inline constexpr ULONG kVhdBoardClockDivisor = 0x02000004;
inline constexpr ULONG kVhdBoardGenlockSource = 0x02000005;  // 0 local, n + 1 RX n, 3 the reference input
inline constexpr ULONG kVhdBoardGenlockStatus = 0x02000007;  // bit 0 set while not locked
inline constexpr ULONG kVhdBoardGenlockStandard = 0x02000008;
inline constexpr ULONG kVhdBoardRxDivisor0 = 0x0200000A;  // 0..3; 4..7 at 0x0200001C
inline constexpr ULONG kVhdBoardRxDivisor4 = 0x0200001C;
inline constexpr ULONG kVhdBoardKeyerEnable = 0x03000000;  // keyer routing 0x03000001 .. 0x0300000B
inline constexpr ULONG kVhdBoardUdpPort = 0x05000001;

inline constexpr ULONG kVhdRxStatusUnlocked = 0x2;  // receive status: no stable signal

// Channel types (board properties of RX and TX channels).
inline constexpr ULONG kVhdChannelNone = 0;
inline constexpr ULONG kVhdChannelSdSdi = 1;
inline constexpr ULONG kVhdChannelHdSdi = 2;
inline constexpr ULONG kVhdChannel3gSdi = 3;
inline constexpr ULONG kVhdChannelHdmi = 6;
inline constexpr ULONG kVhdChannel12gSdi = 8;

// --- stream properties (VHD_Get/SetStreamProperty) -------------------------------
inline constexpr ULONG kVhdStreamTxEnable = 0x01000002;
inline constexpr ULONG kVhdStreamTxDelay = 0x01000003;
inline constexpr ULONG kVhdStreamSlotCounter = 0x01000005;  // the slot's frame number
inline constexpr ULONG kVhdStreamSlotsDropped = 0x01000006;
inline constexpr ULONG kVhdStreamBufferDepth = 0x01000007;
inline constexpr ULONG kVhdStreamPreload = 0x01000009;
inline constexpr ULONG kVhdStreamLayout = 0x0100000A;
inline constexpr ULONG kVhdStreamSlotTimeout = 0x0100000C;  // ms of card time (default 100, or the bag's "slot_timeout_ms")
inline constexpr ULONG kVhdStreamGenlocked = 0x02000000;
inline constexpr ULONG kVhdStreamStandard = 0x02000001;     // RX: the standard detected
inline constexpr ULONG kVhdStreamInterface = 0x02000005;
inline constexpr ULONG kVhdStreamTransfer = 0x02000010;
inline constexpr ULONG kVhdStreamColorimetry = 0x02000011;
inline constexpr ULONG kVhdStreamIpMulticast = 0x05000004;
inline constexpr ULONG kVhdStreamIpSourcePort = 0x05000005;
inline constexpr ULONG kVhdStreamIpDestinationPort = 0x05000006;
inline constexpr ULONG kVhdStreamIpSsrc = 0x0500000F;
inline constexpr ULONG kVhdStreamIpStandard = 0x0C000000;   // ST 2110-20; 0x0C000001 .. 03 follow
inline constexpr ULONG kVhdStreamDvMode = 0x10000000;       // 2 HDMI, 4 DisplayPort
inline constexpr ULONG kVhdStreamDvWidth = 0x10000001;
inline constexpr ULONG kVhdStreamDvHeight = 0x10000002;     // of a field for interlaced signals
inline constexpr ULONG kVhdStreamDvInterlaced = 0x10000003;
inline constexpr ULONG kVhdStreamDvRefresh = 0x10000004;    // fields per second for interlaced signals

inline constexpr ULONG kVhdLayoutPacked = 0;
inline constexpr ULONG kVhdLayoutKeyed = 9;
inline constexpr ULONG kVhdLayoutPlanar10 = 23;

// Processing modes of VHD_OpenStreamHandle.
inline constexpr ULONG kVhdModeSdi = 0x02000001;          // picture, audio, ancillary data
inline constexpr ULONG kVhdModeSdiNoAudio = 0x02000002;
inline constexpr ULONG kVhdModeDv = 0x10000002;
inline constexpr ULONG kVhdModeIp = 0x20000000;

inline constexpr ULONG kVhdStandardNone = 49;

// Ethernet port properties.
inline constexpr ULONG kVhdEthAddress = 5;
inline constexpr ULONG kVhdEthSubnetMask = 8;
inline constexpr ULONG kVhdEthGateway = 9;

// --- records ---------------------------------------------------------------------

// Timecode record: the source (extraction: 0..3) or the type (embedding: 0
// LTC, 1 VITC, 2 VITC2, 3 digital VITC) at 0, 48 (extraction) or all ones
// (embedding) at 4, the time address at 20..23, the field byte at 28 (set
// for the first picture of a pair) and the type again at 29 (embedding).
struct VHD_TIMECODE {
  uint32_t source;
  uint32_t size;
  uint8_t reserved0[12];
  uint8_t hours;
  uint8_t minutes;
  uint8_t seconds;
  uint8_t frames;
  uint8_t reserved1[4];
  uint8_t field;
  uint8_t type;
  uint8_t reserved2[2];
};
static_assert(sizeof(VHD_TIMECODE) == 32 && offsetof(VHD_TIMECODE, hours) == 20 && offsetof(VHD_TIMECODE, field) == 28);

// Audio description: 4 groups of 4 channels. Channel mode 0 unused, 1 mono,
// 2 a stereo pair in one buffer (the even channel of the pair); buffer
// format 1 16-bit, 2 20-bit (3 bytes), 3 24-bit (3 bytes), 4 32-bit.
struct VHD_AUDIOCHANNEL {
  uint32_t mode;
  uint32_t bufferFormat;
  uint8_t reserved[60];
  uint32_t dataSize;  // bytes: the room (extraction) or what is given (embedding)
  uint8_t* data;
};
struct VHD_AUDIOGROUP {
  uint8_t reserved0[64];
  VHD_AUDIOCHANNEL channels[4];
  uint8_t reserved1[16];
};
struct VHD_AUDIOINFO {
  VHD_AUDIOGROUP groups[4];
};
static_assert(sizeof(VHD_AUDIOCHANNEL) == 80 && offsetof(VHD_AUDIOCHANNEL, dataSize) == 68 &&
              offsetof(VHD_AUDIOCHANNEL, data) == 72);
static_assert(sizeof(VHD_AUDIOGROUP) == 400 && offsetof(VHD_AUDIOGROUP, channels) == 64);
static_assert(sizeof(VHD_AUDIOINFO) == 1600);

// An ancillary packet: DID, SDID (DBN for DID >= 0x80), the data count and
// the user data words (10-bit ST 291 words: the byte, its even parity in
// bit 8, the inverse in bit 9). Packets handed out are the library's, valid
// until the slot is unlocked.
struct VHD_ANCPACKET {
  uint8_t did;
  uint8_t sdid;
  uint8_t dataCount;
  uint8_t reserved0;
  uint16_t* userData;
  uint32_t flags;
  uint32_t reserved1;
};

// The line-21 caption record of the VBI data library: the 32-bit kind 4 at
// 12, the field-1 byte pair at 16 and the field-2 pair at 18.
inline constexpr size_t kVhdCaptionRecordBytes = 108;

// --- calls -----------------------------------------------------------------------------

ULONG VHD_GetApiInfo(ULONG* apiVersion, ULONG* boardCount);
ULONG VHD_OpenBoardHandle(ULONG boardIndex, HANDLE* board, HANDLE stateChangeEvent, ULONG flags);
ULONG VHD_CloseBoardHandle(HANDLE board);
ULONG VHD_GetBoardProperty(HANDLE board, ULONG property, ULONG* value);
ULONG VHD_SetBoardProperty(HANDLE board, ULONG property, ULONG value);
ULONG VHD_GetBoardCapability(HANDLE board, ULONG capability, ULONG* value);

ULONG VHD_OpenStreamHandle(HANDLE board, ULONG streamType, ULONG processingMode, BOOL* setupLock, HANDLE* stream,
                           void* extra);
ULONG VHD_CloseStreamHandle(HANDLE stream);
ULONG VHD_GetStreamProperty(HANDLE stream, ULONG property, ULONG* value);
ULONG VHD_SetStreamProperty(HANDLE stream, ULONG property, ULONG value);
ULONG VHD_StartStream(HANDLE stream);
ULONG VHD_StopStream(HANDLE stream);

// Receive: the oldest filled slot; transmit: a free slot to fill.
ULONG VHD_LockSlotHandle(HANDLE stream, HANDLE* slot);
// Receive: the slot back to the card; transmit: the filled slot queued for
// transmission.
ULONG VHD_UnlockSlotHandle(HANDLE slot);
// Transmit: a locked slot back to the card unsent (our addition: the card
// library has no other way to drop a slot that could not be filled).
ULONG VHD_ReleaseSlotHandle(HANDLE slot);
ULONG VHD_GetSlotBuffer(HANDLE slot, ULONG bufferIndex, BYTE** buffer, ULONG* size);
// Card time of the slot's boundary in microseconds (low 32 bits).
ULONG VHD_GetSlotTimestamp(HANDLE slot, ULONG* stamp);
ULONG VHD_SlotExtractTimecode(HANDLE slot, VHD_TIMECODE* timecode);
ULONG VHD_SlotEmbedTimecode(HANDLE slot, VHD_TIMECODE* timecode);
ULONG VHD_SlotExtractAudio(HANDLE slot, VHD_AUDIOINFO* info);
ULONG VHD_SlotEmbedAudio(HANDLE slot, VHD_AUDIOINFO* info);
ULONG VHD_GetSlotDvAudioInfo(HANDLE slot, ULONG* present, ULONG* format, ULONG* flags);
ULONG VHD_SlotExtractDvPCMAudio(HANDLE slot, ULONG kind, ULONG channelMask, BYTE* buffer, ULONG* size);
ULONG VHD_SlotAncGetNbPackets(HANDLE slot, int line, ULONG ancStream, int* count);
ULONG VHD_SlotAncGetPacket(HANDLE slot, int line, ULONG ancStream, int index, VHD_ANCPACKET** packet);
ULONG VHD_SlotAncAllocatePacket(HANDLE slot, BYTE dataCount, VHD_ANCPACKET** packet);
ULONG VHD_SlotAncInsertPacket(HANDLE slot, int line, ULONG ancStream, int position, VHD_ANCPACKET* packet);
ULONG VHD_SlotEmbedClosedCaptions(HANDLE slot, void* captionRecord);

// Samples of 48 kHz audio that frame `counter` of a standard carries (the
// card's cadence; 0 for an unknown standard).
ULONG VHD_GetNbSamples(ULONG standard, ULONG clockDivisor, ULONG audioRate, ULONG counter);
// Bytes of one sample of one channel buffer (0 for an unknown format).
ULONG VHD_GetBlockSize(ULONG bufferFormat, ULONG channelMode);

ULONG VHD_ST2110_20_AutoDetect(HANDLE stream, ULONG property, ULONG* value);
ULONG VHD_EnableDHCP(HANDLE board, ULONG port);
ULONG VHD_DisableDHCP(HANDLE board, ULONG port);
// status[0] DHCP on, status[1] non-zero once an address is held.
ULONG VHD_GetDHCPStatus(HANDLE board, ULONG port, ULONG status[2]);
ULONG VHD_GetEthernetPortProperty(HANDLE board, ULONG port, ULONG property, ULONG* value);
ULONG VHD_SetEthernetPortProperty(HANDLE board, ULONG port, ULONG property, ULONG value);
ULONG VHD_JoinMulticastGroup(HANDLE board, ULONG port, ULONG group);

// --- the card's standards (shared with tests) --------------------------------------

// The engine's format number a standard and clock divisor run on the card
// (0 for none).
int VhdStandardFormat(ULONG standard, ULONG clockDivisor);
// The standard and divisor of a format number (kVhdStandardNone when the
// card has none).
ULONG VhdFormatStandard(int format, ULONG* clockDivisor);
