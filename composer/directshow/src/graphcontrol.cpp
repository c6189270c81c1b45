// Graph thread control.
#include "directshow/graphcontrol.h"

#include <win32/message.h>

#include "directshow/graphutil.h"

namespace {

// What is left of a time-out: 0 without one; the rest while time remains;
// once it is used up, the time-out itself when at most 10 ms, else 10 ms.
DWORD Remaining(DWORD timeout, DWORD started) {
  if (!timeout) return 0;
  if (timeout == INFINITE) return INFINITE;
  const DWORD spent = GetTickCount() - started;
  if (spent < timeout) return timeout - spent;
  return timeout <= 10 ? timeout : 10;
}

}  // namespace

// ---- CMediaControl -------------------------------------------------------------

HRESULT CMediaControl::Attach(IUnknown* graph) {
  CComCritSecLock<CComAutoCriticalSection> lock(lock_);
  control_.Release();
  if (!graph) return E_INVALIDARG;
  graph->QueryInterface(__uuidof(IMediaControl), reinterpret_cast<void**>(&control_));
  return control_ ? S_OK : E_NOINTERFACE;
}

bool CMediaControl::Attached() {
  CComCritSecLock<CComAutoCriticalSection> lock(lock_);
  return control_ != nullptr;
}

CComPtr<IMediaControl> CMediaControl::Control() {
  CComCritSecLock<CComAutoCriticalSection> lock(lock_);
  return control_;
}

HRESULT CMediaControl::StateSet(OAFilterState target, DWORD timeout, bool pump) {
  OwnerWordClaim claim(owner_);
  if (!claim.Owned()) return E_FAIL;
  return StateSetInside(target, timeout, pump);
}

HRESULT CMediaControl::GetState(OAFilterState* state, DWORD timeout, bool pump) {
  OwnerWordClaim claim(owner_);
  if (!claim.Owned()) return E_FAIL;
  return GetStateInside(state, timeout, pump);
}

HRESULT CMediaControl::StateSetInside(OAFilterState target, DWORD timeout, bool pump) {
  const DWORD started = timeout ? GetTickCount() : 0;
  OAFilterState current = State_Stopped;
  const HRESULT hr = GetStateInside(&current, Remaining(timeout, started), pump);
  if (hr == S_OK || (hr == VFW_S_CANT_CUE && current == State_Paused)) {
    if (current == target) return S_OK;
    HRESULT changed = S_OK;
    if (current != State_Paused) {
      changed = ChangeTo(State_Paused, timeout, started, pump);
      if (FAILED(changed)) return changed;
    }
    if (target == State_Stopped || target == State_Running) changed = ChangeTo(target, timeout, started, pump);
    return changed;
  }
  if (hr == VFW_S_STATE_INTERMEDIATE) return E_FAIL;
  return hr;
}

HRESULT CMediaControl::ChangeTo(OAFilterState target, DWORD timeout, DWORD started, bool pump) {
  CComPtr<IMediaControl> control = Control();
  if (!control) return E_FAIL;
  HRESULT hr;
  switch (target) {
    case State_Stopped: hr = control->Stop(); break;
    case State_Paused: hr = control->Pause(); break;
    case State_Running: hr = control->Run(); break;
    default: return E_FAIL;
  }
  if (hr == S_OK || FAILED(hr)) return hr;
  if (hr != S_FALSE) return E_FAIL;
  if (!timeout) return S_FALSE;
  OAFilterState state = State_Stopped;
  hr = GetStateInside(&state, Remaining(timeout, started), pump);
  if (hr == S_OK) return state == target ? S_OK : VFW_E_WRONG_STATE;
  if (hr == VFW_S_CANT_CUE) return state == target ? S_FALSE : VFW_E_WRONG_STATE;
  if (hr == VFW_S_STATE_INTERMEDIATE) return VFW_E_TIME_EXPIRED;
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CMediaControl::GetStateInside(OAFilterState* state, DWORD timeout, bool pump) {
  if (!state) return E_POINTER;
  CComPtr<IMediaControl> control = Control();
  if (!control) return E_FAIL;
  OAFilterState got = State_Stopped;
  HRESULT hr;
  if (timeout && pump) {
    const DWORD started = GetTickCount();
    for (;;) {
      if (Control() != control) return E_FAIL;
      hr = control->GetState(10, &got);
      if (hr != VFW_S_STATE_INTERMEDIATE) break;
      if (timeout != INFINITE && GetTickCount() - started >= timeout) break;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          PostQuitMessage(static_cast<int>(msg.wParam));
          return S_FALSE;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  } else {
    hr = control->GetState(timeout == INFINITE ? INFINITE : static_cast<LONG>(timeout), &got);
  }
  if (hr == S_OK || hr == VFW_S_CANT_CUE) *state = got;
  if (hr == S_FALSE) return E_FAIL;
  return hr;
}

HRESULT MediaControlStop(CMediaControl& control, DWORD wait, bool pump) { return control.StopGraph(wait, pump); }

// ---- CMediaEvent -----------------------------------------------------------------

HRESULT CMediaEvent::Attach(IUnknown* graph) {
  events_.Release();
  if (!graph) return E_INVALIDARG;
  graph->QueryInterface(__uuidof(IMediaEvent), reinterpret_cast<void**>(&events_));
  return events_ ? S_OK : E_NOINTERFACE;
}

HRESULT CMediaEvent::GetEventHandle(HANDLE* handle) {
  if (!handle) return E_POINTER;
  OwnerWordClaim claim(owner_);
  if (!claim.Owned() || !events_) return E_FAIL;
  OAEVENT value = 0;
  const HRESULT hr = events_->GetEventHandle(&value);
  *handle = reinterpret_cast<HANDLE>(value);
  return hr;
}

HRESULT CMediaEvent::GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2) {
  if (!code || !param1 || !param2) return E_POINTER;
  OwnerWordClaim claim(owner_);
  if (!claim.Owned() || !events_) return E_FAIL;
  return events_->GetEvent(code, param1, param2, 0);
}

HRESULT CMediaEvent::FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) {
  OwnerWordClaim claim(owner_);
  if (!claim.Owned() || !events_) return E_FAIL;
  return events_->FreeEventParams(code, param1, param2);
}

