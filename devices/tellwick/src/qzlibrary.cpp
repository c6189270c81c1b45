// The Tellwick plug-in's layer over the device library.
#include "qzlibrary.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace qz {

void DebugLine(const char* format, ...) {
  char text[257];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OutputDebugStringA(text);
}

HRESULT QzErrorResult(DWORD code) {
  if (code == 0) return E_FAIL;
  if (static_cast<int32_t>(code) < 0) return static_cast<HRESULT>(code);
  return HRESULT_FROM_WIN32(code);
}

// --- devices ----------------------------------------------------------------------

CQZDevice::~CQZDevice() {
  if (index_ != -1) qzCloseDevice(index_);
  index_ = -1;
  DebugLine("!!!!!!!!!!QZ Device destroyed!!!!!!!!!!!!!!!!!!!\n");
}

namespace {
CQZCore* g_core = nullptr;  // under CQZCore::Lock()
}  // namespace

std::mutex& CQZCore::Lock() {
  static std::mutex* lock = new std::mutex();  // objects may go at exit
  return *lock;
}

CQZCore* CQZCore::Acquire() {
  std::lock_guard<std::mutex> g(Lock());
  if (!g_core) {
    CQZCore* core = new (std::nothrow) CQZCore();
    if (!core) return nullptr;
    core->count_ = qzInitEx(0x20001);
    g_core = core;
  }
  ++g_core->refs_;
  return g_core;
}

void CQZCore::Release() {
  std::map<int, std::shared_ptr<CQZDevice>> devices;
  {
    std::lock_guard<std::mutex> g(Lock());
    if (--refs_ > 0) return;
    if (g_core == this) g_core = nullptr;
    devices.swap(devices_);
    devices.clear();  // the devices close before the library
    delete this;
  }
}

CQZCore::~CQZCore() {
  if (count_ >= 0) qzClose();
}

std::shared_ptr<CQZDevice> CQZCore::Open(int index) {
  std::lock_guard<std::mutex> g(Lock());
  std::shared_ptr<CQZDevice>& slot = devices_[index];
  if (!slot) {
    if (!qzOpenDevice(index)) {
      const DWORD error = GetLastError();
      devices_.erase(index);
      char text[128];
      std::snprintf(text, sizeof text, "Failed to open selected device #%i, error %i.", index, static_cast<int>(error));
      SetLastError(error);
      throw std::logic_error(text);
    }
    DebugLine("!!!!!!!!!!QZ Device opened!!!!!!!!!!!!!!!!!!!\n");
    slot = std::make_shared<CQZDevice>(index);
  }
  return slot;
}

void CQZCore::Release(std::shared_ptr<CQZDevice>& holder) {
  if (!holder) return;
  std::shared_ptr<CQZDevice> last;
  {
    std::lock_guard<std::mutex> g(Lock());
    const int index = holder->Index();
    holder.reset();
    auto it = devices_.find(index);
    if (it != devices_.end() && it->second.use_count() == 1) {
      last = std::move(it->second);
      devices_.erase(it);
    }
  }
  // Closed here, outside the lock (the device's close reaches the library).
}

// --- video standards ---------------------------------------------------------------

// clang-format off
const QzVideoStandard QzVideoStandards[14] = {
    {0,  0,                    u"Unknown",       2, 0,    0,    1,  1, 0, 0},
    {4,  kQzStandard576i,      u"576i@50Hz",     1, 720,  576,  4,  3, 1, 50},
    {5,  kQzStandard576i,      u"576i@50Hz",     1, 720,  576,  16, 9, 1, 50},
    {1,  kQzStandard480i,      u"480i@60Hz",     1, 720,  480,  4,  3, 1, 59.94},
    {3,  kQzStandard480i,      u"480i@60Hz",     1, 720,  480,  16, 9, 1, 59.94},
    {6,  kQzStandard720p50,    u"720p@50Hz",     1, 1280, 720,  16, 9, 0, 50},
    {7,  kQzStandard720p5994,  u"720@59.94Hz",   1, 1280, 720,  16, 9, 0, 59.94},
    {8,  kQzStandard720p60,    u"720p@60Hz",     1, 1280, 720,  16, 9, 0, 60},
    {14, kQzStandard1080i50,   u"1080i@50Hz",    1, 1920, 1080, 16, 9, 1, 50},
    {15, kQzStandard1080i5994, u"1080i@59.94Hz", 1, 1920, 1080, 16, 9, 1, 59.94},
    {16, kQzStandard1080i60,   u"1080i@60Hz",    1, 1920, 1080, 16, 9, 1, 60},
    {17, kQzStandard1080p50,   u"1080p@50Hz",    1, 1920, 1080, 16, 9, 0, 50},
    {18, kQzStandard1080p5994, u"1080p@59.94Hz", 1, 1920, 1080, 16, 9, 0, 59.94},
    {19, kQzStandard1080p60,   u"1080p@60Hz",    1, 1920, 1080, 16, 9, 0, 60},
};
// clang-format on

const QzVideoStandard& QzStandardByFormat(int format) {
  for (int i = 1; i < 14; ++i)
    if (QzVideoStandards[i].eVideoFormat == format) return QzVideoStandards[i];
  return QzVideoStandards[0];
}

const QzVideoStandard& QzStandardByMask(uint32_t mask) {
  for (int i = 1; i < 14; ++i)
    if (QzVideoStandards[i].mask == mask) return QzVideoStandards[i];
  return QzVideoStandards[0];
}

const char* QzSyncText(int sync) { return sync == 0 ? "Analogue" : sync == 1 ? "Digital" : "FreeRun"; }

// --- channels ------------------------------------------------------------------------

CQzChannel::~CQzChannel() { Close(); }

void CQzChannel::Close() {
  if (!handle_) return;
  qzStop(handle_);
  qzReleaseChannel(handle_);
  handle_ = 0;
}

void CQzChannel::InitFailed() {
  const DWORD error = GetLastError();
  DebugLine("ERROR: failed to open %s  [err: %i]", name_.c_str(), static_cast<int>(error));
  throw QzError{error};
}

void CQzChannel::MemoryGet() {
  if (qzGetMemory(handle_, &memory_)) return;
  const DWORD error = GetLastError();
  qzReleaseChannel(handle_);
  handle_ = 0;
  DebugLine("ERROR: failed to get memory for channel '%s'  [err=%i]", name_.c_str(), static_cast<int>(error));
  throw QzError{error};
}

void CQzChannel::Start() {
  if (!handle_) return;
  if (!qzStart(handle_)) {
    const DWORD error = GetLastError();
    DebugLine("ERROR: failed to start channel '%s' [err: %i]", name_.c_str(), static_cast<int>(error));
    throw QzError{error};
  }
}

}  // namespace qz
