// The steps every command family reuses: the create step, close-and-wait,
// start-and-wait, the Exists rule, the property pair and attaching a plug-in
// to another object's chain. Each runs one whole request: it logs the request
// line, reads its parameters, looks its objects up in the tables, calls them
// outside the server lock, checks every result and sets the reply. Waits go
// through the server's HostWaits.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <unknwn.h>

#include <cstdint>
#include <string>
#include <vector>

#include <typelib/devices.h>

#include "engine_server.h"
#include "object_tables.h"

namespace caldre::host {

// The create step of `kind`: a new ID (every table of the kind grown by one),
// the class created by its identifier with the calling thread in COM, the
// kind's extras in order (a playlist: named from "Ident" or
// "engine-playlist-<ID>", its file source, its sink; a mixer: started without
// a source, its sink; a writer: its sink), all stored at once, 100 ms, the ID
// recorded for the client, 600 with the ID. A creation that fails part-way
// closes and releases what it made and answers 500; its ID stays used and
// its entries empty.
void CreateStep(CommandContext& ctx, ObjectKind kind);

// Close-and-wait: ObjectClose on "ID", then up to 20 state tests 200 ms
// apart until the object reports closed; closed: 500 ms, 600; else 600 "-1".
void CloseAndWaitStep(CommandContext& ctx, ObjectKind kind);

// Start-and-wait: ObjectStart on "ID" with the "TargetID" entry of
// `sourceKind` as its source, then up to 20 state tests 200 ms apart until
// the object reports anything but closed: 600; still closed, or in the error
// state: 600 "-1".
void StartAndWaitStep(CommandContext& ctx, ObjectKind kind, ObjectKind sourceKind);

// The Exists rule: 600 "-1" when 0 <= ID < count, else 600 "0".
void ExistsStep(CommandContext& ctx, ObjectKind kind);

// The property pair on "ID" cast to IKProps: PropsSet("Key", "Value") and 600;
// PropsGet("Key") and 600 with the value.
void PropSetStep(CommandContext& ctx, ObjectKind kind);
void PropGetStep(CommandContext& ctx, ObjectKind kind);

// Adds the object "ID" of `pluginKind` to the plug-in chain of the "TargetID"
// entry of `targetKind` (PluginsAdd with user data 0), then 200 ms; 600.
void PluginAttachStep(CommandContext& ctx, ObjectKind pluginKind, ObjectKind targetKind);

// The preview commands of an object with a preview (its IKPreview, channel
// "" the main one), each logging its request line, reading "ID" and its
// parameters, then 600: "Window" (widened with its sign, absent -1),
// "Audio" and "Video" (unchanged, absent -1: on), "Active" (the arrow, or
// no cursor).
void PreviewWindowStep(CommandContext& ctx, ObjectKind kind);
void PreviewEnableStep(CommandContext& ctx, ObjectKind kind);
void PreviewCursorStep(CommandContext& ctx, ObjectKind kind);

// The object of a listed ID for a poll ("IDs"): null for an entry without
// one (a failed creation), which the poll reads as the error state or as no
// levels; an ID outside the table raises the table's text.
CComPtr<IUnknown> PolledObject(CommandContext& ctx, ObjectKind kind, int32_t id);

// The audio levels text of the listed objects of `kind` from each one's
// current frame (LevelsText, then FinishLevelsText); no frame, or one that
// cannot be read, gives the -120 texts.
std::string PolledLevelsText(CommandContext& ctx, ObjectKind kind, const std::vector<int32_t>& ids);

// Sets the reply to `code` with a text the framework gave, which the reply
// keeps and sends without copying it whole.
void SetWideReply(Reply& reply, int code, CComBSTR&& text);

// The first audio track of an object, or null when it has none (a track
// that does not come back raises "Interface not supported").
CComPtr<IKAudioTrack> FirstAudioTrack(IKAudio* audio);

// The output-level pair of the objects that report levels: "IDs" of `kind`
// (every ID checked before any object is asked), the levels text of each
// one's current frame (no log line); the gains "Out0" and "Out1" of
// channels 0 and 1 of "ID"'s first track (none without tracks), 600.
void AudioOutputGetStep(CommandContext& ctx, ObjectKind kind);
void AudioOutputSetStep(CommandContext& ctx, ObjectKind kind);

// One value of entry "TargetID" of a slot's format lists (the format
// commands of the families that list formats by index), logging the
// request line first: the video entry's width, height, rate (float text),
// aspect ratio (X / Y when both are above 0, else 16/9), aspect X and Y,
// interlacing (unsigned) and properties text (`VideoPropsText`); the audio
// entry's channels, rate and bits. Outside the list: 500 "No format with
// that TargetID".
enum class FormatField {
  kWidth, kHeight, kFrameRate, kAspectRatio, kAspectX, kAspectY, kInterlace, kVideoProps,
  kChannels, kSamplesPerSec, kBitsPerSample
};
void FormatFieldStep(CommandContext& ctx, ObjectKind kind, eKFormatType slot, FormatField field);

}  // namespace caldre::host
