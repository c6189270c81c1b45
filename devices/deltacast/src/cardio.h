// What moves between frames and DELTACAST card slots: pictures (weaving the
// fields and eyes of a received slot into a frame, packing a frame into a
// transmit slot's fields, eyes and keyed lines), audio (the card's channel
// buffers on both sides) and the line copy both use.
//
// Sizes are 64-bit and every copy is held to the bytes both sides have: a
// picture larger than its buffer is cut, never written or read past it.
#pragma once

#include <atlbase.h>

#include <cstdint>
#include <vector>

#include <deltacast/vhd.h>
#include <typelib/types.h>

#include <audio/audiobuffer.h>

namespace dc {

// --- pictures ---------------------------------------------------------------------------

// Copies `lines` lines of `length` bytes; nothing when a stride's magnitude
// is below the length (a negative source stride walks upwards). Lines of
// more than 127 bytes copy their aligned body in one block.
void LinesCopy(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, int64_t length, int64_t lines);

// A received slot into a frame's picture (2 bytes a pixel, `format`'s width
// and height): the field standards' two fields woven into one picture (field
// 1 on the even lines, on the odd lines for field-2-first pictures), other
// standards copied; with a second buffer and a full side-by-side 3D format
// each link fills its half of every line; with a second buffer and another
// format link 0 alone. Each buffer is read within its `bytes`.
void FieldWeaveCopy(const K_VID_PROPS& format, const uint8_t* first, uint64_t firstBytes, const uint8_t* second,
                    uint64_t secondBytes, uint8_t* destination, uint64_t destinationBytes, ULONG standard);

// A frame's packed picture into a transmit buffer: 4:2:2 U Y V Y, the
// fields apart (the first field's lines first; swapped for field 2 first)
// unless the picture is progressive; with `keyed` each line holds the fill
// and then the key (a line of neutral chroma whose luma is the key: the
// picture's alpha, 128 for pictures without one). YUY2 and RGB are
// converted (bottom-up RGB read from its last line); UYVY and HDYC copied.
// A dual-stream (full 3D) picture gives the eye `eye` (> 0 right or
// bottom). E_INVALIDARG for another pixel format or sizes that do not fit.
HRESULT FrameToCardCopy(const K_VID_PROPS& format, const uint8_t* source, uint64_t sourceBytes, uint8_t* destination,
                        uint64_t destinationBytes, bool keyed, int eye);

// --- audio ------------------------------------------------------------------------------------

// The card audio of one stream (both directions): the library's audio
// record and the channel buffers it points at; on the output side also the
// buffer of audio waiting for the next slot.
struct AudioExtractState {
  VHD_AUDIOINFO info{};
  ULONG channelMode = 0;
  ULONG bufferFormat = 0;
  uint32_t fullSize = 0;  // bytes of one channel buffer
  ULONG blockSize = 0;
  std::vector<uint8_t> channels;
  std::vector<uint8_t> interleave;
  CComPtr<KAudioBuffer2> buffer;  // the output's waiting audio (made on first use)
};

// Buffers for `samples` samples a frame: block = the library's block size,
// full channel size = samples x block x 2, 16 channel buffers (8 unless the
// mode is 1) at strides rounded up to 128 bytes.
HRESULT AudioExtractSetup(AudioExtractState& state, int samples, ULONG bufferFormat, ULONG channelMode);
// Frees the buffers, clears the record and empties the waiting audio.
void AudioExtractReset(AudioExtractState& state);
// The extracted channels interleaved: channels 0 and 1, or the pairs of
// `pairs` (1-based, at most 8); bytes, data and the format (16 bits for
// buffer format 1, else 20 or 24 in 3 bytes, 48 kHz).
void AudioExtractInterleave(AudioExtractState& state, int* bytes, const uint8_t** data, K_AUD_PROPS* format,
                            const int* pairs = nullptr, int pairCount = 0);
// Describes the slot's audio: the frame's audio appended to the waiting
// audio (48 kHz, 16 bits, channels rounded up to even, 2 to 16), silence
// added up to `wanted` for a valid format, every channel's entry pointing
// at its samples. Returns the samples described.
int AudioEmbedPrepare(AudioExtractState& state, const K_AUD_PROPS& props, const void* data, int64_t bytes, int wanted);

bool AudioFormatValid(const K_AUD_PROPS& a);

}  // namespace dc
