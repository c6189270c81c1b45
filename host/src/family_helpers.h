// Helpers the command families share beside the parameter getters: waiting
// for a file that someone still writes, calendar times for the framework,
// the item look-up and list form, the "IDs" of status queries, audio level
// texts, format searches and reads, colour-space names, preview texts and
// the saved-frame file. Every wait is a `Pause` given by the caller (the
// server's HostWaits), so tests record the waits and shut-down ends them.
#pragma once

#include <windows.h>
#include <atlbase.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <typelib/devices.h>
#include <typelib/playlist.h>
#include <typelib/types.h>

#include "request.h"

namespace caldre::host {

// One wait of a loop: waits `length` and answers true, or answers false once
// shut-down has begun (the loop then gives up at once).
using Pause = std::function<bool(std::chrono::milliseconds length)>;

// ---------------------------------------------------------------- files

// True as soon as the existing regular file at `path` can be opened for
// reading while nobody holds it open for writing; every failed try is
// followed by a pause of 200 ms; false after the 20th failure (about 4 s). A
// missing file, and any path that is not a regular file (a FIFO, a device, a
// folder), counts as a failed try; no try blocks.
bool IsFileUnlocked(const std::string& path);
// The same with the number of tries and the pause after a failed try given.
bool IsFileUnlocked(const std::string& path, int tries, const std::function<void()>& pause);
// The same with a Pause of 200 ms after each failed try (20 tries).
bool IsFileUnlocked(const std::string& path, const Pause& pause);

// One try: a regular file that opens for reading (without blocking) and is
// not open for writing anywhere. Where the file system cannot tell (no
// lease for this file), a file that opens for reading counts as unlocked.
bool FileOpensUnshared(const std::string& path);

// The file wait of the save commands: up to `tries` tests whether `path`
// exists, a pause of 200 ms after each failed one. True when it appeared.
bool WaitForFile(const std::string& path, const Pause& pause, int tries = 50);

// Why a path may not receive a saved frame, or empty when it may: absolute,
// local (no URL, no network share), without a ".." part, in a folder that
// exists, ending ".png", ".jpg", ".jpeg" or ".bmp" (any case).
std::string SaveFramePathProblem(const std::string& path);

// Saves a frame to `path` the safe way: `save` writes it under a new
// temporary name in the same folder (keeping the extension), the file wait
// runs on that name, and the file is then renamed over `path` (a symbolic
// link there is replaced, never followed). False when the path is refused,
// `save` fails, the file does not appear within the wait or the rename
// fails; a temporary file left behind is removed.
bool SaveFrameFile(const std::string& path, const std::function<HRESULT(const std::string& temporary)>& save,
                   const Pause& pause);

// ---------------------------------------------------------------- texts

// The script of OverlayHTMLCallFile: every "%60" in `call` is replaced by
// `item` and every backslash doubled, as designed (the Call
// loadPage('%60') with the Item C:\pages\a.html gives
// loadPage('C:\\pages\\a.html')). The item is a client's text put inside the
// script's string literal, so beyond the doubled backslashes its quotes
// (' " `), "$" (a template literal's substitution), CR, LF, U+2028 and U+2029
// are escaped too: O'Brien.html stays text, never script. Texts are UTF-8.
std::string CallFileScript(std::string_view call, std::string_view item);

// A client's text for a log line: control characters (below 0x20, and 0x7F)
// as \xNN, so one request is one line.
std::string LogSafeText(std::string_view text);

// The year, month, day, hour, minute and second of `time`, read as it stands
// (no zone conversion); milliseconds 0.
K_DATETIME DateTimeToKDateTime(std::chrono::system_clock::time_point time);
// The same for a Unix time in whole seconds (any 64-bit value up to the
// year 9999, beyond the range of the clock's own time points).
K_DATETIME UnixTimeToKDateTime(int64_t seconds);

// A Unix time in seconds as a 64-bit decimal (optional sign, digits only).
// False for anything else, an empty text included.
bool ParseInt64Decimal(const std::string& text, int64_t* out);
// The last second of the year 9999 (UTC): later start times are refused.
inline constexpr int64_t kLastUnixSecondOf9999 = 253402300799;

// The length of a media time span: out - in when out > 0, else duration - in.
inline double PlayLength(double in, double out, double duration) { return out > 0 ? out - in : duration - in; }

// ---------------------------------------------------------------- lists

// The "IDs" of a status query: the text cut at every "-", each part a whole
// number. Raises EngineError ('"IDs" part "x" is not an ID') for a part
// that is not one (an empty or absent "IDs" included).
std::vector<int32_t> ParseIdList(const std::string& text);

// A reply in the list form: 600 with the number of lines, then the lines.
void SetListReply(Reply& reply, const std::vector<std::string>& lines);

// The item at `index` of a playlist (with its path when `path` is given);
// raises "No Playlist Item with that TargetID" for a negative index (the
// playlist would read -1 as its current item, -2 as the next) and when no
// item comes back. A failing call raises its failure.
CComPtr<IKItem> ItemAt(IKPlaylist* playlist, int32_t index, std::string* path = nullptr);

// Audio levels of channels 0 and 1 of one object for the status queries:
// " In<ID>-<c>=<rms> Out<ID>-<c>=<vu> Peak<ID>-<c>=<peak>" for each channel
// with levels and -120 < rms < 100, else the -120 triple; `levels` null (no
// frame) or without a valid channel gives the -120 triples of both.
std::string LevelsText(int32_t id, const K_AUDIO_LOUDNESS* levels);
// The final step of a level text: every "INF" becomes "120", so minus
// infinity reads -120.
void FinishLevelsText(std::string& text);

// ---------------------------------------------------------------- formats

// The one search rule of the format commands: examines entries 0 .. count-1
// in order and answers the 1-based position of the first for which
// `matches` is true, 0 when none is.
int32_t FindFormat(int32_t count, const std::function<bool(int32_t index)>& matches);

// A format entry read by index: the record is zeroed first; an index outside
// the list (the object answers S_FALSE) raises "No format with that
// TargetID", a failure its text. Nothing is set by a refused read.
void ReadVideoFormat(IKFormat* format, eKFormatType type, int32_t index, K_VID_PROPS* props, CComBSTR* name);
void ReadAudioFormat(IKFormat* format, eKFormatType type, int32_t index, K_AUD_PROPS* props, CComBSTR* name);

// Colour-space names, compared exactly. The full set holds fourteen names
// (RGB32 RGB24 RGB8 ARGB32 HDYC UYVY YVYU YUY2 YV12 I420 NV12 r210 v210
// MJPG); the mixer and renderer commands take the first eleven. A match sets
// `fcc` and answers true; any other text leaves it.
enum class ColorSpaceSet { kFull, kEleven };
bool ApplyColorSpace(std::string_view name, ColorSpaceSet set, eKXCC* fcc);

// Integer and float parameters for the shared filter walks: a filter given
// as -1 is not applied.
inline bool FilterHolds(int32_t wanted, int32_t actual) { return wanted == -1 || wanted == actual; }

// ---------------------------------------------------------------- preview

// "preview.crop": Left%,Top%,Right%,Bottom% with the texts as given.
std::string PreviewCropText(const std::string& left, const std::string& top, const std::string& right,
                            const std::string& bottom);
// A device list property cut at every ","; each name without white space
// and control characters at both ends. An empty text is one empty name.
std::vector<std::string> DeviceListNames(std::string_view list);

// ---------------------------------------------------------------- devices and formats by list
// (the renderer, live input and writer families, over IKDevice and IKFormat)

// The names of entries 0 .. n-1 of a device kind (DeviceGetCount and
// DeviceGetByIndex with the types enumeration 0, so they list the kind's
// entries); an entry that vanished while the list was read is skipped, so
// the count line of a list reply equals its lines.
std::vector<std::string> DeviceEntryNames(IKDevice* device, const std::string& kind);
INT DeviceEntryCount(IKDevice* device, const std::string& kind);
// The name of entry `index` of a kind, or the empty name when the object
// gives none there (an index outside its list).
CComBSTR DeviceEntryName(IKDevice* device, const std::string& kind, int32_t index);
// DeviceSet(kind, name, empty), its result checked.
void ChooseDevice(IKDevice* device, const std::string& kind, BSTR name);

// The names of the video / audio formats 0 .. n-1 of a slot; an entry that
// vanished meanwhile is skipped.
std::vector<std::string> VideoFormatNames(IKFormat* format, eKFormatType type);
std::vector<std::string> AudioFormatNames(IKFormat* format, eKFormatType type);
INT VideoFormatCount(IKFormat* format, eKFormatType type);
INT AudioFormatCount(IKFormat* format, eKFormatType type);

// The filters of a video format search, each -1 when not given:
// "VideoWidth", "VideoHeight", "VideoAspectX", "VideoAspectY",
// "VideoInterlace" (integers) and "VideoFrameRate" (a float; its integer
// part is compared with the format's, both truncated toward zero).
struct VideoFilters {
  int32_t width = -1, height = -1, aspectX = -1, aspectY = -1, interlace = -1;
  double rate = -1;
};
VideoFilters ReadVideoFilters(const EngineRequest& request);
bool VideoFormatMatches(const K_VID_PROPS& format, const VideoFilters& filters);
// The search of FindFormat over a slot's video formats: the 1-based
// position of the first match, 0 for none.
int32_t FindVideoFormat(IKFormat* format, eKFormatType type, const VideoFilters& filters);

// The properties text of a video format: " VideoWidth=.. VideoHeight=..
// VideoFrameRate=.. VideoAspectX=.. VideoAspectY=.. VideoInterlace=..
// VideoScaleType=.." (it begins with a blank; the aspect values are whole
// numbers, interlace and scale type unsigned decimals).
std::string VideoPropsText(const K_VID_PROPS& p);

// ---------------------------------------------------------------- previews of objects

// The calls of the preview commands on an object's IKPreview, channel "" (its
// main one), results checked: the window handle widened with its sign, the
// two switches unchanged (0 off, anything else on), the arrow or no cursor.
void SetPreviewWindow(IKPreview* preview, int32_t window);
void EnablePreview(IKPreview* preview, int32_t audio, int32_t video);
void SetPreviewCursor(IKPreview* preview, bool arrow);

}  // namespace caldre::host
