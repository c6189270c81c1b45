// Interfaces between threads, sender lookup and the pull member.
#include "object/crossthread.h"

#include <atomic>

#include <typelib/objects.h>
#include <typelib/transport.h>

#include "object/propsutil.h"
#include "object/runtimeobject.h"

HRESULT StreamMarshalAs(REFIID iid, IUnknown* pointer, IStream** stream) {
  if (!pointer) return E_INVALIDARG;
  if (!stream) return E_POINTER;
  return CoMarshalInterThreadInterfaceInStream(iid, pointer, stream);
}

HRESULT StreamUnmarshalAs(REFIID iid, IStream* stream, void** pointer) {
  if (!stream) return E_INVALIDARG;
  if (!pointer) return E_POINTER;
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);  // its result is not looked at
  return CoUnmarshalInterface(stream, iid, pointer);
}

void StreamMarshalledRelease(REFIID iid, CComPtr<IStream>& stream) {
  if (!stream) return;
  IUnknown* held = nullptr;
  if (SUCCEEDED(StreamUnmarshalAs(iid, stream, reinterpret_cast<void**>(&held))) && held) held->Release();
  stream.Release();
}

HRESULT SenderGetByName(const OLECHAR* name, IUnknown** sender, bool refresh) {
  CComPtr<IKSenders> senders;
  senders.p = ObjectRuntimeQuery<IKSenders>();
  if (!senders) return E_UNEXPECTED;
  if (refresh) senders->SendersGetCount(nullptr);  // its result is not looked at
  CComBSTR n(name);
  if (name && !n.m_str) return E_OUTOFMEMORY;
  CComPtr<IUnknown> found;
  const HRESULT hr = senders->SendersGet(n, &found);
  if (FAILED(hr)) return hr;
  if (!found) return E_UNEXPECTED;
  return found->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(sender));
}

namespace {
std::atomic<SenderNameGetFn> g_senderName{nullptr};
}  // namespace

void SenderNameHookSet(SenderNameGetFn hook) { g_senderName.store(hook, std::memory_order_release); }

CComBSTR ObjectDisplayNameGet(IUnknown* object) {
  CComBSTR name;
  if (!object) return name;
  if (SenderNameGetFn hook = g_senderName.load(std::memory_order_acquire)) {
    if (SUCCEEDED(hook(object, &name)) && name.m_str && *name.m_str) return name;
    name.Empty();
  }
  CComQIPtr<IKObject> kobject(object);
  if (kobject && SUCCEEDED(kobject->ObjectNameGet(&name)) && name.m_str && *name.m_str) return name;
  name.Empty();
  return ObjectPropGetBstr(object, u"object_name");
}

// ---------------------------------------------------------------------------
// The pull member
// ---------------------------------------------------------------------------

CPullImpl::CPullImpl() = default;

CPullImpl::~CPullImpl() {
  PullStop();
  // The stream, the stub frame, the names and the source go with the
  // members; the thread base reports a thread that still runs.
}

void CPullImpl::StreamFree() { StreamMarshalledRelease(__uuidof(IKSource), m_marshalled); }

HRESULT CPullImpl::PullStart(IUnknown* source, const OLECHAR* channel) {
  if (!source) return PullStop();
  {
    CritSecGuard g(m_lock.Section());
    m_source = source;
    m_sourceName = ObjectDisplayNameGet(source);
    if (channel && *channel) m_channel = channel;
    else m_channel = m_sourceName;
    StreamFree();
    StreamMarshal<IUnknown>(source, &m_marshalled);
  }
  if (ThreadStateGet(nullptr) == 0) ThreadStart(this, &PullThreadProc, 0);
  ThreadStopSignal(nullptr, -1);
  return S_OK;
}

HRESULT CPullImpl::PullStop() {
  ThreadStop(INFINITE, false, true);
  CComPtr<IUnknown> released;
  {
    CritSecGuard g(m_lock.Section());
    released.Attach(m_source.Detach());
    StreamFree();
  }
  return S_OK;
}

CComBSTR CPullImpl::PullChannelGet() {
  CritSecGuard g(m_lock.Section());
  return m_channel;
}

CComBSTR CPullImpl::PullSourceNameGet() {
  CritSecGuard g(m_lock.Section());
  return m_sourceName;
}

HRESULT CPullImpl::PullSourceUnmarshal(IUnknown** source) {
  CritSecGuard g(m_lock.Section());
  if (!m_marshalled) return E_UNEXPECTED;
  return StreamUnmarshal<IUnknown>(m_marshalled, source);
}

void CPullImpl::PullSourceSet(IUnknown* source) {
  CritSecGuard g(m_lock.Section());
  m_source = source;
}

CComPtr<IUnknown> CPullImpl::PullSourceGet() {
  CritSecGuard g(m_lock.Section());
  return m_source;
}

bool CPullImpl::PullHasSource() {
  CritSecGuard g(m_lock.Section());
  return m_source != nullptr;
}

void CPullImpl::PullThreadBody() {
  while (ThreadRunning()) WaitForSingleObject(ThreadWakeEvent(), INFINITE);
}

unsigned __stdcall CPullImpl::PullThreadProc(void* self) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  static_cast<CPullImpl*>(self)->PullThreadBody();
  CoUninitialize();
  return 0;
}
