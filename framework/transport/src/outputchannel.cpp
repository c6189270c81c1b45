// One output channel of a sender.
#include "transport/outputchannel.h"

#include <utility>

#include <object/crossthread.h>
#include <runtime/synchro.h>
#include <typelib/playlist.h>

COutputChannel::COutputChannel() : params(u"ch-props", nullptr, nullptr) {}

COutputChannel::~COutputChannel() {
  thread_.ThreadStop(INFINITE, false, true);
  {
    SRWGuard g(&receiverLock_, true);
    Release_I();
  }
  if (frame_) frame_->Release();
  if (sender_) sender_->Release();
  if (done_) CloseHandle(done_);
}

HRESULT OutputChannelCreate(COutputChannel** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) COutputChannel;
  if (!*out) return E_OUTOFMEMORY;
  (*out)->AddRef();
  return S_OK;
}

void COutputChannel::Release_I() {
  if (stream_) StreamMarshalledRelease(__uuidof(IKReceiver_I), stream_);
  stream_.Release();
  receiver_.Release();
}

HRESULT COutputChannel::ReceiverSet(IUnknown* receiver) {
  CComPtr<IKReceiver_I> kept;
  CComPtr<IStream> stream;
  if (receiver) {
    HRESULT hr = receiver->QueryInterface(__uuidof(IKReceiver_I), reinterpret_cast<void**>(&kept));
    if (FAILED(hr)) kept.Release();
    else hr = StreamMarshal<IKReceiver_I>(kept, &stream);
    if (FAILED(hr)) {
      SRWGuard g(&receiverLock_, true);
      Release_I();
      __atomic_store_n(&direct_, false, __ATOMIC_RELEASE);
      return hr;
    }
  }
  SRWGuard g(&receiverLock_, true);
  Release_I();
  receiver_ = kept;
  stream_ = stream;
  __atomic_store_n(&direct_, false, __ATOMIC_RELEASE);
  return S_OK;
}

HRESULT COutputChannel::ReceiverSetDirect(IKReceiver_I* receiver) {
  SRWGuard g(&receiverLock_, true);
  Release_I();
  receiver_ = receiver;
  __atomic_store_n(&direct_, true, __ATOMIC_RELEASE);
  return S_OK;
}

HRESULT COutputChannel::ReceiverGet(IKReceiver_I** receiver) {
  if (!receiver) return E_POINTER;
  *receiver = nullptr;
  SRWGuard g(&receiverLock_, true);
  if (direct_) {
    if (!receiver_) return E_NOINTERFACE;
    return receiver_.CopyTo(receiver);
  }
  if (receiver_) {
    if (SUCCEEDED(receiver_->QueryInterface(__uuidof(IKReceiver_I), reinterpret_cast<void**>(receiver)))) return S_OK;
    receiver_.Release();
  }
  if (!stream_) return E_NOINTERFACE;
  CComPtr<IKReceiver_I> fresh;
  const HRESULT hr = StreamUnmarshal<IKReceiver_I>(stream_, &fresh);
  if (FAILED(hr)) return hr;
  receiver_ = fresh;
  return receiver_->QueryInterface(__uuidof(IKReceiver_I), reinterpret_cast<void**>(receiver));
}

HRESULT COutputChannel::SendAsync(IUnknown* sender, IKFrame_I* frame, HANDLE* done) {
  {
    CritSecGuard g(pendingLock_.Section());
    if (busy_) return E_UNEXPECTED;
  }
  CComPtr<IKReceiver_I> receiver;
  const HRESULT hr = ReceiverGet(&receiver);
  if (FAILED(hr)) return hr;
  // A delivery thread that cannot start leaves nothing pending.
  if (thread_.ThreadStateGet() == 0) {
    const HRESULT started = thread_.ThreadStart(this, &DeliveryLoop);
    if (FAILED(started) || thread_.ThreadStateGet() == 0) return FAILED(started) ? started : E_FAIL;
  }
  {
    // The claim of the slot and the reset of the done event are one step
    // against the delivery thread's release of the slot and its done: a
    // done of the former frame cannot land on this one.
    CritSecGuard g(pendingLock_.Section());
    if (busy_) return E_UNEXPECTED;
    if (!done_) done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else ResetEvent(done_);
    if (frame) frame->AddRef();
    if (sender) sender->AddRef();
    frame_ = frame;
    sender_ = sender;
    __atomic_store_n(&result_, S_FALSE, __ATOMIC_RELEASE);
    busy_ = pending_ = true;
  }
  thread_.ThreadSignal(nullptr, -1);
  if (done) *done = done_;
  return S_OK;
}

HRESULT COutputChannel::Wait(DWORD milliseconds) {
  if (!done_ || thread_.ThreadStateGet() == 0) return E_FAIL;
  if (WaitForSingleObject(done_, milliseconds) != WAIT_OBJECT_0) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  return __atomic_load_n(&result_, __ATOMIC_ACQUIRE);
}

bool COutputChannel::PreviewReady() {
  CComPtr<IKReceiver_I> receiver;
  if (FAILED(ReceiverGet(&receiver))) return false;
  CComQIPtr<IKPreview> preview(receiver);
  return preview && preview->PreviewIsEnabled(nullptr, nullptr, nullptr) == S_OK;
}

unsigned __stdcall COutputChannel::DeliveryLoop(void* self) {
  auto* channel = static_cast<COutputChannel*>(self);
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  while (channel->thread_.ThreadRunning()) {
    WaitForSingleObject(channel->thread_.ThreadWakeEvent(), INFINITE);
    if (!channel->thread_.ThreadRunning()) break;
    IKFrame_I* frame;
    IUnknown* sender;
    {
      // The pending frame and sender are taken with their references; the
      // slot stays claimed until the delivery is done.
      CritSecGuard g(channel->pendingLock_.Section());
      if (!channel->pending_) continue;  // a wake without a frame (the stop)
      channel->pending_ = false;
      frame = std::exchange(channel->frame_, nullptr);
      sender = std::exchange(channel->sender_, nullptr);
    }
    CComPtr<IKReceiver_I> receiver;
    HRESULT hr = channel->ReceiverGet(&receiver);
    if (SUCCEEDED(hr)) hr = frame ? receiver->MediaReceive(channel->channelId, sender, frame) : E_UNEXPECTED;
    receiver.Release();
    // The references go before the done: the sending object may be let go
    // by its owner once its send returns, and its end must not run here.
    if (frame) frame->Release();
    if (sender) sender->Release();
    {
      // The slot is free exactly when the frame is done (SendAsync).
      CritSecGuard g(channel->pendingLock_.Section());
      __atomic_store_n(&channel->result_, hr, __ATOMIC_RELEASE);
      channel->busy_ = false;
      SetEvent(channel->done_);
    }
  }
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  return 0;
}

HRESULT ReceiverUnmarshal(IStream* stream, IKReceiver_I** receiver) {
  if (!stream) return E_INVALIDARG;
  if (!receiver) return E_POINTER;
  return StreamUnmarshal<IKReceiver_I>(stream, receiver);
}
