// System audio capture: the endpoints a user can name (KAudioWASAPI) and one
// open capture stream on a named endpoint with its capture thread
// (KCaptureWASAPI<T>), over the endpoint layer of platform/audio
// (docs/audio-endpoints.md). A capture endpoint is a microphone or line
// input; a render endpoint is captured through its loopback (what the
// machine plays).
//
// Names. Endpoints are chosen by text: a name of the list built for a mode,
// its position in that list as decimal text, or nothing / "" / "default" for
// the default capture endpoint. Names from properties only ever select an
// entry of that list; they never reach the audio server.
//
// Threads and locks. The owner opens, starts, closes and reads the format
// under the capture lock; the capture thread takes no lock: what it reads
// (client, format, loopback flag, callback) changes only while it is stopped.
// The packet callback runs on the capture thread, at time-critical priority,
// between GetBuffer and ReleaseBuffer; it must not block for long and must
// not close or reopen the capture.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <atlbase.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include "proptree/xmlnode.h"
#include "runtime/synchro.h"
#include "runtime/thread.h"
#include "typelib/types.h"

// What a device list holds, in this order.
enum eWSType : int32_t {
  eWS_Render = 0,                      // "Default Audio Device", then every render endpoint
  eWS_Capture = 1,                     // every capture endpoint
  eWS_Loopback = 2,                    // "PC Sounds (Loopback)", then every render endpoint + " (Loopback)"
  eWS_Capture_n_Loopback = 3,          // eWS_Capture, then eWS_Loopback
  eWS_LoopbackDefault = 16,            // "PC Sounds (Loopback)" only
  eWS_Capture_n_LoopbackDefault = 17,  // eWS_Capture, then "PC Sounds (Loopback)"
};

// The mode's name as text ("eWS_UNKONWN", spelled so, for other values).
const OLECHAR* WSTypeName(int mode);

// The entry names the lists give the default render endpoint, and the
// suffix of loopback entries.
inline constexpr OLECHAR kWSDefaultRenderName[] = u"Default Audio Device";
inline constexpr OLECHAR kWSDefaultLoopbackName[] = u"PC Sounds (Loopback)";
inline constexpr OLECHAR kWSLoopbackSuffix[] = u" (Loopback)";

// A numbered name into `buffer` (264 characters are enough for every caller;
// the text is cut to `capacity`): the base as it is for index <= 0 without
// a suffix (or for index < 0); "%ws (%d)" for '(' without suffix;
// "%ws%wc%d" when c is its own closing character (external_audio.3);
// "%ws%wc%d%wc%ws" with the closing character of ( [ { < otherwise or with
// a suffix. Returns the buffer (the base itself for the unchanged case).
const OLECHAR* NameIndexed(const OLECHAR* base, int index, OLECHAR* buffer, size_t capacity, OLECHAR c,
                           const OLECHAR* suffix = nullptr);
template <size_t N>
const OLECHAR* NameIndexed(const OLECHAR* base, int index, OLECHAR (&buffer)[N], OLECHAR c,
                           const OLECHAR* suffix = nullptr) {
  return NameIndexed(base, index, buffer, N, c, suffix);
}
// Not empty and only the characters 0-9, '.' and '-'.
bool IsNumberText(const OLECHAR* text);

// The endpoints a user can name, and the helpers that name them. Each
// helper creates its own enumerator on the calling thread, which must have
// joined an apartment.
class KAudioWASAPI {
 public:
  struct Entry {
    std::u16string name;
    CComPtr<IMMDevice> device;
  };
  using DeviceList = std::vector<Entry>;

  // Appends the entries of the mode; S_OK when the list then holds one or
  // more, S_FALSE when it is empty, the enumerator's error otherwise.
  // Repeated names are numbered from 2 on ("Microphone (2)"; for loopback
  // entries "Speakers (2) (Loopback)", so that they stay loopback entries).
  static HRESULT DeviceListBuild(int mode, DeviceList& list);
  // The endpoint's friendly name followed by the suffix (when a name was
  // read); " (Loopback)" is appended in mode eWS_Loopback. Without a device
  // the default endpoint of the mode's flow (capture for eWS_Capture).
  static std::u16string DeviceNameGet(int mode, IMMDevice* device, const OLECHAR* suffix = nullptr);
  // The default endpoint of the capture or render flow, role eMultimedia.
  static HRESULT DefaultDeviceGet(bool capture, IMMDevice** device);
  // A fresh list of the mode, its names appended to `names` in order (on an
  // error nothing is appended). The result of DeviceListBuild.
  static HRESULT DeviceNamesGet(int mode, std::vector<std::u16string>& names);
  // Index of the first entry named exactly `name`, -1 when none.
  static int DeviceFind(const DeviceList& list, const OLECHAR* name);

