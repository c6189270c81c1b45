// The input channel of a receiver.
#include "transport/receiver.h"

#include <proptree/xmltext.h>

CInputChannel::CInputChannel() : params_(u"ch-props", nullptr, nullptr) {}

CInputChannel::~CInputChannel() {
  Disconnect(true, false, "~CInputChannel");
  if (claim_) CloseHandle(claim_);
}

HRESULT CInputChannel::IdSet(BSTR id) {
  if (!ChannelIdIsEmpty(id)) {
    id_ = id;
    return id_.m_str ? S_OK : E_OUTOFMEMORY;
  }
  CComBSTR made;
  HANDLE claim = nullptr;
  const HRESULT hr = UniqueNamedEvent(made, 1, &claim, u"auto-ch");
  if (FAILED(hr)) return hr;
  claim_ = claim;
  id_.Attach(made.Detach());
  return S_OK;
}

HRESULT CInputChannel::Connect(IKSender_I* sender, IUnknown* receiver, BSTR params, int* state, bool* packerEnd) {
  if (state) *state = -1;
  if (packerEnd) *packerEnd = false;
  if (!sender) return E_INVALIDARG;
  CComBSTR name;
  sender->SenderNameGet(&name);
  XMLParse::XMLNodePtr parsed(u"ch-props", nullptr, nullptr);
  if (params && *params) XMLParse::NodeAttributesParse(parsed.Get(), params, nullptr, false, eKUT_Update, false);
  const double transition = XMLParse::NodeAttributeDoubleGet(parsed.Get(), u"transition_time", 0);
  bool same = false;
  {
    CritSecGuard g(lock_.Section());
    same = previous_ && ComObjectsEqual(previous_, sender);
    if (packerEnd) *packerEnd = previous_ && (!same || transition == 0);
  }
  Disconnect(!same, transition > 0, "CInputChannel::Connect");
  {
    CritSecGuard g(lock_.Section());
    if (current_ && !ComObjectsEqual(current_, sender)) previous_ = current_;
    current_ = sender;
    senderName_ = name;
    params_->AttributesRemoveAll();
    if (params && *params) XMLParse::NodeAttributesParse(params_.Get(), params, nullptr, false, eKUT_Update, false);
    transition_.Empty();
    if (transition > 0) {
      std::u16string text;
      for (const char16_t* a : {u"transition_time", u"transition-type", u"transition-param"}) {
        if (!XMLParse::NodeAttributeHave(parsed.Get(), a)) continue;
        if (!text.empty()) text += u' ';
        text += a;
        text += u"='";
        text += XMLParse::NodeAttributeStringGet(parsed.Get(), a, u"");
        text += u'\'';
      }
      transition_ = text.c_str();
    }
  }
  if (same) {
    if (state) *state = -2;
    return S_OK;
  }
  INT sent = 0;
  const HRESULT hr = sender->SenderChannelAdd(receiver, id_, params, &sent);
  if (FAILED(hr)) {
    Disconnect(false, false, "###Err### CInputChannel()::Connect()");
    return hr;
  }
  if (state) *state = sent ? -2 : (transition > 0 ? 1 : -1);
  return S_OK;
}

HRESULT CInputChannel::Disconnect(bool notify, bool keepCurrent, const char* label) {
  (void)label;
  CComPtr<IKSender_I> prev, cur;
  {
    CritSecGuard g(lock_.Section());
    if (!current_) return S_FALSE;
    prev.Attach(previous_.Detach());
    if (!keepCurrent) {
      cur.Attach(current_.Detach());
      senderName_.Empty();
    }
    transition_.Empty();
  }
  if (notify) {
    if (prev) prev->SenderChannelRemove(id_);
    if (cur && !ComObjectsEqual(cur, prev)) cur->SenderChannelRemove(id_);
  }
  return S_OK;
}

int CInputChannel::SenderWhich(IUnknown* sender, bool takeTransition) {
  CritSecGuard g(lock_.Section());
  if (current_ && ComObjectsEqual(current_, sender)) {
    if (takeTransition) transition_.Empty();
    return 0;
  }
  if (previous_ && ComObjectsEqual(previous_, sender)) return 1;
  return -1;
}

CComBSTR CInputChannel::SenderName() {
  CritSecGuard g(lock_.Section());
  if (!current_) return CComBSTR();
  CComBSTR n;
  current_->SenderNameGet(&n);
  return n;
}

CComBSTR CInputChannel::PreviousSenderName() {
  CritSecGuard g(lock_.Section());
  if (!previous_) return CComBSTR();
  CComBSTR n;
  previous_->SenderNameGet(&n);
  return n;
}

CComBSTR CInputChannel::ParamsText() {
  CritSecGuard g(lock_.Section());
  CComBSTR text;
  XMLParse::NodeAttributesSave(params_.Get(), &text);
  return text;
}
