// The Yuan capture library's devices over the simulated card core.
//
// Devices are the process rig's "yuan" cards (type 0x710 for model
// "SC0710", 0x380 for "MZ0380", or the bag's "type"). A device's inputs are
// its connectors: input 2 (HDMI) the first hdmi-in, input 6 (SDI) the
// first sdi-in; every setting lives in the card's bag ("video_input",
// "audio_input", "volume", "brightness", ..., custom property n as "n",
// text slot n as "osd.n"), so tests read the card's state. A running device
// has one library thread: it keeps the selected input's connector started
// in the standard at the input, reports format changes, loss of signal and
// the absence of one, and hands every frame to the preview callbacks
// (YUY2 of the input's size, then its sound cut into blocks of custom
// property 256's size) with buffers valid during the call only.
#include "yuan/qcap.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

using simcard::Card;
using simcard::Connector;
using simcard::ConnectorKind;

constexpr DWORD kPollMs = 20;             // the signal is looked at this often
constexpr ULONG kDefaultBlockBytes = 4096;  // custom property 256 until set
constexpr ULONG kMaxBlockBytes = 1 << 20;
constexpr ULONG kInputHdmi = 2, kInputSdi = 6;

USHORT TypeOf(Card* card) {
  int64_t type = 0;
  if (card->PropertyGet("type", &type)) return static_cast<USHORT>(type);
  if (card->model() == "SC0710") return kQcapTypeSC0710;
  if (card->model() == "MZ0380") return kQcapTypeMZ0380;
  return 0;
}

std::vector<Card*> YuanCards(const std::shared_ptr<simcard::Rig>& rig) {
  std::vector<Card*> out;
  if (rig)
    for (Card* c : rig->Cards())
      if (c->vendor() == "yuan") out.push_back(c);
  return out;
}

Connector* FirstOf(Card* card, ConnectorKind kind) {
  for (Connector* c : card->Connectors())
    if (c->kind() == kind) return c;
  return nullptr;
}

int64_t BagInt(Card* card, const std::string& key, int64_t fallback) {
  int64_t v = 0;
  return card->PropertyGet(key, &v) ? v : fallback;
}

// Rates as the library reports them: two decimals (59.94, 29.97, 23.98).
double RateDecimal(const simcard::Raster& r) { return std::round(r.Rate() * 100.0) / 100.0; }