  DeviceList& DeviceListGet() { return devices_; }

 protected:
  DeviceList devices_;
};

// The endpoint names of a kind, as the file object's options ask for them.
inline HRESULT AudioCaptureDevicesList(int mode, std::vector<std::u16string>& names) {
  return KAudioWASAPI::DeviceNamesGet(mode, names);
}

// The packet callback: (user data, the stream's format, interleaved
// samples in that format, byte count). Valid only during the call; the
// result is not looked at.
typedef int (*CaptureCallback)(void* user, const K_AUD_PROPS* format, const BYTE* data, UINT32 bytes);

// One capture stream on a named endpoint: format negotiation, the capture
// thread and its statistics under "stat" of the owner's property node. The
// code of every KCaptureWASAPI<T>.
class KCaptureWASAPIBase : public KAudioWASAPI {
 public:
  KCaptureWASAPIBase();  // raises the timer resolution to 1 ms for the object's life
  virtual ~KCaptureWASAPIBase();
  KCaptureWASAPIBase(const KCaptureWASAPIBase&) = delete;
  KCaptureWASAPIBase& operator=(const KCaptureWASAPIBase&) = delete;

  // Opens (initialises, does not start) the stream of the named endpoint
  // from the device list, which the caller has filled; the caller holds the
  // capture lock and has closed the previous stream. `requested` overrides
  // the mix format's rate, bits and channels where set. Results:
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for an unknown name that is
  // no number; E_UNEXPECTED when no endpoint results (no default, a
  // negative number, an empty list); else the first failing step's.
  HRESULT CaptureOpen(const OLECHAR* name, const K_AUD_PROPS* requested, XMLParse::CoXMLNode* node);
  // Under the capture lock: stops the capture thread (waiting as long as it
  // takes), stops and releases the client; with `forgetName` the device
  // name is dropped. The format and the flags keep their values.
  void CaptureClose(bool forgetName);
  // Under the capture lock: opens (CaptureOpenKeep) and, when that worked,
  // stores the node and the callback and starts the capture thread unless
  // it runs. The open's failure, else S_OK.
  HRESULT CaptureStart(const OLECHAR* name, const K_AUD_PROPS* requested, XMLParse::CoXMLNode* node,
                       CaptureCallback callback, void* user);
  // Under the capture lock: without a name the open device's name (none:
  // E_INVALIDARG); fills an empty device list (eWS_Capture_n_Loopback);
  // reopens when the name differs or no stream is open, else only replaces
  // the property node (when given).
  HRESULT CaptureOpenKeep(const OLECHAR* name, const K_AUD_PROPS* requested, XMLParse::CoXMLNode* node);

  K_AUD_PROPS CaptureFormatGet();
  bool NoDataGet() const { return noData_.load(std::memory_order_acquire); }
  // A stream is open (set by a successful open, cleared by the close);
  // read without the lock.
  bool CaptureIsRunning() const { return open_.load(std::memory_order_acquire); }
  // The name of the last successful open (empty when none or forgotten).
  std::u16string DeviceNameGetOpen();
  bool LoopbackGet() const { return loopback_; }

  CRITICAL_SECTION& CaptureLock() { return captureLock_.Section(); }
  XMLParse::XMLNodePtr PropsNodeGet() const { return node_; }
  void PropsNodeSet(const XMLParse::XMLNodePtr& node) { node_ = node; }

 protected:
  // Runs at the end of every close, under the capture lock, with the
  // thread stopped: owners drop what they buffered from the stream.
  virtual void CaptureClosed() {}
  // The callback may be replaced (by the same one) while the thread runs.
  void CaptureCallbackSet(CaptureCallback callback, void* user) {
    callbackUser_.store(user, std::memory_order_release);
    callback_.store(callback, std::memory_order_release);
  }

 private:
  static unsigned __stdcall CaptureThreadProc(void* self);
  void CaptureThread();

  XMLParse::XMLNodePtr node_;
  CAutoCritSec captureLock_;
  CComPtr<IAudioClient> audioClient_;
  std::u16string deviceName_;
  K_AUD_PROPS captureFormat_{};
  bool loopback_ = false;
  std::atomic<bool> noData_{false};
  std::atomic<bool> open_{false};
  CSimpleThreadBase<KCaptureWASAPIBase> thread_;
  std::atomic<CaptureCallback> callback_{nullptr};
  std::atomic<void*> callbackUser_{nullptr};
};

// The capture stream of an owner T (KAudioInserter in this system).
template <class T>
class KCaptureWASAPI : public KCaptureWASAPIBase {
 public:
  KCaptureWASAPI() = default;
  ~KCaptureWASAPI() override = default;
};
