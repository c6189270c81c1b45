// Interleaved stream samples to channel blocks in the buffers'
// representation (16-bit integers, or floats of full scale 1.0) and back,
// by the signal library's splits and joins.
#pragma once

#include <cstddef>

#include <windows.h>

#include "typelib/types.h"

// `format` describes the stream (its channel count is the stream's);
// planes[c] receives channel c. rep16: the blocks hold 16-bit integers.
void StreamToChannels(const K_AUD_PROPS& format, const BYTE* stream, size_t frames, BYTE* const* planes, bool rep16);
// The reverse for `channels` blocks into a stream of `format`'s sample type.
void ChannelsToStream(const K_AUD_PROPS& format, const BYTE* const* planes, int channels, size_t frames, BYTE* stream,
                      bool rep16);

// The down-mix table of the converter and the track buffer: from `in` to
// `out` (< in) channels, add(from, to) adds channel `from` into `to`, in
// this order; channels 11 and up are dropped.
template <class Add>
void DownMixTable(int in, int out, Add add) {
  if (out == 1) {
    for (int i = 1; i < in; ++i) add(i, 0);
    return;
  }
  const int s = in, t = out;
  if (s > 2 && t <= 2) add(2, 0), add(2, 1);
  if (s > 3 && t <= 3) add(3, 0), add(3, 1);
  if (s > 4 && t <= 4) add(4, 0);
  if (s > 5 && t <= 5) add(5, 1);
  if (s > 6 && t <= 6) {
    add(6, 0);
    if (t > 5) add(6, 4);
  }
  if (s > 7 && t <= 7) {
    add(7, 1);
    if (t > 5) add(7, 5);
  }
  if (s > 8 && t <= 8) {
    if (t <= 5) add(8, 0), add(8, 1);
    else add(8, 4), add(8, 5);
  }
  if (s > 9 && t <= 9) {
    add(9, 0);
    if (t > 5) add(9, 4);
  }
  if (s > 10 && t <= 10) {
    add(10, 1);
    if (t > 5) add(10, 5);
  }
}