class Device {
 public:
  Device(std::shared_ptr<simcard::Rig> rig, Card* card) : rig_(std::move(rig)), card_(card) {
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~Device() {
    Stop();
    CloseHandle(wake_);
  }

  Card* card() const { return card_; }
  // The handle the library gave out for this device (the callbacks' first argument).
  void HandleSet(PVOID handle) { handle_ = handle; }

  ULONG VideoInput() const {
    const ULONG first = FirstOf(card_, ConnectorKind::HdmiIn) ? kInputHdmi : FirstOf(card_, ConnectorKind::SdiIn) ? kInputSdi : kInputHdmi;
    return static_cast<ULONG>(BagInt(card_, "video_input", first));
  }
  ULONG InputConfig() const {
    const ULONG inputs = (FirstOf(card_, ConnectorKind::HdmiIn) ? 0x4 : 0) | (FirstOf(card_, ConnectorKind::SdiIn) ? 0x40 : 0);
    return static_cast<ULONG>(BagInt(card_, "input_config", inputs));
  }
  Connector* InputConnector(ULONG input) const {
    if (input == kInputHdmi) return FirstOf(card_, ConnectorKind::HdmiIn);
    if (input == kInputSdi) return FirstOf(card_, ConnectorKind::SdiIn);
    return nullptr;
  }
  void Set(const std::string& key, int64_t value) {
    card_->PropertySet(key, value);
    SetEvent(wake_);
  }

  // The callbacks (set while the device runs too).
  struct Callbacks {
    PF_FORMAT_CHANGED_CALLBACK format = nullptr;
    PVOID formatUser = nullptr;
    PF_NO_SIGNAL_DETECTED_CALLBACK noSignal = nullptr;
    PVOID noSignalUser = nullptr;
    PF_SIGNAL_REMOVED_CALLBACK removed = nullptr;
    PVOID removedUser = nullptr;
    PF_VIDEO_PREVIEW_CALLBACK video = nullptr;
    PVOID videoUser = nullptr;
    PF_AUDIO_PREVIEW_CALLBACK audio = nullptr;
    PVOID audioUser = nullptr;
  };
  template <class F>
  void CallbacksEdit(F&& edit) {
    std::lock_guard g(mu_);
    edit(callbacks_);
  }

  // The signal at the selected input: a running input's standard until a
  // boundary passes without it (or in another one), else what it detects.
  const simcard::Raster* Signal() {
    std::lock_guard g(mu_);
    return SignalLocked(InputConnector(VideoInput()));
  }

  QRESULT Run() {
    std::unique_lock l(mu_);
    if (!card_->Present()) return QCAP_RS_ERROR_INVALID_DEVICE;
    reported_ = false;
    if (thread_.joinable()) {
      // A new run of a running device: the signal is reported again.
      again_ = true;
      SetEvent(wake_);
    } else {
      stop_ = false;
      thread_ = std::thread([this] { Loop(); });
      threadId_ = thread_.get_id();
    }
    // The first report comes before the run returns.
    reportedCv_.wait_for(l, std::chrono::seconds(10), [&] { return reported_ || stop_; });
    return QCAP_RS_SUCCESSFUL;
  }

  // Ends the thread after the callback in progress (from a callback itself:
  // the thread ends when that callback returns).
  void Stop() {
    std::thread t;
    {
      std::lock_guard g(mu_);
      stop_ = true;
      SetEvent(wake_);
      if (std::this_thread::get_id() == threadId_) return;
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:

  const simcard::Raster* SignalLocked(Connector* c) { return c && card_->Present() ? c->DetectedRaster() : nullptr; }

  simcard::ChannelConfig ConfigFor(const simcard::Raster* r) {
    simcard::ChannelConfig cfg;
    cfg.packing = BagInt(card_, "output_format", QCAP_COLORSPACE_TYPE_YUY2) == QCAP_COLORSPACE_TYPE_UYVY
                      ? simcard::Packing::UYVY
                      : simcard::Packing::YUY2;
    cfg.raster = r;
    cfg.slots = 4;
    cfg.audioChannels = 2;
    cfg.audioBits = 16;
    cfg.strictPoison = BagInt(card_, "strict_poison", 0) != 0;
    return cfg;
  }

  void StopRunning() {
    if (running_) running_->Stop();
    running_ = nullptr;
    fifo_.clear();
  }

  // Hands one filled buffer to the previews (without mu_ held).
  void Deliver(simcard::Slot* s, const Callbacks& cb) {
    const double time = static_cast<double>(s->hwTimeNs) / 1e9;
    if (cb.video) cb.video(handle_, time, s->video[0], static_cast<ULONG>(s->layout.Bytes()), cb.videoUser);
    const size_t bytes = static_cast<size_t>(std::max(0, s->audioSamples)) * 4;
    if (s->audio && bytes) fifo_.insert(fifo_.end(), s->audio, s->audio + bytes);
    ULONG block = static_cast<ULONG>(BagInt(card_, "256", kDefaultBlockBytes));
    block = std::clamp<ULONG>(block / 4 * 4, 4, kMaxBlockBytes);
    while (fifo_.size() >= block) {
      block_.assign(fifo_.begin(), fifo_.begin() + block);
      fifo_.erase(fifo_.begin(), fifo_.begin() + block);
      if (cb.audio) cb.audio(handle_, time, block_.data(), block, cb.audioUser);
      // Valid during the call only.
      simcard::FillPoison(block_.data(), block_.size());
    }
  }

  void Loop() {
    std::unique_lock l(mu_);
    const simcard::Raster* reported = nullptr;
    bool first = true;
    while (!stop_) {
      Connector* want = InputConnector(VideoInput());
      if (running_ && running_ != want) StopRunning();
      const simcard::Raster* signal = SignalLocked(want);
      // Boundaries without a signal since the last look: a loss, reported
      // even when it was over before the signal was looked at again.
      if (running_ && running_ == want) {
        const int64_t noSignal = running_->counters().noSignal;
        if (noSignal > noSignalSeen_ && reported) signal = nullptr;
        noSignalSeen_ = noSignal;
      }
      // Another standard: the input restarts once it has refused a frame of
      // it, after the frames it filled before the change went out.
      if (running_ && signal && signal != running_->Config().raster &&
          running_->counters().formatMismatch > startMismatch_) {
        DeliverFilled(l);
        StopRunning();
      }
      if (!running_ && want && signal && card_->Present() && want->Start(ConfigFor(signal)) == simcard::Result::Ok) {
        running_ = want;
        startMismatch_ = want->counters().formatMismatch;
        noSignalSeen_ = want->counters().noSignal;
      }
      if (first || again_ || signal != reported) {
        const bool anew = first || again_;
        again_ = false;
        const Callbacks cb = callbacks_;
        const ULONG video = VideoInput(), audio = static_cast<ULONG>(BagInt(card_, "audio_input", 0));
        l.unlock();
        if (signal) {
          if (cb.format)
            cb.format(handle_, video, audio, static_cast<ULONG>(signal->width), static_cast<ULONG>(signal->height),
                      signal->Interlaced(), RateDecimal(*signal), 2, 16, 48000, cb.formatUser);
        } else if (anew) {
          if (cb.noSignal) cb.noSignal(handle_, video, audio, cb.noSignalUser);
        } else {
          if (cb.removed) cb.removed(handle_, video, audio, cb.removedUser);
          if (cb.format) cb.format(handle_, video, audio, 0, 0, FALSE, 0.0, 0, 0, 0, cb.formatUser);
        }
        l.lock();
        reported = signal;
        first = false;
        if (anew) {
          reported_ = true;
          reportedCv_.notify_all();
        }
        continue;
      }
      std::vector<HANDLE> handles{wake_};
      if (running_)
        for (int i = 0; i < running_->SlotCount(); ++i) handles.push_back(running_->SlotEvent(i));
      l.unlock();
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, kPollMs);
      l.lock();
      DeliverFilled(l);
    }
    StopRunning();
  }

  // The filled buffers of the running input to the previews, oldest first:
  // at most one round of its slots, so that a card that fills them as fast
  // as they are handed out (a free-running rig) still lets the thread look
  // at the signal and at a new run's request between rounds.
  void DeliverFilled(std::unique_lock<std::mutex>& l) {
    simcard::Slot* s = nullptr;
    for (int n = running_ ? running_->SlotCount() : 0;
         n > 0 && !stop_ && !again_ && running_ && running_->Lock(0, &s) == simcard::Result::Ok; --n) {
      WaitForSingleObject(running_->SlotEvent(s->index), 0);
      Connector* c = running_;
      const Callbacks cb = callbacks_;
      l.unlock();
      Deliver(s, cb);
      l.lock();
      c->Unlock(s);
    }
  }

  std::shared_ptr<simcard::Rig> rig_;
  Card* card_;
  PVOID handle_ = nullptr;
  HANDLE wake_ = nullptr;
  std::mutex mu_;
  std::condition_variable reportedCv_;
  Callbacks callbacks_;
  std::thread thread_;
  std::thread::id threadId_;
  bool stop_ = false;
  bool reported_ = false;
  bool again_ = false;  // a new run asks for the signal's report again
  // The library thread's state.
  Connector* running_ = nullptr;
  int64_t startMismatch_ = 0;  // frames the input refused for another standard when it started
  int64_t noSignalSeen_ = 0;   // its boundaries without a signal, when last looked at
  std::vector<uint8_t> fifo_;   // sound not yet given out
  std::vector<uint8_t> block_;  // the block handed to the callback
};

std::mutex g_lock;
std::map<uintptr_t, std::shared_ptr<Device>> g_devices;
uintptr_t g_next = 0x30000;
std::vector<QCAP_DEVICE_ENTRY> g_entries;

std::shared_ptr<Device> Find(PVOID h) {
  std::lock_guard g(g_lock);
  auto it = g_devices.find(reinterpret_cast<uintptr_t>(h));
  return it == g_devices.end() ? nullptr : it->second;
}

template <class F>
QRESULT With(PVOID h, F&& f) {
  std::shared_ptr<Device> d = Find(h);
  if (!d) return QCAP_RS_ERROR_INVALID_DEVICE;
  return f(*d);
}

QRESULT SetRanged(PVOID h, const char* key, ULONG value, ULONG max) {
  return With(h, [&](Device& d) {
    if (value > max) return QCAP_RS_ERROR_INVALID_PARAMETER;
    d.Set(key, value);
    return QCAP_RS_SUCCESSFUL;
  });
}

}  // namespace

QRESULT QCAP_DEVICE_ENUMERATION(PVOID* ppDevices, ULONG* pnDevices, PVOID* p1, ULONG* n1, PVOID* p2, ULONG* n2, PVOID* p3,
                                ULONG* n3, BOOL) {
  if (!ppDevices || !pnDevices) return QCAP_RS_ERROR_INVALID_PARAMETER;
  std::lock_guard g(g_lock);
  g_entries.clear();
  ULONG index = 0;
  for (Card* c : YuanCards(simcard::ProcessRig())) g_entries.push_back(QCAP_DEVICE_ENTRY{index++, TypeOf(c), 0});
  *ppDevices = g_entries.empty() ? nullptr : g_entries.data();
  *pnDevices = static_cast<ULONG>(g_entries.size());
  for (PVOID* p : {p1, p2, p3})
    if (p) *p = nullptr;
  for (ULONG* n : {n1, n2, n3})
    if (n) *n = 0;
  return QCAP_RS_SUCCESSFUL;
}

QRESULT QCAP_CREATE(CHAR* pszDevName, UINT iDevNum, HWND, PVOID* ppDevice, BOOL, BOOL) {
  if (!ppDevice) return QCAP_RS_ERROR_INVALID_PARAMETER;
  *ppDevice = nullptr;
  if (!pszDevName) return QCAP_RS_ERROR_INVALID_PARAMETER;
  const std::string name(pszDevName);
  const USHORT type = name == "SC0710 PCI" ? kQcapTypeSC0710 : name == "MZ0380 PCI" ? kQcapTypeMZ0380 : 0;
  if (!type) return QCAP_RS_ERROR_INVALID_DEVICE;
  std::shared_ptr<simcard::Rig> rig = simcard::ProcessRig();
  UINT n = 0;
  Card* found = nullptr;
  for (Card* c : YuanCards(rig))
    if (TypeOf(c) == type && n++ == iDevNum) {
      found = c;
      break;
    }
  if (!found || !found->Present()) return QCAP_RS_ERROR_INVALID_DEVICE;
  std::lock_guard g(g_lock);
  for (auto& [handle, d] : g_devices)
    if (d->card() == found) return QCAP_RS_ERROR_OUT_OF_RESOURCE;
  g_next += 16;
  auto device = std::make_shared<Device>(rig, found);
  device->HandleSet(reinterpret_cast<PVOID>(g_next));
  g_devices[g_next] = std::move(device);
  *ppDevice = reinterpret_cast<PVOID>(g_next);
  return QCAP_RS_SUCCESSFUL;
}

QRESULT QCAP_DESTROY(PVOID pDevice) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard g(g_lock);
    auto it = g_devices.find(reinterpret_cast<uintptr_t>(pDevice));
    if (it == g_devices.end()) return QCAP_RS_ERROR_INVALID_DEVICE;
    d = std::move(it->second);
    g_devices.erase(it);
  }
  d->Stop();
  return QCAP_RS_SUCCESSFUL;
}

