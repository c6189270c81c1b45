// Packets.
#include "packet.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <oleauto.h>

#include <typelib/frames.h>

#include "sidestore.h"

namespace kxrt {

namespace {

constexpr LONGLONG kNoTime = static_cast<LONGLONG>(0x8000000000000000ULL);
constexpr INT32 kMaxPacket = 256 << 20;
constexpr LONGLONG kMaxTime = 0x7FFFFFFFFFFFFFFFLL;

// A time in 100-ns units from a double, saturated (stream time stamps are
// outside input; a time base may scale them beyond 64 bits).
LONGLONG Time100ns(double v) {
  if (!(v > -9.2e18)) return -kMaxTime;
  if (!(v < 9.2e18)) return kMaxTime;
  return static_cast<LONGLONG>(v);
}

// A packet keeps named side data of its own (a reader's buffer position
// "_buffer_pos_", for example).
class ATL_NO_VTABLE CKXPacket : public CComObjectRootEx<CComMultiThreadModel>,
                                public IKXPacket,
                                public IKXBuffer,
                                public SideDataItf {
 public:
  BEGIN_COM_MAP(CKXPacket)
  COM_INTERFACE_ENTRY(IKXPacket)
  COM_INTERFACE_ENTRY(IKXBuffer)
  COM_INTERFACE_ENTRY(IKXSideData)
  END_COM_MAP()

  HRESULT Init(const K_STREAM_INFO& stream, const K_PACKET_INFO& packet) {
    if (packet.cbPacketData < 0 || packet.cbPacketData > kMaxPacket || stream.cbCodecData < 0 ||
        stream.cbCodecData > kMaxPacket)
      return E_INVALIDARG;
    if ((packet.cbPacketData > 0 && !packet.lpPacketData) || (stream.cbCodecData > 0 && !stream.lpCodecData))
      return E_INVALIDARG;
    const auto* pd = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(packet.lpPacketData));
    const auto* cd = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(stream.lpCodecData));
    data_.assign(pd, pd + packet.cbPacketData);
    codec_.assign(cd, cd + stream.cbCodecData);
    info_ = packet;
    info_.lpPacketData = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(data_.data()));
    stream_ = stream;
    stream_.lpCodecData = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(codec_.data()));
    name_ = stream.bsCodecNameOrTag;
    stream_.bsCodecNameOrTag = nullptr;
    return S_OK;
  }

  STDMETHODIMP PacketInfoGet(K_PACKET_INFO* p) override {
    if (!p) return E_POINTER;
    *p = info_;
    return S_OK;
  }
  STDMETHODIMP PacketTimeGet(K_TIME* t) override {
    if (!t) return E_POINTER;
    *t = K_TIME{};
    const LONGLONG ts = info_.llPts != kNoTime ? info_.llPts : info_.llDts;
    const double unit = stream_.raTimeBase.den > 0 ? 1e7 * stream_.raTimeBase.num / stream_.raTimeBase.den : 0.0;
    t->rtStartTime = ts != kNoTime && unit > 0 ? Time100ns(static_cast<double>(ts) * unit) : info_.rtSegmentStart;
    const LONGLONG span = info_.llDuration > 0 && unit > 0 ? Time100ns(static_cast<double>(info_.llDuration) * unit) : 0;
    t->rtEndTime = t->rtStartTime > kMaxTime - span ? kMaxTime : t->rtStartTime + span;
    t->tcFrame.eTCFlags = eKTCF_Invalid;
    return S_OK;
  }
  STDMETHODIMP PacketStreamInfoGet(K_STREAM_INFO* s) override {
    if (!s) return E_POINTER;
    *s = stream_;
    s->bsCodecNameOrTag = name_.Copy();
    return S_OK;
  }
  STDMETHODIMP BufferSharedIdGet(LONGLONG* id, DWORD* pid, DWORD* flags) override {
    if (id) *id = 0;
    if (pid) *pid = static_cast<DWORD>(getpid());
    if (flags) *flags = 0;
    return S_OK;
  }

 private:
  std::vector<uint8_t> data_, codec_;
  K_PACKET_INFO info_{};
  K_STREAM_INFO stream_{};
  CComBSTR name_;
};

}  // namespace

HRESULT PacketCreate(const K_STREAM_INFO& stream, const K_PACKET_INFO& packet, IUnknown** out) {
  CComObject<CKXPacket>* p = nullptr;
  HRESULT hr = CComObject<CKXPacket>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  p->AddRef();
  hr = p->Init(stream, packet);
  if (SUCCEEDED(hr)) hr = p->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(out));
  p->Release();
  return hr;
}

}  // namespace kxrt
