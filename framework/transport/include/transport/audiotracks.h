// The output audio of an object fed into its named audio tracks
// (TracksAudioInsert): each track takes every delivered frame's audio into
// the channels its ".insert_to_channels" property lists; a track whose
// ".master" property is true does not wait for its buffer (-1), every other
// one waits up to a quarter of the frame duration. The tracks are the
// audio inserters of the object (audio/inserter.h); any Track type with an
// AudioTrackFrameAudioPut(Track*, frame, insert, channels, wait) overload
// serves.
#pragma once

#include <map>
#include <string>

#include <atlbase.h>
#include <windows.h>

#include <proptree/nodepath.h>
#include <runtime/frameaccess.h>
#include <runtime/frametime.h>
#include <runtime/synchro.h>

// The track map of an object: name -> track, ordered by name, under a
// reader/writer lock of its own (writers add and remove tracks).
template <class Track>
struct AudioTrackMap {
  struct Entry {
    std::u16string text;
    CComPtr<Track> track;
  };
  CRWSynchroLiteRW lock{kSynchroSpinCount};
  std::map<std::u16string, Entry> tracks;
};

// S_FALSE without tracks, E_NOINTERFACE for a frame without IKXFrame, else
// S_OK; the failure of one track is not reported and the next track still
// gets the frame. A ".master" that is absent counts as false (the track
// waits like every other).
template <class Track>
HRESULT TracksAudioInsert(AudioTrackMap<Track>& map, XMLParse::CoXMLNode* node, IUnknown* frame) {
  SynchroGuard g(map.lock, false);
  if (map.tracks.empty()) return S_FALSE;
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return E_NOINTERFACE;
  K_AV_PROPS props{};
  f->KXAVPropsGet(&props, nullptr);
  const LONGLONG duration = FrameTimeFromRate(props.vidProps.dblRate, 333667);
  for (auto& [name, entry] : map.tracks) {
    if (!entry.track) continue;
    const std::u16string master = name + u".master", channels = name + u".insert_to_channels";
    const bool isMaster = node && XMLParse::NodeAttributeBoolGet(node, master.c_str(), false);
    bool listed = false;
    const std::u16string list =
        node ? XMLParse::NodeAttributeStringGet(node, channels.c_str(), nullptr, &listed) : std::u16string();
    const LONGLONG wait = isMaster ? -1 : duration / 4;
    AudioTrackFrameAudioPut(entry.track.p, frame, true, listed ? list.c_str() : nullptr, wait);
  }
  return S_OK;
}
