// The file object's saved description: what is open (the "file" node as it
// was given, the path, "loop"), the formats, the audio tracks, the object's
// settings and the in and out points; loading opens the source again from it.
#include <proptree/mediaprops.h>
#include <proptree/nodepath.h>
#include <proptree/timecode.h>
#include <runtime/paths.h>
#include <video/stillimage.h>

#include "kfile.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

// The object settings that are never saved nor loaded: they belong to this
// process and its machine.
constexpr const OLECHAR* kPersistExcluded[] = {
    u"device_sharing",        u"external_process",  u"external_access", u"on_frame.sync",
    u"on_frame.data",         u"on_event.sync",     u"events.use_window", u"preview.pull",
    u"watch_dog.lock_maxtime", u"watch_dog.check_time", u"watch_dog.frameget_maxtime", nullptr};

void AttributeFirst(CoXMLNode* node, const OLECHAR* name, const OLECHAR* value) {
  if (node->AttributeIndexFind(name) >= 0) node->AttributeSet(name, -1, value, true);
  else node->AttributeSet(name, -1, value, true, 0);
}

}  // namespace

HRESULT CCoKFile::ObjectConfigSave(const OLECHAR*, CoXMLNode* target, const OLECHAR* path, CoXMLNode*) {
  if (!target) return E_POINTER;
  CComBSTR media = SourceNameGet(true);
  if (path && *path && media.Length() > 0) PathMakeRelative(media, path);
  SynchroGuard guard(StateLock(), false, "ObjectConfigSave");
  if (XMLNodePtr file = FileNodeGet(); file) file->NodeCopyTo(target, false, eKUT_ClearDest, nullptr);
  // Generated side nodes and the reader's information are not part of it.
  for (const OLECHAR* n : {u"in", u"out"}) target->AttributeRemove(n);
  for (const OLECHAR* n : {u"info", u"next", u"break"}) XMLParse::NodeChildRemoveByPath(target, n);
  AttributeFirst(target, u"path", media.m_str ? media.m_str : u"");
  XMLParse::NodeAttributeBoolSet(target, u"loop", XMLParse::NodeAttributeBoolGet(PropsRootGet().Get(), u"loop", false));
  K_VID_PROPS over{}, input{};
  FormatVideoGet(eKFT_Override, &over, nullptr, nullptr);
  XMLParse::VideoFormatToNode(target, &over, true, false);
  FormatVideoGet(eKFT_Input, &input, nullptr, nullptr);
  if (XMLNodePtr video = XMLParse::NodeByPathGet(target, u"video", nullptr, true); video)
    XMLParse::VideoFormatToNode(video.Get(), &input, false, false);
  if (XMLNodePtr audio = XMLParse::NodeByPathGet(target, u"audio", nullptr, true); audio)
    AudioTracks().TracksSave(audio.Get());
  if (XMLNodePtr object = XMLParse::NodeByPathGet(target, u"object", nullptr, true); object) {
    object->NodeAttributesRemove(nullptr, nullptr);
    if (m_objectNode) m_objectNode->NodeAttributesCopy(object.Get(), eKUT_Update, nullptr, kPersistExcluded, nullptr);
  }
  InOutWrite(target);
  return S_OK;
}

// In and out as they were last given: timecodes ("tc_out" only with an out
// point, then "tc_in", then the start timecode "tc_start") or seconds ("out"
// only when it bounds the range, then "in"), each first among the root's
// attributes. The other form is removed: a timecode left from an earlier
// description would replace the saved seconds when the file is opened again.
void CCoKFile::InOutWrite(CoXMLNode* target) {
  if (InOutTimecodeFlagGet()) {
    K_TIMECODE in{}, out{};
    INT outGiven = 0;
    if (SUCCEEDED(FileInOutGetTC(&in, &out, &outGiven))) {
      OLECHAR text[kTimecodeTextSize];
      target->AttributeRemove(u"tc_out");
      if (outGiven) AttributeFirst(target, u"tc_out", TimecodeToString(out, text, -1));
      AttributeFirst(target, u"tc_in", TimecodeToString(in, text, -1));
      AttributeFirst(target, u"tc_start", TimecodeToString(SecondsToTimecode(0.0), text, -1));
      return;
    }
  }
  for (const OLECHAR* n : {u"tc_in", u"tc_out", u"tc_start"}) target->AttributeRemove(n);
  double in = 0, out = 0, duration = 0;
  FileInOutGet(&in, &out, &duration);
  if (out > in || out < 0) {
    target->AttributeSet(u"out", -1, out, true, 0);
  }
  target->AttributeSet(u"in", -1, in, true, 0);
}

HRESULT CCoKFile::ObjectConfigLoad(const OLECHAR*, CoXMLNode* loaded, const OLECHAR* path, CoXMLNode*) {
  if (!loaded) return E_POINTER;
  bool found = false;
  const std::u16string media = XMLParse::NodeAttributeStringGet(loaded, u"path", nullptr, &found);
  if (!found) return E_INVALIDARG;
  CComBSTR resolved(media.c_str());
  if (path && *path && video::FileKindFromName(resolved) != video::kFileKindGenerated)
    PathMakeAbsolute(resolved, path);
  if (XMLNodePtr object = XMLParse::NodeByPathGet(loaded, u"object", nullptr, false); object && m_objectNode) {
    object->NodeAttributesCopy(m_objectNode.Get(), eKUT_Update, nullptr, kPersistExcluded, nullptr);
    DelaySettingsForward(nullptr, nullptr);
    XMLParse::NodeChildRemoveByPath(loaded, u"object");
  }
  XMLParse::NodeAttributeRemove(loaded, u"path");
  return FileOpenFromDescription(resolved, loaded);
}
