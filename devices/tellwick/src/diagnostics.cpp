// The debug log and the WAV recorder of the Tellwick capture.
#include "diagnostics.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <win32/text.h>

namespace qz {

namespace {

std::mutex& LogLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
DebugLog* g_log = nullptr;  // under LogLock()

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The largest data size whose RIFF size (data + 38) still fits 32 bits.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 38;

}  // namespace

// --- debug log ----------------------------------------------------------------

DebugLog::DebugLog() {
  OLECHAR folder[MAX_PATH] = {};
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, folder)))
    path_ = caldre::FormatW(u"%ws\\mslog.log", folder);
  else
    path_ = u"C:\\mslog.log";
  start_ = Milliseconds();
}

uint32_t DebugLog::Milliseconds() {
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  if (frequency.QuadPart <= 0) return 0;
  return static_cast<uint32_t>(std::llround(static_cast<double>(count.QuadPart) * 1000.0 / frequency.QuadPart));
}

DebugLog* DebugLog::Acquire() {
  std::lock_guard<std::mutex> g(LogLock());
  if (!g_log) g_log = new (std::nothrow) DebugLog();
  if (g_log) ++g_log->users_;
  return g_log;
}

void DebugLog::Release() {
  std::lock_guard<std::mutex> g(LogLock());
  if (--users_ > 0) return;
  if (g_log == this) g_log = nullptr;
  delete this;
}

// The log is off and nothing switches it on: its messages are dropped
// and its file is never made.
void DebugLog::Print(const char* /*format*/, ...) {
  if (!On()) return;
}

void DebugLog::PrintTimed(const char* /*format*/, ...) {
  if (!On()) return;
}

// --- WAV recorder -------------------------------------------------------------------

std::vector<uint8_t> WaveHeader(uint32_t dataBytes, uint16_t channels, uint32_t sampleRate) {
  std::vector<uint8_t> h(46, 0);
  std::memcpy(&h[0], "RIFF", 4);
  Put32(&h[4], dataBytes + 38);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  Put32(&h[16], 18);
  Put16(&h[20], 1);  // PCM
  Put16(&h[22], channels);
  Put32(&h[24], sampleRate);
  Put32(&h[28], static_cast<uint32_t>(channels) * 2 * sampleRate);
  Put16(&h[32], static_cast<uint16_t>(channels * 2));
  Put16(&h[34], 16);
  Put16(&h[36], 0);
  std::memcpy(&h[38], "data", 4);
  Put32(&h[42], dataBytes);
  return h;
}

CWaveRecorder::CWaveRecorder(int device, int input) {
  log_ = DebugLog::Acquire();
  SYSTEMTIME t{};
  GetLocalTime(&t);
  // The file lies in the desktop folder "qzdevice" and its name is made of
  // the indexes and the time only; without that folder there is no file
  // (never the root of a drive).
  OLECHAR desktop[MAX_PATH] = {};
  const HRESULT folder = SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr, 0, desktop);
  if (SUCCEEDED(folder)) {
    const std::u16string dir = caldre::FormatW(u"%ws/qzdevice", desktop);
    if (CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
      path_ = caldre::FormatW(u"%ws/dev%02i_ch%02i_aud_%04i%02i%02i_%02i%02i%02i.wav", dir.c_str(), device, input,
                              t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  }
  // A recording of the same second is never overwritten: the next one
  // takes "_2", "_3" ... before ".wav".
  const std::u16string base = path_.empty() ? path_ : path_.substr(0, path_.size() - 4);
  for (int n = 1; !path_.empty() && n < 100; ++n) {
    path_ = n == 1 ? base + u".wav" : base + caldre::FormatW(u"_%d.wav", n);
    file_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file_ == INVALID_HANDLE_VALUE) {
    if (log_) log_->Release();
    throw std::logic_error("Failed to open output file.");
  }
  if (log_) log_->Print("%s(%p)> recording '%S'\n", "CWaveRecorder::CWaveRecorder", static_cast<void*>(this), path_.c_str());
  SetFilePointer(file_, 46, nullptr, FILE_BEGIN);
  if (!CreateTimerQueueTimer(&timer_, nullptr, &TimerProc, this, 0, 500, WT_EXECUTELONGFUNCTION)) timer_ = nullptr;
}

CWaveRecorder::~CWaveRecorder() {
  if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
  if (file_ != INVALID_HANDLE_VALUE) {
    WriteQueued();  // the last half second is the recording's too
    std::lock_guard<std::mutex> g(writerLock_);
    const std::vector<uint8_t> header = WaveHeader(dataBytes_, channels_, sampleRate_);
    SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
    DWORD written = 0;
    WriteFile(file_, header.data(), static_cast<DWORD>(header.size()), &written, nullptr);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (log_) log_->Print("%s(%p)> '%S' closed\n", "CWaveRecorder::~CWaveRecorder", static_cast<void*>(this), path_.c_str());
  }
  if (log_) log_->Release();
}

void CWaveRecorder::Push(const uint8_t* bytes, size_t count) {
  if (!bytes || count == 0) return;
  std::lock_guard<std::mutex> g(queueLock_);
  if (queuedBytes_ + count > kMaxDataBytes) return;
  queuedBytes_ += count;
  queue_.emplace_back(bytes, bytes + count);
}

uint32_t CWaveRecorder::DataBytes() {
  std::lock_guard<std::mutex> g(writerLock_);
  return dataBytes_;
}

VOID CALLBACK CWaveRecorder::TimerProc(PVOID self, BOOLEAN) { static_cast<CWaveRecorder*>(self)->WriteQueued(); }

void CWaveRecorder::WriteQueued() {
  std::lock_guard<std::mutex> w(writerLock_);
  for (;;) {
    std::vector<uint8_t> block;
    {
      std::lock_guard<std::mutex> q(queueLock_);
      if (queue_.empty()) return;
      block.swap(queue_.front());
      queue_.pop_front();
    }
    DWORD written = 0;
    WriteFile(file_, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    dataBytes_ += written;
  }
}

}  // namespace qz
