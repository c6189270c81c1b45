// The capture thread: one packet per wake-up, handed to the owner's
// callback in place, with the stream's timing figures under "stat".
#include <cstdio>

#include "audio/audioformat.h"
#include "audio/wasapi.h"
#include "proptree/nodepath.h"
#include "proptree/services.h"
#include "runtime/average.h"
#include "runtime/clock.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

// Empty wake-ups in a row after which the stream counts as delivering
// nothing: a polled loopback stream polls every millisecond, an
// event-driven one is woken by the endpoint layer's watchdog and then
// polls too.
constexpr int kLoopbackEmptyLimit = 32;
constexpr int kCaptureEmptyLimit = 128;

constexpr LONGLONG kOneMs = 10000;

// The thread's sleeps. They need millisecond precision, which Sleep gives
// here (an absolute clock_nanosleep with the 1 ms timer slack that
// timeBeginPeriod asks for); a waitable timer would add a hop through the
// timer thread to every sleep (docs/audio.md, benchmark figures).
void SleepFor(LONGLONG duration) {
  const LONGLONG ms = duration / kOneMs;
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

}  // namespace

unsigned __stdcall KCaptureWASAPIBase::CaptureThreadProc(void* self) {
  static_cast<KCaptureWASAPIBase*>(self)->CaptureThread();
  return 0;
}

void KCaptureWASAPIBase::CaptureThread() {
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  timeBeginPeriod(1);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);

  HANDLE wake = thread_.ThreadWakeEvent();
  IAudioClient* client = audioClient_;  // held by the owner until the thread is joined
  const K_AUD_PROPS format = captureFormat_;
  const bool loopback = loopback_;

  // A polled loopback stream has no event handle (the endpoint refuses one
  // by design); an event-driven stream without one never wakes.
  CComPtr<IAudioCaptureClient> capture;
  HRESULT hr = client ? client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture)) : E_UNEXPECTED;
  if (SUCCEEDED(hr) && !capture) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr) && !loopback) hr = client->SetEventHandle(wake);
  if (SUCCEEDED(hr)) hr = client->Start();

  if (FAILED(hr)) {
    // The stream cannot run: the owner learns it as "no data"; the thread
    // waits for its stop.
    noData_.store(true, std::memory_order_release);
    while (thread_.ThreadRunning()) WaitForSingleObject(wake, INFINITE);
  } else {
    if (loopback) SetEvent(wake);
    KClock clock;
    KAverageTime intervals(100);
    int64_t total = 0;
    LONGLONG startTime = -1;
    int64_t startPosition = -1;
    int empty = 0;
    OLECHAR text[512];
    // The owner's "stat" node, found again when the owner hands in another
    // property node or the node was taken out of the tree.
    XMLNodePtr props, stat;

    while (thread_.ThreadRunning()) {
      WaitForSingleObject(wake, INFINITE);
      if (!thread_.ThreadRunning()) break;

      UINT32 n = 0;
      if (FAILED(capture->GetNextPacketSize(&n))) n = 0;
      BYTE* data = nullptr;
      DWORD flags = 0;
      UINT64 position = 0, qpc = 0;
      if (n > 0) {
        hr = capture->GetBuffer(&data, &n, &flags, &position, &qpc);
        if (hr != S_OK) n = 0;
      }
      if (n == 0) {
        SleepFor(kOneMs);
        SetEvent(wake);
        ++empty;
        if ((loopback && empty > kLoopbackEmptyLimit) || empty > kCaptureEmptyLimit) {
          noData_.store(true, std::memory_order_release);
        }
        continue;
      }
      empty = 0;
      noData_.store(false, std::memory_order_release);
      intervals.LapAdd(1);

      // Time figures in 100-ns units: ac the device's stamp of the packet,
      // at everything delivered, ap the device's position, st the system
      // clock since the first packet.
      const LONGLONG packetTime = AudioSamplesToTime(&format, n);
      if (startTime == -1) {
        startPosition = static_cast<int64_t>(position) - n;
        startTime = static_cast<LONGLONG>(qpc) - packetTime;
        clock.Reset(packetTime);
      }
      total += n;
      {
        const XMLNodePtr current = node_;
        if (!(current == props) || (stat && stat->NodeParentGet().Get() != props.Get())) {
          props = current;
          stat = props ? XMLParse::NodeByPathGet(props.Get(), u"stat", nullptr, true) : XMLNodePtr();
        }
      }
      if (CoXMLNode* s = stat.Get()) {
        const LONGLONG ac = static_cast<LONGLONG>(qpc) - startTime;
        const LONGLONG at = AudioSamplesToTime(&format, total);
        const LONGLONG ap = AudioSamplesToTime(&format, static_cast<int64_t>(position) - startPosition);
        const LONGLONG st = clock.TimeGet();
        XMLParse::NodeAttributeDoubleSet(s, u"wasapi.ac_ap_sync", static_cast<double>(ac - ap) / 10000.0);
        XMLParse::NodeAttributeDoubleSet(s, u"wasapi.ac_at_sync", static_cast<double>(ac - at) / 10000.0);
        XMLParse::NodeAttributeDoubleSet(s, u"wasapi.st_at_sync", static_cast<double>(st - at) / 10000.0);
        XMLParse::NodeAttributeStringSet(s, u"wasapi.real_period", intervals.StatsText(text, true));
        if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
          XMLParse::PropsCounterAdd(s, u"wasapi.discontinuity", int64_t{1}, true);
        }
      }

      // The packet as delivered (silent packets are zeros).
      if (CaptureCallback callback = callback_.load(std::memory_order_acquire)) {
        callback(callbackUser_.load(std::memory_order_acquire), &format, data,
                 static_cast<UINT32>(AudioSamplesToBytes(&format, n)));
      }
      capture->ReleaseBuffer(n);

      // An event-driven stream waits for the next device event; a polled
      // one sleeps the packet's length less 1 ms and polls again, unless the
      // next packet is already waiting: a reader that fell behind (a late
      // wake-up) catches up at once instead of losing what overflows its
      // buffer.
      if (loopback) {
        UINT32 waiting = 0;
        if (packetTime > kOneMs && (FAILED(capture->GetNextPacketSize(&waiting)) || waiting == 0)) {
          SleepFor(packetTime - kOneMs);
        }
        SetEvent(wake);
      }
    }
    client->Stop();
  }
  capture.Release();
  timeEndPeriod(1);
  if (SUCCEEDED(apartment)) CoUninitialize();
}