QRESULT QCAP_RUN_EX(PVOID pDevice, ULONG) {
  return With(pDevice, [](Device& d) { return d.Run(); });
}

QRESULT QCAP_STOP(PVOID pDevice) {
  return With(pDevice, [](Device& d) {
    d.Stop();
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_GET_DEVICE_CUSTOM_PROPERTY(PVOID pDevice, ULONG nProperty, ULONG* pValue) {
  return With(pDevice, [&](Device& d) {
    if (!pValue) return QCAP_RS_ERROR_INVALID_PARAMETER;
    *pValue = static_cast<ULONG>(BagInt(d.card(), std::to_string(nProperty), nProperty == 256 ? kDefaultBlockBytes : 0));
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_SET_DEVICE_CUSTOM_PROPERTY(PVOID pDevice, ULONG nProperty, ULONG nValue) {
  return With(pDevice, [&](Device& d) {
    d.Set(std::to_string(nProperty), nValue);
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_GET_VIDEO_INPUT(PVOID pDevice, ULONG* pnVideoInput) {
  return With(pDevice, [&](Device& d) {
    if (!pnVideoInput) return QCAP_RS_ERROR_INVALID_PARAMETER;
    *pnVideoInput = d.VideoInput();
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_SET_VIDEO_INPUT(PVOID pDevice, ULONG nVideoInput) { return SetRanged(pDevice, "video_input", nVideoInput, 8); }

QRESULT QCAP_GET_VIDEO_INPUT_CONFIG(PVOID pDevice, ULONG* pnConfig) {
  return With(pDevice, [&](Device& d) {
    if (!pnConfig) return QCAP_RS_ERROR_INVALID_PARAMETER;
    *pnConfig = d.InputConfig();
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_SET_AUDIO_INPUT(PVOID pDevice, ULONG n) { return SetRanged(pDevice, "audio_input", n, 3); }
QRESULT QCAP_SET_AUDIO_VOLUME(PVOID pDevice, ULONG n) { return SetRanged(pDevice, "volume", n, 100); }
QRESULT QCAP_SET_VIDEO_BRIGHTNESS(PVOID pDevice, ULONG n) { return SetRanged(pDevice, "brightness", n, 255); }
QRESULT QCAP_SET_VIDEO_CONTRAST(PVOID pDevice, ULONG n) { return SetRanged(pDevice, "contrast", n, 255); }
QRESULT QCAP_SET_VIDEO_HUE(PVOID pDevice, ULONG n) { return SetRanged(pDevice, "hue", n, 255); }
QRESULT QCAP_SET_VIDEO_SATURATION(PVOID pDevice, ULONG n) { return SetRanged(pDevice, "saturation", n, 255); }
QRESULT QCAP_SET_VIDEO_SHARPNESS(PVOID pDevice, ULONG n) { return SetRanged(pDevice, "sharpness", n, 255); }
QRESULT QCAP_SET_VIDEO_DEINTERLACE(PVOID pDevice, ULONG n) { return SetRanged(pDevice, "deinterlace", n, 16); }
QRESULT QCAP_SET_VIDEO_ASPECT_RATIO(PVOID pDevice, ULONG n) { return SetRanged(pDevice, "aspect_ratio", n, 16); }

QRESULT QCAP_SET_VIDEO_DEFAULT_OUTPUT_FORMAT(PVOID pDevice, ULONG nColorSpaceType, ULONG, ULONG, BOOL, double) {
  return With(pDevice, [&](Device& d) {
    if (nColorSpaceType != QCAP_COLORSPACE_TYPE_YUY2 && nColorSpaceType != QCAP_COLORSPACE_TYPE_UYVY)
      return QCAP_RS_ERROR_NON_SUPPORT;
    d.Set("output_format", nColorSpaceType);
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_GET_VIDEO_CURRENT_INPUT_FORMAT(PVOID pDevice, ULONG* pnColorSpaceType, ULONG* pnWidth, ULONG* pnHeight,
                                            BOOL* pbIsInterleaved, double* pdFrameRate) {
  return With(pDevice, [&](Device& d) {
    const simcard::Raster* r = d.Signal();
    if (pnColorSpaceType)
      *pnColorSpaceType = r ? static_cast<ULONG>(BagInt(d.card(), "output_format", QCAP_COLORSPACE_TYPE_YUY2)) : 0;
    if (pnWidth) *pnWidth = r ? static_cast<ULONG>(r->width) : 0;
    if (pnHeight) *pnHeight = r ? static_cast<ULONG>(r->height) : 0;
    if (pbIsInterleaved) *pbIsInterleaved = r && r->Interlaced();
    if (pdFrameRate) *pdFrameRate = r ? RateDecimal(*r) : 0.0;
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_GET_AUDIO_CURRENT_INPUT_FORMAT(PVOID pDevice, ULONG* pnChannels, ULONG* pnBitsPerSample,
                                            ULONG* pnSampleFrequency) {
  return With(pDevice, [&](Device& d) {
    const bool signal = d.Signal() != nullptr;
    if (pnChannels) *pnChannels = signal ? 2 : 0;
    if (pnBitsPerSample) *pnBitsPerSample = signal ? 16 : 0;
    if (pnSampleFrequency) *pnSampleFrequency = signal ? 48000 : 0;
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_SET_OSD_TEXT(PVOID pDevice, UINT iOsdNum, INT, INT, UINT, UINT, const CHAR* pszString, const CHAR*, ULONG,
                          ULONG, DWORD, DWORD, DWORD, INT, INT, ULONG, double) {
  return With(pDevice, [&](Device& d) {
    if (iOsdNum > 511) return QCAP_RS_ERROR_INVALID_PARAMETER;
    d.card()->PropertySetText("osd." + std::to_string(iOsdNum), pszString ? pszString : "");
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_REGISTER_FORMAT_CHANGED_CALLBACK(PVOID pDevice, PF_FORMAT_CHANGED_CALLBACK pCB, PVOID pUserData) {
  return With(pDevice, [&](Device& d) {
    d.CallbacksEdit([&](Device::Callbacks& c) { c.format = pCB, c.formatUser = pUserData; });
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_REGISTER_NO_SIGNAL_DETECTED_CALLBACK(PVOID pDevice, PF_NO_SIGNAL_DETECTED_CALLBACK pCB, PVOID pUserData) {
  return With(pDevice, [&](Device& d) {
    d.CallbacksEdit([&](Device::Callbacks& c) { c.noSignal = pCB, c.noSignalUser = pUserData; });
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_REGISTER_SIGNAL_REMOVED_CALLBACK(PVOID pDevice, PF_SIGNAL_REMOVED_CALLBACK pCB, PVOID pUserData) {
  return With(pDevice, [&](Device& d) {
    d.CallbacksEdit([&](Device::Callbacks& c) { c.removed = pCB, c.removedUser = pUserData; });
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_REGISTER_VIDEO_PREVIEW_CALLBACK(PVOID pDevice, PF_VIDEO_PREVIEW_CALLBACK pCB, PVOID pUserData) {
  return With(pDevice, [&](Device& d) {
    d.CallbacksEdit([&](Device::Callbacks& c) { c.video = pCB, c.videoUser = pUserData; });
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_REGISTER_AUDIO_PREVIEW_CALLBACK(PVOID pDevice, PF_AUDIO_PREVIEW_CALLBACK pCB, PVOID pUserData) {
  return With(pDevice, [&](Device& d) {
    d.CallbacksEdit([&](Device::Callbacks& c) { c.audio = pCB, c.audioUser = pUserData; });
    return QCAP_RS_SUCCESSFUL;
  });
}

QRESULT QCAP_COLORSPACE_YV12_TO_UYVY(const BYTE* pSrc, ULONG nSrcWidth, ULONG nSrcHeight, ULONG nSrcPitch, BYTE* pDst,
                                     ULONG nDstWidth, ULONG nDstHeight, ULONG nDstPitch, BOOL bHorizontalMirror,
                                     BOOL bVerticalMirror) {
  if (!pSrc || !pDst || nSrcWidth == 0 || nSrcHeight == 0 || nSrcWidth > 16384 || nSrcHeight > 16384 ||
      nDstWidth != nSrcWidth || nDstHeight != nSrcHeight)
    return QCAP_RS_ERROR_INVALID_PARAMETER;
  const size_t w = nSrcWidth, h = nSrcHeight;
  const size_t yPitch = nSrcPitch ? nSrcPitch : w;
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t cPitch = nSrcPitch ? (nSrcPitch + 1) / 2 : cw;
  const size_t dPitch = nDstPitch ? nDstPitch : w * 2;
  if (yPitch < w || cPitch < cw || dPitch < w * 2) return QCAP_RS_ERROR_INVALID_PARAMETER;
  const BYTE* yPlane = pSrc;
  const BYTE* vPlane = pSrc + yPitch * h;
  const BYTE* uPlane = vPlane + cPitch * ch;
  for (size_t row = 0; row < h; ++row) {
    const size_t sr = bVerticalMirror ? h - 1 - row : row;
    const BYTE* y = yPlane + sr * yPitch;
    const BYTE* u = uPlane + (sr / 2) * cPitch;
    const BYTE* v = vPlane + (sr / 2) * cPitch;
    BYTE* d = pDst + row * dPitch;
    for (size_t x = 0; x < w; x += 2) {
      const size_t sx0 = bHorizontalMirror ? w - 1 - x : x;
      const size_t sx1 = bHorizontalMirror ? (x + 1 < w ? w - 2 - x : sx0) : std::min(x + 1, w - 1);
      d[2 * x] = u[sx0 / 2];
      d[2 * x + 1] = y[sx0];
      if (x + 1 < w) {
        d[2 * x + 2] = v[sx0 / 2];
        d[2 * x + 3] = y[sx1];
      }
    }
  }
  return QCAP_RS_SUCCESSFUL;
}
