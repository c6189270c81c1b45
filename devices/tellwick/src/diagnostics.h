// The Tellwick capture's diagnostics: the process-wide debug log (always
// off: nothing switches it on, so it writes no file) and the WAV recorder
// that "Record.Audio" = "true" makes, which writes every audio block the
// capture hands it to devNN_chNN_aud_YYYYMMDD_HHMMSS.wav in the desktop
// folder "qzdevice".
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

namespace qz {

class DebugLog {
 public:
  // The process's log with one more user (made by the first).
  static DebugLog* Acquire();
  // One user less; the last one frees the log.
  void Release();
  // "%u> " (milliseconds since the log started) and the message; nothing
  // while the log is off (%S takes a UTF-16 text).
  void Print(const char* format, ...);
  // "%02d:%02d:%02d> " (local time) and the message; nothing while off.
  void PrintTimed(const char* format, ...);
  bool On() const { return mode_ != -1; }
  const std::u16string& Path() const { return path_; }

 private:
  DebugLog();
  uint32_t Milliseconds();
  std::u16string path_;
  int mode_ = -1;
  uint32_t start_ = 0;
  int users_ = 0;  // under the process-wide lock
};

// The WAV file header as the recorder writes it at close (46 bytes: RIFF,
// a PCM format chunk of 18 bytes, the data chunk's header).
std::vector<uint8_t> WaveHeader(uint32_t dataBytes, uint16_t channels, uint32_t sampleRate);

class CWaveRecorder {
 public:
  // Opens the file for the device's input (throws std::logic_error
  // "Failed to open output file." when it cannot: no desktop folder, no
  // file) and starts the writer timer (every 500 ms).
  CWaveRecorder(int device, int input);
  // Stops the timer (waiting for a running write), writes what is still
  // queued and the header, and closes the file.
  ~CWaveRecorder();
  CWaveRecorder(const CWaveRecorder&) = delete;
  CWaveRecorder& operator=(const CWaveRecorder&) = delete;

  // Queues 16-bit stereo samples at 48 kHz for the writer. Blocks that
  // would carry the file past what its 32-bit sizes can say are dropped.
  void Push(const uint8_t* bytes, size_t count);
  const std::u16string& Path() const { return path_; }
  // Data bytes written so far.
  uint32_t DataBytes();

 private:
  static VOID CALLBACK TimerProc(PVOID self, BOOLEAN);
  void WriteQueued();

  HANDLE file_ = INVALID_HANDLE_VALUE;
  uint32_t dataBytes_ = 0;   // under writerLock_
  uint64_t queuedBytes_ = 0; // under queueLock_: written and queued
  uint16_t channels_ = 2;
  uint32_t sampleRate_ = 48000;
  HANDLE timer_ = nullptr;
  std::mutex queueLock_;
  std::deque<std::vector<uint8_t>> queue_;
  std::mutex writerLock_;
  DebugLog* log_ = nullptr;
  std::u16string path_;
};

}  // namespace qz
