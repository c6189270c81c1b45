// Command words.
#include "object/commands.h"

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
    char16_t* end = nullptr;
    const double v = wcstod(text, &end);
    return end == text ? 0.0 : v;
  }
  int Whole(const OLECHAR* name, int defaultValue) const {
    if (attributes) return AttrInt(name, defaultValue);
    char16_t* end = nullptr;
    const LONG v = wcstol(text, &end, 10);
    return end == text ? 0 : static_cast<int>(v);
  }
  bool Flag(const OLECHAR* name, bool defaultValue) const {
    if (attributes) return AttrBool(name, defaultValue);
    return BoolTextParse(text);
  }
};

bool Is(const OLECHAR* command, const OLECHAR* word) { return _wcsicmp(command, word) == 0; }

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
      return item->FilePosSet(pos, preroll);
    }
    if (file) return file->FilePosSet(pos, preroll);
    return E_NOINTERFACE;
  }
  if (Is(command, u"skip")) {
    const double time = p.Number(u"time", 0);
    if (file) {
      double position = 0;
      file->FilePosGet(&position);
      return file->FilePosSet(position + time, p.Attr(u"preroll", 1));
    }
    CComQIPtr<IKWriter> writer(self);
    if (writer) return writer->WriterSkip(time);
    return S_OK;
  }
  if (Is(command, u"seek_list")) {
    if (playlist && file) return file->FilePosSet(p.Number(u"pos", 0), p.Attr(u"preroll", 1));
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
    return playlist->PlaylistPosSet(index - back, 0.0, 1.0);
  }
  return S_OK;
}
