// Command words.
#include "object/commands.h"

#include <cstdint>
#include <string>

#include <atlbase.h>

#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <runtime/valuetext.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>
#include <typelib/plugins.h>

#include "object/objerror.h"
#include "object/propsutil.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

const OLECHAR* const kTrackModes[] = {u"disabled",    u"enabled",      u"enabled-exclusive", u"mix-exclusive",
                                      u"enabled-add", u"disabled-add", nullptr};

// The leading decimal number of a text: blanks, an optional sign, digits
// with an optional fraction, an optional exponent. 0 when the text does not
// start with one ("0x10" reads as 0, "inf" and "nan" as 0).
double LeadingDecimal(const OLECHAR* text) {
  const OLECHAR* p = text;
  while (*p == u' ' || *p == u'\t' || *p == u'\r' || *p == u'\n') ++p;
  const OLECHAR* start = p;
  auto digit = [](OLECHAR c) { return c >= u'0' && c <= u'9'; };
  if (*p == u'+' || *p == u'-') ++p;
  bool digits = false;
  while (digit(*p)) ++p, digits = true;
  if (*p == u'.') {
    ++p;
    while (digit(*p)) ++p, digits = true;
  }
  if (!digits) return 0.0;
  if (*p == u'e' || *p == u'E') {
    const OLECHAR* e = p + 1;
    if (*e == u'+' || *e == u'-') ++e;
    if (digit(*e)) {
      while (digit(*e)) ++e;
      p = e;
    }
  }
  // Only the decimal characters go to the converter, so none of its other
  // forms can be met.
  const std::u16string number(start, p);
  return wcstod(number.c_str(), nullptr);
}

// The parameter in both forms.
struct CommandParam {
  const OLECHAR* text = nullptr;
  bool attributes = false;
  XMLNodePtr props;

  CommandParam(const OLECHAR* param) : text(param ? param : u""), props(u"props", nullptr, nullptr) {
    attributes = StringFindUnquoted(text, u'=') != nullptr;
    if (attributes && props) XMLParse::NodeAttributesParse(props.Get(), text, nullptr, false, eKUT_Update, false);
  }
  CoXMLNode* Node() const { return props.Get(); }
  bool Has(const OLECHAR* name) const { return XMLParse::NodeAttributeHave(Node(), name); }
  double Attr(const OLECHAR* name, double defaultValue) const {
    return XMLParse::NodeAttributeDoubleGet(Node(), name, defaultValue);
  }
  int AttrInt(const OLECHAR* name, int defaultValue) const {
    return XMLParse::NodeAttributeIntGet(Node(), name, defaultValue);
  }
  bool AttrBool(const OLECHAR* name, bool defaultValue) const {
    return XMLParse::NodeAttributeBoolGet(Node(), name, defaultValue);
  }
  // The main value: the leading number of plain text, else the attribute.
  double Number(const OLECHAR* name, double defaultValue) const {
    if (attributes) return Attr(name, defaultValue);
    return LeadingDecimal(text);
  }
  int Whole(const OLECHAR* name, int defaultValue) const {
    if (attributes) return AttrInt(name, defaultValue);
    const double v = LeadingDecimal(text);
    if (v <= INT32_MIN) return INT32_MIN;
    return v >= INT32_MAX ? INT32_MAX : static_cast<int>(v);
  }
  bool Flag(const OLECHAR* name, bool defaultValue) const {
    if (attributes) return AttrBool(name, defaultValue);
    return BoolTextParse(text);
  }
};

bool Is(const OLECHAR* command, const OLECHAR* word) { return _wcsicmp(command, word) == 0; }

// What a positioning word answers: 0x80040203 once the call positioned,
// else the call's failure.
HRESULT Positioned(HRESULT hr) { return FAILED(hr) ? hr : kObjectPositioned; }

// Mute and gain of the chosen audio tracks.
void AudioLevels(IKAudio* audio, const CommandParam& p, bool doMute, bool mute, bool doGain, double gain) {
  if (!audio || (!doMute && !doGain)) return;
  const int track = p.AttrInt(u"track", -1);
  const int channel = p.AttrInt(u"channel", -1);
  const double ramp = p.Attr(u"ramp", 0.1);
  auto apply = [&](int index) {
    CComPtr<IKAudioTrack> t;
    if (FAILED(audio->AudioTrackGetByIndex(index, nullptr, &t)) || !t) return;
    if (doMute) t->TrackMuteSet(channel, mute ? TRUE : FALSE, ramp);
    if (doGain) t->TrackGainSet(channel, gain, ramp);
  };
  if (track >= 0) {
    apply(track);
    return;
  }
  INT count = 0;
  audio->AudioTracksGetCount(&count);
  for (int i = 0; i < count; ++i) apply(i);
}

}  // namespace

int AudioTrackModeFromName(const OLECHAR* name) {
  if (!name) return 2;
  for (int i = 0; kTrackModes[i]; ++i)
    if (_wcsicmp(name, kTrackModes[i]) == 0) return i;
  return 2;
}

