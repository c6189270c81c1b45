// The two diagnostic overlays that draw a frame's audio into its own
// picture, run by an object's plug-in chain before the plug-ins when its
// properties "overlay_rms" and "overlay_waveform" are true: a class's hooks
// PluginsOverlayAudioRMS / PluginsOverlayAudioWaveform (object/pluginsimpl.h)
// call these with the same arguments.
//
// OverlayAudioRMS: one horizontal bar per channel from the frame's output
// levels (audOutput.arrRMS, at most 32 channels), from "overlay_rms.db_start"
// (-40) at the left end to "overlay_rms.db_end" (0) at 90 % of the width
// (longer above it), at least 2 pixels; "overlay_rms.pos" (0.05, negative:
// from the bottom) is the first bar's top and "overlay_rms.height" (0.03)
// its thickness, as fractions of the height, thinner when the bars would not
// fit below the top with equal gaps; "overlay_rms.color" (0xAABBGGRR or a
// colour text; default 0xFF00A000, green); "overlay_rms.ch" labels the
// channels "Ch.01:"... from a label picture drawn once per size and channel
// count and kept in the node ("overlay_ch_names.cache"). Bars are clamped to
// the picture. The time it takes goes to "stat::overlay_rms.perf" when the
// node has a "stat" child (averaged by "avg_overlay" in the node).
//
// OverlayAudioWaveform: the samples of the first channel (16 or 32-bit
// integers) as white points in a box darkened at 30 %: "overlay_waveform.pos"
// (0.1, negative: from the bottom), ".width" (0.3), ".height" (0.2) as
// fractions, right-aligned at 95 % of the width, clamped to the picture;
// full positive scale on the box's bottom row, full negative on its top;
// only packed 4:2:2 pictures (YUY2, UYVY, HDYC).
//
// Neither draws into v210 pictures in memory. With a result slot each draws
// on a full clone of the frame and hands the clone back; without one the
// waveform draws into the frame itself. Both answer 0, the waveform the
// clone's failure when the clone fails.
#pragma once

#include <windows.h>

#include <proptree/xmlnode.h>

HRESULT OverlayAudioRMS(IUnknown* frame, IUnknown** replacement, XMLParse::CoXMLNode* node);
HRESULT OverlayAudioWaveform(IUnknown* frame, IUnknown** replacement, XMLParse::CoXMLNode* node);
