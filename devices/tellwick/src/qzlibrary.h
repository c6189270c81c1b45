// What the Tellwick plug-in keeps on top of the device library: the
// process-wide core (the library initialised once, every opened device
// shared by the capture and playout objects of the process), the table of
// video standards, and the channel life cycle common to input and output
// channels. Library failures travel as the Windows error (QzError) and
// become HRESULTs where the device operations answer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <windows.h>

#include <tellwick/qzcore.h>
#include <typelib/types.h>

namespace qz {

// One line to the debugger output, formatted into at most 256 characters.
void DebugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A library failure: the Windows error it left (0 when it left none).
struct QzError {
  DWORD code;
};
// The HRESULT of a library failure: HRESULT_FROM_WIN32 of the error (the
// value itself when it is negative), E_FAIL without one.
HRESULT QzErrorResult(DWORD code);

// --- devices --------------------------------------------------------------------

// One opened device; closed when the last holder lets it go.
class CQZDevice {
 public:
  explicit CQZDevice(int index) : index_(index) {}
  ~CQZDevice();
  CQZDevice(const CQZDevice&) = delete;
  CQZDevice& operator=(const CQZDevice&) = delete;
  int Index() const { return index_; }

 private:
  int index_;
};

// The process-wide core: qzInitEx when the first user acquires it, qzClose
// when the last one releases it. One lock guards the process-wide pointer,
// the reference count and the device map, so acquiring, releasing, opening
// and letting go of devices may come from any thread.
class CQZCore {
 public:
  // The core with one more reference (created and initialised on first
  // use); null when it cannot be made.
  static CQZCore* Acquire();
  void Release();
  // What qzInitEx answered (negative: the library is not usable).
  int DeviceCount() const { return count_; }
  // The device of an index, opened on first use; throws std::logic_error
  // ("Failed to open selected device #%i, error %i.") with the last error
  // left as the thread's last error.
  std::shared_ptr<CQZDevice> Open(int index);
  // Lets the holder's device go (the holder is empty afterwards); the
  // device closes when the map is its last holder.
  void Release(std::shared_ptr<CQZDevice>& holder);

 private:
  CQZCore() = default;
  ~CQZCore();
  static std::mutex& Lock();
  int refs_ = 0;     // under Lock()
  int count_ = -1;
  std::map<int, std::shared_ptr<CQZDevice>> devices_;  // under Lock()
};

// A reference to the core for the life of its holder.
class CoreRef {
 public:
  CoreRef() : core_(CQZCore::Acquire()) {}
  ~CoreRef() {
    if (core_) core_->Release();
  }
  CoreRef(const CoreRef&) = delete;
  CoreRef& operator=(const CoreRef&) = delete;
  CQZCore* operator->() const { return core_; }
  explicit operator bool() const { return core_ != nullptr; }
  CQZCore* Get() const { return core_; }

 private:
  CQZCore* core_;
};

// --- video standards ------------------------------------------------------------

struct QzVideoStandard {
  int32_t eVideoFormat;
  uint32_t mask;
  char16_t name[32];
  int32_t sync;  // 0 analogue, 1 digital, other: free run
  int32_t width;
  int32_t height;
  int32_t aspectX;
  int32_t aspectY;
  int32_t interlaced;
  double rate;  // the field rate of interlaced rows
};
static_assert(sizeof(QzVideoStandard) == 104 && offsetof(QzVideoStandard, sync) == 72 &&
              offsetof(QzVideoStandard, interlaced) == 92 && offsetof(QzVideoStandard, rate) == 96);

extern const QzVideoStandard QzVideoStandards[14];
// Rows 1 to 13 in order, the first of the format (or of the mask); row 0
// when none.
const QzVideoStandard& QzStandardByFormat(int format);
const QzVideoStandard& QzStandardByMask(uint32_t mask);
// "Analogue", "Digital" or "FreeRun" for a row's sync kind.
const char* QzSyncText(int sync);
// Whether an input or output with these information bytes (sd, hd720p,
// hd1080i, hd1080p) takes the format: format 0 always, the other formats
// of the table by their group.
template <class Info>
bool QzFormatInGroups(const Info& info, int format) {
  switch (format) {
    case 0: return true;
    case eKVF_NTSC:
    case eKVF_NTSC_16x9:
    case eKVF_PAL:
    case eKVF_PAL_16x9: return info.sd != 0;
    case eKVF_HD720_50p:
    case eKVF_HD720_5994p:
    case eKVF_HD720_60p: return info.hd720p != 0;
    case eKVF_HD1080_50i:
    case eKVF_HD1080_5994i:
    case eKVF_HD1080_60i: return info.hd1080i != 0;
    case eKVF_HD1080_50p:
    case eKVF_HD1080_5994p:
    case eKVF_HD1080_60p: return info.hd1080p != 0;
    default: return false;
  }
}
// The one audio format of the channels: 2 channels, 48 kHz, 16 bits.
inline bool QzAudioFormatTaken(const K_AUD_PROPS* audio) {
  return audio && audio->nChannels == 2 && audio->nSamplesPerSec == 48000 && audio->nBitsPerSample == 16;
}

// --- channels ---------------------------------------------------------------------

// A channel of the library: its handle, the device it was made on, its
// memory record and a name for the messages. Destruction stops and
// releases it; the device reference goes last.
class CQzChannel {
 public:
  virtual ~CQzChannel();
  CQzChannel(const CQzChannel&) = delete;
  CQzChannel& operator=(const CQzChannel&) = delete;

  QZCHANNEL Handle() const { return handle_; }
  const QzChannelMemory& Memory() const { return memory_; }
  const std::string& Name() const { return name_; }
  // qzStart; throws QzError ("ERROR: failed to start channel '%s' [err: %i]").
  virtual void Start();

 protected:
  CQzChannel(std::shared_ptr<CQZDevice> device, std::string name)
      : device_(std::move(device)), name_(std::move(name)) {}
  // Throws QzError with the last error after "ERROR: failed to open %s  [err: %i]".
  void InitFailed();
  // qzGetMemory; on failure the channel is released first, then QzError
  // ("ERROR: failed to get memory for channel '%s'  [err=%i]").
  void MemoryGet();
  // qzStop and qzReleaseChannel when a handle is held.
  void Close();

  QZCHANNEL handle_ = 0;
  std::shared_ptr<CQZDevice> device_;
  QzChannelMemory memory_{};
  std::string name_;
};

}  // namespace qz