HRESULT ObjectCommandRun(const ObjectCommandContext& context, const OLECHAR* command, const OLECHAR* param,
                         IUnknown* paramObject) {
  if (!command || !*command) return E_INVALIDARG;
  const CommandParam p(param);
  IUnknown* self = context.self;
  CComQIPtr<IKFile> file(self);
  CComQIPtr<IKObject> object(self);
  CComQIPtr<IKPlaylist> playlist(self);
  CComQIPtr<IKAudio> audio(self);

  if (Is(command, u"start")) {
    if (file) return file->FilePlayStart();
    if (object) return object->ObjectStart(paramObject);
    return E_NOINTERFACE;
  }
  if (Is(command, u"pause")) {
    const double time = p.Number(u"time", 0);
    if (file) return file->FilePlayPause(time);
    CComQIPtr<IKWriter> writer(self);
    if (writer) return writer->WriterSkip(time);
    return E_NOINTERFACE;
  }
  if (Is(command, u"pause_last")) {
    if (!file) return E_NOINTERFACE;
    file->FilePlayPause(p.Number(u"time", 0));
    return kObjectPausedLast;
  }
  if (Is(command, u"stop")) {
    if (file) file->FilePlayStop(p.Number(u"time", 0));
    else if (object) object->ObjectClose();
    else return E_NOINTERFACE;
    return S_OK;
  }
  if (Is(command, u"rate")) {
    if (!file) return E_NOINTERFACE;
    return file->FileRateSet(p.Number(u"rate", 0));
  }
  if (Is(command, u"seek")) {
    const double pos = p.Number(u"pos", 0);
    const double preroll = p.Attr(u"preroll", 1);
    if (playlist) {
      CComPtr<IKItem> item;
      HRESULT hr = playlist->PlaylistGetByIndex(-1, nullptr, nullptr, &item);
      if (FAILED(hr)) return hr;
      if (!item) return E_UNEXPECTED;  // no current item
      return Positioned(item->FilePosSet(pos, preroll));
    }
    if (file) return Positioned(file->FilePosSet(pos, preroll));
    return E_NOINTERFACE;
  }
  if (Is(command, u"skip")) {
    const double time = p.Number(u"time", 0);
    if (file) {
      double position = 0;
      file->FilePosGet(&position);
      return Positioned(file->FilePosSet(position + time, p.Attr(u"preroll", 1)));
    }
    CComQIPtr<IKWriter> writer(self);
    if (writer) return writer->WriterSkip(time);
    return S_OK;
  }
  if (Is(command, u"seek_list")) {
    if (playlist && file) return Positioned(file->FilePosSet(p.Number(u"pos", 0), p.Attr(u"preroll", 1)));
    return S_OK;
  }
  if (Is(command, u"cg") && p.attributes) {
    CComQIPtr<IKPlugins_I> plugins(self);
    CComPtr<IKVCharGen> cg;
    if (plugins && SUCCEEDED(plugins->PluginsQueryInterface(__uuidof(IKVCharGen), reinterpret_cast<void**>(&cg))) &&
        cg && context.cg)
      context.cg(cg, nullptr, p.Node());
    return S_OK;
  }
  if (Is(command, u"mute") || Is(command, u"audio") || Is(command, u"gain")) {
    const bool doMute = (Is(command, u"mute") && !p.attributes) || p.Has(u"mute");
    const bool doGain = (Is(command, u"gain") && !p.attributes) || p.Has(u"gain");
    const bool mute = p.Flag(u"mute", true);
    const double gain = p.Number(u"gain", 0);
    AudioLevels(audio, p, doMute, mute, doGain, gain);
    return S_OK;
  }
  if (Is(command, u"audio-track")) {
    const int track = p.Whole(u"track", 0);
    if (audio && track >= 0) {
      CComPtr<IKAudioTrack> t;
      if (SUCCEEDED(audio->AudioTrackGetByIndex(track, nullptr, &t)) && t) {
        bool found = false;
        const std::u16string mode = XMLParse::NodeAttributeStringGet(p.Node(), u"mode", nullptr, &found);
        t->TrackModeSet(static_cast<eKAudioTrackMode>(found ? AudioTrackModeFromName(mode.c_str()) : 2),
                        p.AttrInt(u"add-to", 0), static_cast<double>(p.AttrInt(u"add-gain", 0)));
      }
    }
    return S_OK;
  }
  if (Is(command, u"loop")) {
    if (!playlist) return S_OK;
    const int files = p.Whole(u"files", 0);
    const int back = files >= 2 ? files - 1 : 0;
    INT index = 0;
    playlist->PlaylistPosGet(&index, nullptr, nullptr, nullptr);
    return Positioned(playlist->PlaylistPosSet(index - back, 0.0, 1.0));
  }
  return S_OK;
}