// ---- CGraphThreadControl -------------------------------------------------------

CGraphThreadControl::~CGraphThreadControl() {
  // With nothing inside, stop without waiting and keep the word for good;
  // the thread object's destructor then waits for the thread.
  if (InterlockedCompareExchange(&threadOwner_, static_cast<LONG>(GetCurrentThreadId()), 0) == 0) StopInside(0);
  thread_.GraphThreadDestroy();
}

HRESULT CGraphThreadControl::Start(CThreadEventReceiver* receiver, IUnknown* graph) {
  return GraphStartGuarded(this, graph, receiver);
}

HRESULT GraphStartGuarded(CGraphThreadControl* control, IUnknown* graph, CThreadEventReceiver* receiver) {
  if (!control || !graph || !receiver) return E_INVALIDARG;
  OwnerWordClaim claim(control->threadOwner_);
  if (!claim.Owned()) return E_FAIL;
  if (!control->thread_.GraphThreadIdle()) return E_FAIL;
  control->graph_ = graph;
  return GraphThreadStart(control, receiver);
}

HRESULT GraphThreadStart(CGraphThreadControl* control, CThreadEventReceiver* receiver) {
  if (!control || !control->graph_) return E_INVALIDARG;
  control->receiver_ = receiver;
  HRESULT hr;
  {
    CComCritSecLock<CComAutoCriticalSection> lock(control->eventLock_);
    hr = control->Attach(control->graph_);
    if (SUCCEEDED(hr)) {
      hr = control->events_.Attach(control->graph_);
      if (FAILED(hr)) control->Attach(nullptr);
    }
  }
  HANDLE handle = nullptr;
  if (SUCCEEDED(hr)) hr = control->events_.GetEventHandle(&handle);
  if (SUCCEEDED(hr)) {
    hr = control->thread_.GraphThreadStartOne(control, handle);
    if (SUCCEEDED(hr) && hr != S_OK) hr = E_FAIL;
  }
  if (hr != S_OK) control->StopInside(0);
  return hr;
}

HRESULT CGraphThreadControl::Stop(DWORD timeout) {
  OwnerWordClaim claim(threadOwner_);
  if (!claim.Owned()) return E_FAIL;
  return StopInside(timeout);
}

HRESULT CGraphThreadControl::StopInside(DWORD timeout) {
  HRESULT hr = S_OK;
  if (Attached()) hr = StateSetInside(State_Stopped, 0, false);
  if (!thread_.GraphThreadIdle()) thread_.GraphThreadStopChecked(timeout);
  {
    CComCritSecLock<CComAutoCriticalSection> lock(eventLock_);
    Attach(nullptr);
    events_.Attach(nullptr);
  }
  graph_.Release();
  return hr;
}

bool CGraphThreadControl::IsIdle() {
  CComCritSecLock<CComAutoCriticalSection> lock(eventLock_);
  return !Attached() && !events_.Attached() && thread_.GraphThreadIdle();
}

HRESULT CGraphThreadControl::ThreadEventDispatch(int index) {
  if (index == 0) {
    OnEventsReady();
  } else if (index < 0) {
    if (receiver_) receiver_->OnThreadEnd();
  }
  return S_OK;
}

void CGraphThreadControl::OnEventsReady() {
  for (;;) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    {
      CComCritSecLock<CComAutoCriticalSection> lock(eventLock_);
      if (!events_.Attached()) return;
      if (events_.GetEvent(&code, &p1, &p2) != S_OK) return;
    }
    OnGraphEvent(code, p1, p2);
    if (receiver_) receiver_->OnGraphEvent(code, p1, p2);
    {
      CComCritSecLock<CComAutoCriticalSection> lock(eventLock_);
      if (!events_.Attached()) return;
      events_.FreeEventParams(code, p1, p2);
    }
    GraphEventParamsClear(code, &p1, &p2);
    if (receiver_) receiver_->OnGraphEventFreed(code, p1, p2);
  }
}
