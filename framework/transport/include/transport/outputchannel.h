// COutputChannel: one output channel of a sender. It keeps one receiver in
// a form its own delivery thread can call, takes one frame at a time from
// the sender, delivers it on that thread (IKReceiver_I::MediaReceive) and
// lets the sender wait for the result, so that the receivers of one frame
// work in parallel while the sending thread waits for all of them.
//
// A receiver given from another apartment is marshalled once per
// connection (a stream, unmarshalled again when the kept pointer stops
// answering); the object's own preview is kept directly ("direct"). The
// pending frame, sender and result are handed over under the pending lock:
// a send claims the slot and resets the done event in one step, the
// delivery thread (after letting go of the frame and sender) frees the
// slot and sets the done event in one step, so a done of one frame never
// stands for the next. One frame in flight: a second one is refused. Freeing the channel waits for a delivery in progress (the
// thread is stopped without a time-out, never killed).
#pragma once

#include <atomic>

#include <atlbase.h>
#include <windows.h>

#include <proptree/xmlnode.h>
#include <runtime/autoobj.h>
#include <runtime/synchro.h>
#include <runtime/thread.h>
#include <typelib/internal.h>

class COutputChannel : public AutoObjBase<COutputChannel, IUnknown> {
 public:
  COutputChannel();
  ~COutputChannel() override;
  COutputChannel(const COutputChannel&) = delete;
  COutputChannel& operator=(const COutputChannel&) = delete;

  // Keeps the receiver (null: none) as IKReceiver_I and marshals it for
  // the delivery thread; a former marshalled copy is consumed.
  HRESULT ReceiverSet(IUnknown* receiver);
  // Keeps the pointer as given, used from every thread.
  HRESULT ReceiverSetDirect(IKReceiver_I* receiver);
  // The receiver for the calling thread, with a reference: the kept
  // pointer while it answers IKReceiver_I, else unmarshalled afresh.
  // E_NOINTERFACE without a receiver.
  HRESULT ReceiverGet(IKReceiver_I** receiver);

  // Hands the frame to the delivery thread (started on the first frame):
  // E_UNEXPECTED while one is pending, the receiver's failure when none is
  // reachable (nothing pending then). *done (optional) receives the event
  // set when it was delivered.
  HRESULT SendAsync(IUnknown* sender, IKFrame_I* frame, HANDLE* done = nullptr);
  // The delivery's result: E_FAIL without a done event or a live thread,
  // HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it is not done within the time.
  HRESULT Wait(DWORD milliseconds);
  HRESULT SendResultWait(DWORD milliseconds) { return Wait(milliseconds); }
  // The receiver answers IKPreview and its PreviewIsEnabled(null) is S_OK.
  bool PreviewReady();
  bool PreviewEnabled() { return PreviewReady(); }

  CComBSTR channelId;
  XMLParse::XMLNodePtr params;  // "ch-props": the connection's parameters
  std::atomic<int> pendingBreak{3};  // 1 video, 2 audio: the next frame is marked a break
  bool Direct() const { return __atomic_load_n(&direct_, __ATOMIC_ACQUIRE); }

 private:
  static unsigned __stdcall DeliveryLoop(void* self);
  void Release_I();

  // The receiver may be replaced while the delivery thread takes it: the
  // receiver lock guards the kept pointer, the stream and the mode.
  SRWLOCK receiverLock_ = SRWLOCK_INIT;
  CComPtr<IKReceiver_I> receiver_;
  CComPtr<IStream> stream_;
  CSimpleThreadBase<COutputChannel> thread_;
  CAutoCritSec pendingLock_;    // the slot below and the done event's state
  HANDLE done_ = nullptr;
  bool busy_ = false;           // a frame is in flight: claimed, not yet done
  bool pending_ = false;        // handed over, not yet taken by the thread
  IKFrame_I* frame_ = nullptr;  // pending (not yet taken by the thread), with its reference
  IUnknown* sender_ = nullptr;  // pending, with its reference
  HRESULT result_ = S_FALSE;
  bool direct_ = false;
};

// A new channel with one reference. E_POINTER for a null out.
HRESULT OutputChannelCreate(COutputChannel** out);
inline HRESULT OutputChannelReceiverSet(COutputChannel* channel, IUnknown* receiver) {
  return channel ? channel->ReceiverSet(receiver) : E_POINTER;
}
// The receiver of a marshalled stream (rewound first). E_INVALIDARG for a
// null stream, E_POINTER for a null out.
HRESULT ReceiverUnmarshal(IStream* stream, IKReceiver_I** receiver);
