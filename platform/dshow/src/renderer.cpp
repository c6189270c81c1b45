// Null renderers: "Video Renderer" (the pictures the decoders give),
// "Default DirectSound Device" (integer PCM) and "Null Renderer" (anything,
// never chosen automatically). They take every sample as it comes (no clock
// wait: nothing is shown or played), hold the streaming thread while paused,
// report EC_COMPLETE at the end of stream once running, and pass seeking
// upstream.
#include <condition_variable>
#include <mutex>

#include <mmreg.h>

#include <dshow/seeking.h>

#include "internal.h"

namespace caldre::dshow {
namespace {

class CRenderer;

class CRendererInputPin : public CBaseInputPin {
 public:
  CRendererInputPin(CRenderer* r, IUnknown* unk, IBaseFilter* f, CComAutoCriticalSection* lock)
      : CBaseInputPin(unk, f, lock, u"In", PINDIR_INPUT), m_renderer(r) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT OnReceive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

 private:
  CRenderer* m_renderer;
};

class ATL_NO_VTABLE CRenderer : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CRenderer, &CLSID_NullRenderer>,
                                public CBaseFilter<CRenderer>,
                                public IBaseFilterImpl<CRenderer>,
                                public IAMFilterMiscFlags,
                                public CSeekingForward {
 public:
  BEGIN_COM_MAP(CRenderer)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  COM_INTERFACE_ENTRY(IAMFilterMiscFlags)
  COM_INTERFACE_ENTRY(IMediaSeeking)
  END_COM_MAP()

  void Init(REFCLSID clsid) {
    m_clsid = clsid;
    m_in = std::make_unique<CRendererInputPin>(this, GetUnknown(), this, &m_stateLock);
  }
  void FinalRelease() { m_in.reset(); }

  HRESULT PinAt(LONG i, IPin** pin) {
    *pin = nullptr;
    if (i != 0) return S_FALSE;
    *pin = m_in.get();
    (*pin)->AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  CComPtr<IMediaSeeking> Upstream() override { return UpstreamSeeking(m_in.get()); }

  HRESULT FilterStateChange(FILTER_STATE to, REFERENCE_TIME) {
    bool complete = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_target = to;
      if (to == State_Stopped) m_eos = m_eosSent = false;
      if (to == State_Running && m_eos && !m_eosSent) complete = m_eosSent = true;
    }
    m_wake.notify_all();
    if (complete) NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
    return S_OK;
  }

  bool Accepts(const AM_MEDIA_TYPE* mt) const {
    if (m_clsid == CLSID_VideoRenderer)
      return mt->majortype == MEDIATYPE_Video &&
             (mt->subtype == MEDIASUBTYPE_UYVY || mt->subtype == MEDIASUBTYPE_v210 ||
              mt->subtype == MEDIASUBTYPE_RGB32 || mt->subtype == MEDIASUBTYPE_ARGB32);
    if (m_clsid == CLSID_DSoundRender) {
      if (mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM) return false;
      if (mt->formattype != FORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX)) return false;
      const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
      return wf->wFormatTag == WAVE_FORMAT_PCM || wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    }
    return true;
  }

  // Samples: held while paused, taken while running.
  HRESULT Take(IMediaSample*) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [&] { return m_target != State_Paused || m_in->Flushing(); });
    if (m_in->Flushing()) return S_FALSE;
    if (m_target == State_Stopped) return VFW_E_WRONG_STATE;
    ++m_samples;
    return S_OK;
  }
  void EndOfStreamSet() {
    bool complete = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_eos = true;
      if (m_target == State_Running && !m_eosSent) complete = m_eosSent = true;
    }
    if (complete) NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
  }
  void FlushBegin() {
    { std::lock_guard<std::mutex> lock(m_mutex); }  // a waiter sees the flag before it sleeps again
    m_wake.notify_all();
  }
  void FlushEnd() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eos = m_eosSent = false;
  }

 private:
  std::unique_ptr<CRendererInputPin> m_in;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  FILTER_STATE m_target = State_Stopped;
  bool m_eos = false, m_eosSent = false;
  int64_t m_samples = 0;
};

HRESULT CRendererInputPin::CheckMediaType(const AM_MEDIA_TYPE* mt) { return m_renderer->Accepts(mt) ? S_OK : S_FALSE; }
HRESULT CRendererInputPin::OnReceive(IMediaSample* sample) { return m_renderer->Take(sample); }
STDMETHODIMP CRendererInputPin::EndOfStream() {
  if (!Flushing()) m_renderer->EndOfStreamSet();
  return S_OK;
}
STDMETHODIMP CRendererInputPin::BeginFlush() {
  CBasePin::BeginFlush();
  m_renderer->FlushBegin();
  return S_OK;
}
STDMETHODIMP CRendererInputPin::EndFlush() {
  m_renderer->FlushEnd();
  return CBasePin::EndFlush();
}

}  // namespace

HRESULT RendererCreate(REFCLSID clsid, REFIID iid, void** out) { return FilterMake<CRenderer>(clsid, iid, out); }

}  // namespace caldre::dshow
