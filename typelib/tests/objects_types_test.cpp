// The object-level half of the type library: identifiers are well-formed and
// unique, records have their fixed layouts, and every interface that callers
// bind by slot has each method in its slot.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "typelib/typelib.h"

namespace {

struct NamedGuid {
  const char* name;
  GUID value;
};

#define CALDRE_UUID_ENTRY(T) NamedGuid{#T, __uuidof(T)}
#define CALDRE_GUID_ENTRY(G) NamedGuid{#G, G}

// Identifiers this half generated; each must be a random (version 4, variant
// 10) identifier.
const std::vector<NamedGuid>& OwnIdentifiers() {
  static const std::vector<NamedGuid> table = {
      // events.h
      CALDRE_UUID_ENTRY(IKCallback), CALDRE_UUID_ENTRY(IKEvents), CALDRE_UUID_ENTRY(IKEventsFrame),
      CALDRE_UUID_ENTRY(IKEventsEvent),
      // objects.h
      CALDRE_UUID_ENTRY(IKObject), CALDRE_UUID_ENTRY(IKProps), CALDRE_UUID_ENTRY(IKXProps),
      CALDRE_UUID_ENTRY(IKXObject), CALDRE_UUID_ENTRY(IKXProcess), CALDRE_UUID_ENTRY(IKXExternal),
      // plugins.h
      CALDRE_UUID_ENTRY(IKPlugin), CALDRE_UUID_ENTRY(IKPlugins), CALDRE_UUID_ENTRY(IKPlugins_I),
      CALDRE_UUID_ENTRY(IKDelay),
      // nodes.h
      CALDRE_UUID_ENTRY(IKAttributes), CALDRE_UUID_ENTRY(IKNode), CALDRE_UUID_ENTRY(IKPersist),
      // playlist.h
      CALDRE_UUID_ENTRY(IKFile), CALDRE_UUID_ENTRY(IKXReader), CALDRE_UUID_ENTRY(IKItem),
      CALDRE_UUID_ENTRY(IKBreaks),
      CALDRE_UUID_ENTRY(IKPlaylist), CALDRE_UUID_ENTRY(IKAudioTrack), CALDRE_UUID_ENTRY(IKAudio),
      CALDRE_UUID_ENTRY(IKPreview), CALDRE_UUID_ENTRY(IKWriter), CALDRE_UUID_ENTRY(IKConfig),
      CALDRE_UUID_ENTRY(IKDeckControl),
      // composer.h
      CALDRE_UUID_ENTRY(IKStreams), CALDRE_UUID_ENTRY(IKElements), CALDRE_UUID_ENTRY(IKElement),
      CALDRE_UUID_ENTRY(IKScenes),
      // browser.h, chargen.h
      CALDRE_UUID_ENTRY(IKXBrowser), CALDRE_UUID_ENTRY(IKVCharGen), CALDRE_UUID_ENTRY(IKVCharGenSchedule),
      CALDRE_UUID_ENTRY(IKVProperties),
      // internal.h
      CALDRE_UUID_ENTRY(IKFrame_I), CALDRE_UUID_ENTRY(IKXFrameService_I), CALDRE_UUID_ENTRY(IKObject_I),
      CALDRE_UUID_ENTRY(IKDevice_I), CALDRE_UUID_ENTRY(IKReceiver_I), CALDRE_UUID_ENTRY(IKSource_I),
      CALDRE_UUID_ENTRY(IKXSource_I), CALDRE_UUID_ENTRY(IKAudio_I), CALDRE_UUID_ENTRY(IKPacker_I),
      CALDRE_UUID_ENTRY(IKXDecoder_I), CALDRE_UUID_ENTRY(IDX11Texture), CALDRE_UUID_ENTRY(IDX11TextureAllocator),
      // classes.h
      CALDRE_UUID_ENTRY(KXFactory), CALDRE_UUID_ENTRY(KPlaylist), CALDRE_UUID_ENTRY(KFile),
      CALDRE_UUID_ENTRY(KItem), CALDRE_UUID_ENTRY(KElement), CALDRE_UUID_ENTRY(KRenderer),
      CALDRE_UUID_ENTRY(KPreview), CALDRE_UUID_ENTRY(KLive), CALDRE_UUID_ENTRY(KMixer), CALDRE_UUID_ENTRY(KWriter),
      CALDRE_UUID_ENTRY(KComposer), CALDRE_UUID_ENTRY(KXConverter), CALDRE_UUID_ENTRY(KXDecoderFFM),
      CALDRE_UUID_ENTRY(KFileFFM_I), CALDRE_UUID_ENTRY(KDelay), CALDRE_UUID_ENTRY(KProxy),
      CALDRE_UUID_ENTRY(KVProxy), CALDRE_UUID_ENTRY(CoKVCharGen), CALDRE_UUID_ENTRY(KXOverlayHTML),
      CALDRE_UUID_ENTRY(CoCEFObject), CALDRE_UUID_ENTRY(KXCaptureDC), CALDRE_UUID_ENTRY(KXRendererDC),
      CALDRE_UUID_ENTRY(KXCaptureBF), CALDRE_UUID_ENTRY(KXRenderBF), CALDRE_UUID_ENTRY(KXCaptureQZ2),
      CALDRE_UUID_ENTRY(KXRenderQZ2), CALDRE_UUID_ENTRY(KXCaptureDT), CALDRE_UUID_ENTRY(KXRenderDT),
      CALDRE_UUID_ENTRY(KXCaptureMW), CALDRE_UUID_ENTRY(KXCaptureYN), CALDRE_UUID_ENTRY(KXRenderYN),
      CALDRE_UUID_ENTRY(KXCaptureWindows), CALDRE_UUID_ENTRY(IKXCaptureMW),
      CALDRE_GUID_ENTRY(LIBID_KorvaneLib), CALDRE_GUID_ENTRY(LIBID_KXOverlayHTMLLib),
      CALDRE_GUID_ENTRY(LIBID_KXDevice_DC2Lib), CALDRE_GUID_ENTRY(LIBID_KXDeviceBFLib),
      CALDRE_GUID_ENTRY(LIBID_KXDevice_QZ2Lib), CALDRE_GUID_ENTRY(LIBID_KXDeviceDTLib),
      CALDRE_GUID_ENTRY(LIBID_KXDeviceMWLib), CALDRE_GUID_ENTRY(LIBID_KXDeviceYNLib),
      CALDRE_GUID_ENTRY(LIBID_KXDeviceWindowsLib), CALDRE_GUID_ENTRY(APPID_KXOverlayHTML),
      CALDRE_GUID_ENTRY(APPID_KXDevice_DC2), CALDRE_GUID_ENTRY(APPID_KXDeviceBF),
      CALDRE_GUID_ENTRY(APPID_KXDevice_QZ2), CALDRE_GUID_ENTRY(APPID_KXDeviceDT),
      CALDRE_GUID_ENTRY(APPID_KXDeviceMW), CALDRE_GUID_ENTRY(APPID_KXDeviceYN),
      CALDRE_GUID_ENTRY(APPID_KXDeviceWindows),
      // the composer module's source factory
      CALDRE_UUID_ENTRY(IKSourceFactory_I), CALDRE_UUID_ENTRY(KSourceFactory_I),
  };
  return table;
}

// Identifiers of the platform and of the media half that ours must not collide
// with (the media half checks its own among themselves).
std::vector<NamedGuid> OtherIdentifiers() {
  std::vector<NamedGuid> table = {
      CALDRE_UUID_ENTRY(IUnknown),
      CALDRE_UUID_ENTRY(IClassFactory),
      CALDRE_UUID_ENTRY(IDispatch),
      CALDRE_UUID_ENTRY(IKFrame),
      CALDRE_UUID_ENTRY(IKXSideData),
      CALDRE_UUID_ENTRY(IKXFrame),
      CALDRE_UUID_ENTRY(IKXFrameGPU),
      CALDRE_UUID_ENTRY(IKXBuffer),
      CALDRE_UUID_ENTRY(IKXPacket),
      CALDRE_UUID_ENTRY(IKXBuffersAllocator),
      CALDRE_UUID_ENTRY(IKXFactory),
      CALDRE_UUID_ENTRY(IKXConfig),
      CALDRE_UUID_ENTRY(IKXConverter),
      CALDRE_UUID_ENTRY(IKXTransition),
      CALDRE_UUID_ENTRY(IKSenders),
      CALDRE_UUID_ENTRY(IKSource),
      CALDRE_UUID_ENTRY(IKReceiver),
      CALDRE_UUID_ENTRY(IKXSource),
      CALDRE_UUID_ENTRY(IKXReceiver),
      CALDRE_UUID_ENTRY(IKDevice),
      CALDRE_UUID_ENTRY(IKFormat),
      CALDRE_UUID_ENTRY(IKXFormat),
      CALDRE_UUID_ENTRY(IKXDevice),
  };
  return table;
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

TEST(TypelibObjectsIdentifiers, AreRandomVersion4) {
  for (const NamedGuid& id : OwnIdentifiers()) {
    SCOPED_TRACE(id.name);
    EXPECT_EQ(id.value.Data3 >> 12, 4) << GuidText(id.value);
    EXPECT_EQ(id.value.Data4[0] >> 6, 2) << GuidText(id.value);
  }
}

TEST(TypelibObjectsIdentifiers, AreDistinct) {
  std::vector<NamedGuid> all = OwnIdentifiers();
  for (const NamedGuid& other : OtherIdentifiers()) all.push_back(other);
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_FALSE(IsEqualGUID(all[i].value, all[j].value))
          << all[i].name << " and " << all[j].name << " share " << GuidText(all[i].value);
    }
  }
}

// Slot of a virtual method from its member pointer: under the Itanium C++ ABI
// the pointer of a virtual member function holds 1 + the byte offset of its
// entry in the vtable. Inherited methods keep the slot they have in the base,
// which single inheritance makes the slot in the derived interface too.
template <class C, class F>
long SlotOf(F C::*method) {
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(method) == sizeof(Rep));
  std::memcpy(&rep, &method, sizeof rep);
  if ((rep.ptr & 1) == 0 || rep.adj != 0) return -1;  // not a virtual of the primary table
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

struct SlotCase {
  const char* method;
  long slot;
  long expected;
};

#define CALDRE_SLOT(I, M, N) SlotCase{#I "::" #M, SlotOf(&I::M), N}

void ExpectSlots(const std::vector<SlotCase>& cases) {
  for (const SlotCase& c : cases) EXPECT_EQ(c.slot, c.expected) << c.method;
}

TEST(TypelibObjectsSlots, BrowserControl) {
  ExpectSlots({
      SlotCase{"IUnknown::QueryInterface",
               SlotOf(static_cast<HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**)>(&IUnknown::QueryInterface)),
               0},
      CALDRE_SLOT(IKXBrowser, Release, 2),
      CALDRE_SLOT(IKXBrowser, BrowserPageLoad, 3),
      CALDRE_SLOT(IKXBrowser, BrowserHtmlDisplay, 4),
      CALDRE_SLOT(IKXBrowser, BrowserCSSSet, 5),
      CALDRE_SLOT(IKXBrowser, BrowserJavascriptExecute, 6),
      CALDRE_SLOT(IKXBrowser, BrowserClose, 7),
      CALDRE_SLOT(IKXBrowser, BrowserCommand, 8),
      CALDRE_SLOT(IKXBrowser, BrowserMouseClick, 9),
      CALDRE_SLOT(IKXBrowser, BrowserMouseMove, 10),
      CALDRE_SLOT(IKXBrowser, BrowserMouseWheel, 11),
      CALDRE_SLOT(IKXBrowser, BrowserKeyEvent, 12),
  });
}

TEST(TypelibObjectsSlots, CallbacksPluginsAndFrameProcessing) {
  ExpectSlots({
      CALDRE_SLOT(IKCallback, OnEvent, 3),
      CALDRE_SLOT(IKCallback, OnFrame, 4),
      CALDRE_SLOT(IKPlugin, OnMediaReceive, 3),
      CALDRE_SLOT(IKPlugin, OnMediaEnd, 4),
      CALDRE_SLOT(IKPlugin, OnMediaFlush, 5),
      CALDRE_SLOT(IKPlugins, PluginsGetCount, 3),
      CALDRE_SLOT(IKPlugins, PluginsGetByIndex, 4),
      CALDRE_SLOT(IKPlugins, PluginsAdd, 5),
      CALDRE_SLOT(IKPlugins, PluginsRemove, 6),
      CALDRE_SLOT(IKPlugins, PluginsAddVB6, 7),
      CALDRE_SLOT(IKPlugins, PluginsGetByIndexVB6, 8),
      CALDRE_SLOT(IKPlugins, PluginsReorder, 9),
      CALDRE_SLOT(IKPlugins_I, PluginsQueryInterface, 10),
      CALDRE_SLOT(IKDelay, DelayStart, 3),
      CALDRE_SLOT(IKDelay, DelayReserved10, 10),  // the last of eight
      CALDRE_SLOT(IKXProcess, ProcessFrame, 3),
      CALDRE_SLOT(IKXExternal, ExternalProcessIdGet, 3),
      CALDRE_SLOT(IKXExternal, ExternalClientAdd, 4),
      CALDRE_SLOT(IKXExternal, ExternalClientRemove, 5),
      CALDRE_SLOT(IKXExternal, ExternalClientsCheck, 6),
  });
}

TEST(TypelibObjectsSlots, ObjectAndProperties) {
  ExpectSlots({
      CALDRE_SLOT(IKObject, ObjectNameSet, 3),
      CALDRE_SLOT(IKObject, ObjectNameGet, 4),
      CALDRE_SLOT(IKObject, ObjectStart, 5),
      CALDRE_SLOT(IKObject, ObjectClose, 6),
      CALDRE_SLOT(IKObject, ObjectStateGet, 7),
      CALDRE_SLOT(IKObject, ObjectCallbackSet, 8),
      CALDRE_SLOT(IKObject, ObjectCallbackSetFunc, 9),
      CALDRE_SLOT(IKObject, ObjectCommandExecute, 10),
      CALDRE_SLOT(IKObject, ObjectVirtualSourceCreate, 11),
      CALDRE_SLOT(IKObject, ObjectFrameGet, 12),
      CALDRE_SLOT(IKObject, ObjectGetInternal, 13),
      CALDRE_SLOT(IKXObject, KXStateGet, 3),
      CALDRE_SLOT(IKXObject, KXCallbackSet, 4),
      CALDRE_SLOT(IKXObject, KXCallbackSetFunc, 5),
      CALDRE_SLOT(IKXObject, KXInternalGet, 6),
      CALDRE_SLOT(IKXObject, KXClose, 7),
  });
}

// IKXProps has the same methods in the same slots as IKProps, so that one
// table can answer both.
TEST(TypelibObjectsSlots, PropsAndXPropsShareTheirSlots) {
  const std::vector<SlotCase> props = {
      CALDRE_SLOT(IKProps, PropsSet, 3),
      CALDRE_SLOT(IKProps, PropsGet, 4),
      CALDRE_SLOT(IKProps, PropsGetCount, 5),
      CALDRE_SLOT(IKProps, PropsGetByIndex, 6),
      CALDRE_SLOT(IKProps, PropsRemove, 7),
      CALDRE_SLOT(IKProps, PropsInfoGet, 8),
      CALDRE_SLOT(IKProps, PropsOptionGetCount, 9),
      CALDRE_SLOT(IKProps, PropsOptionGetByIndex, 10),
      CALDRE_SLOT(IKProps, PropsOptionSetByIndex, 11),
      CALDRE_SLOT(IKProps, PropsOptionGet, 12),
  };
  const std::vector<SlotCase> xprops = {
      CALDRE_SLOT(IKXProps, PropsSet, 3),
      CALDRE_SLOT(IKXProps, PropsGet, 4),
      CALDRE_SLOT(IKXProps, PropsGetCount, 5),
      CALDRE_SLOT(IKXProps, PropsGetByIndex, 6),
      CALDRE_SLOT(IKXProps, PropsRemove, 7),
      CALDRE_SLOT(IKXProps, PropsInfoGet, 8),
      CALDRE_SLOT(IKXProps, PropsOptionGetCount, 9),
      CALDRE_SLOT(IKXProps, PropsOptionGetByIndex, 10),
      CALDRE_SLOT(IKXProps, PropsOptionSetByIndex, 11),
      CALDRE_SLOT(IKXProps, PropsOptionGet, 12),
  };
  ExpectSlots(props);
  ExpectSlots(xprops);
  static_assert(std::is_same_v<decltype(&IKProps::PropsGetByIndex),
                               HRESULT (IKProps::*)(BSTR, INT, BSTR*, BSTR*, INT*)>);
  static_assert(std::is_same_v<decltype(&IKXProps::PropsGetByIndex),
                               HRESULT (IKXProps::*)(BSTR, INT, BSTR*, BSTR*, INT*)>);
}

TEST(TypelibObjectsSlots, CharacterGenerator) {
  ExpectSlots({
      CALDRE_SLOT(IKVCharGen, CGItemAdd, 9),
      CALDRE_SLOT(IKVCharGen, CGTextItemAdd, 10),
      CALDRE_SLOT(IKVCharGen, CGItemDelete, 12),
      CALDRE_SLOT(IKVCharGen, CGItemsCountGet, 16),
      CALDRE_SLOT(IKVCharGen, CGItemIdentGet, 17),
      CALDRE_SLOT(IKVCharGen, CGItemInfoGet, 18),
      CALDRE_SLOT(IKVCharGen, CGItemPropGet, 19),
      CALDRE_SLOT(IKVCharGen, CGItemZOrderSet, 21),
      CALDRE_SLOT(IKVCharGen, CGItemInfoSet, 22),
      CALDRE_SLOT(IKVCharGen, CGItemPropSet, 23),
      CALDRE_SLOT(IKVCharGen, CGItemShow, 24),
      CALDRE_SLOT(IKVCharGen, CGItemPositionSet, 26),
      CALDRE_SLOT(IKVCharGen, CGItemAlphaSet, 27),
      CALDRE_SLOT(IKVCharGen, CGItemSizeSet, 28),
      CALDRE_SLOT(IKVCharGen, CGItemBackgroundSet, 29),
      CALDRE_SLOT(IKVCharGen, CGItemAnchorSet, 30),
      CALDRE_SLOT(IKVCharGen, CGItemAnchorGet, 31),
      CALDRE_SLOT(IKVCharGen, CGItemFlashCall, 47),
      CALDRE_SLOT(IKVCharGen, CGTextPropsSet, 50),
      CALDRE_SLOT(IKVCharGen, CGTextPropsGet, 51),
      CALDRE_SLOT(IKVCharGen, CGItemMovementSet, 54),
      CALDRE_SLOT(IKVCharGen, CGItemRateSet, 56),
      CALDRE_SLOT(IKVCharGen, CGTickerAdd, 61),
      CALDRE_SLOT(IKVCharGen, CGTickerContentAdd, 62),
      CALDRE_SLOT(IKVCharGen, CGItemDisplay, 70),
      CALDRE_SLOT(IKVCharGen, CGItemFind, 73),
      CALDRE_SLOT(IKVCharGen, CGLoad, 80),
      CALDRE_SLOT(IKVCharGen, CGReserved84, 84),  // the last of 85 slots
      CALDRE_SLOT(IKVCharGenSchedule, ScheduleCountGet, 3),
      CALDRE_SLOT(IKVCharGenSchedule, ScheduleItemAdd, 5),
      CALDRE_SLOT(IKVCharGenSchedule, ScheduleItemRemove, 6),
      CALDRE_SLOT(IKVCharGenSchedule, ScheduleStart, 7),
      CALDRE_SLOT(IKVCharGenSchedule, ScheduleItemDisplay, 17),
      CALDRE_SLOT(IKVCharGenSchedule, ScheduleReserved18, 18),  // the last of 19 slots
      CALDRE_SLOT(IKVProperties, PropertySet, 3),
      CALDRE_SLOT(IKVProperties, PropertyGet, 4),  // the last of 5 slots
  });
}

TEST(TypelibObjectsSlots, PlaybackAudioAndPreview) {
  ExpectSlots({
      CALDRE_SLOT(IKFile, FileNameSet, 3),
      CALDRE_SLOT(IKFile, FileInOutSet, 5),
      CALDRE_SLOT(IKFile, FileStateGet, 12),
      CALDRE_SLOT(IKFile, FileFrameGet, 15),
      CALDRE_SLOT(IKFile, FileFrameGetByTC, 20),
      CALDRE_SLOT(IKItem, FileFrameGetByTC, 20),  // the eighteen IKFile methods come first
      CALDRE_SLOT(IKItem, ItemTypeGet, 21),
      CALDRE_SLOT(IKItem, ItemPosGet, 29),
      CALDRE_SLOT(IKAudio, AudioSplitStringGet, 3),
      CALDRE_SLOT(IKAudio, AudioTrackGetByIndex, 7),
      CALDRE_SLOT(IKAudio, AudioChannelsPerTrackSet, 8),
      CALDRE_SLOT(IKAudio, AudioTrackRemove, 11),
      CALDRE_SLOT(IKAudioTrack, TrackLoudnessGet, 3),
      CALDRE_SLOT(IKAudioTrack, TrackGainSet, 13),
      CALDRE_SLOT(IKAudioTrack, TrackGainGet, 14),
      CALDRE_SLOT(IKAudioTrack, TrackMuteGet, 16),
      CALDRE_SLOT(IKPreview, PreviewEnable, 3),
      CALDRE_SLOT(IKPreview, PreviewAudioVolumeSet, 7),
      CALDRE_SLOT(IKPreview, PreviewAudioVolumeGet, 8),
      CALDRE_SLOT(IKPreview, PreviewWindowSetVB6, 11),
      CALDRE_SLOT(IKBreaks, BreaksGetCount, 3),
      CALDRE_SLOT(IKBreaks, BreaksTimeSet, 9),
      CALDRE_SLOT(IKPlaylist, PlaylistGetCount, 3),
      CALDRE_SLOT(IKPlaylist, PlaylistGetByOffset, 12),
      CALDRE_SLOT(IKPersist, PersistSaveToFile, 3),
      CALDRE_SLOT(IKPersist, PersistLoad, 5),
  });
}

TEST(TypelibObjectsSlots, NodesAttributesAndElements) {
  ExpectSlots({
      CALDRE_SLOT(IKNode, AttributesGetCount, 3),
      CALDRE_SLOT(IKNode, AttributesMultipleSet, 16),
      CALDRE_SLOT(IKNode, AttributesInfoGet, 22),
      CALDRE_SLOT(IKNode, AttributesValuesInfoGet, 23),
      CALDRE_SLOT(IKNode, NodeNameGet, 24),
      CALDRE_SLOT(IKNode, NodeGet, 34),
      CALDRE_SLOT(IKNode, NodeInfoGet, 41),
      CALDRE_SLOT(IKConfig, ConfigGetCount, 24),
      CALDRE_SLOT(IKConfig, ConfigGetAll, 28),
      CALDRE_SLOT(IKElement, AttributesValuesInfoGet, 23),
      CALDRE_SLOT(IKElement, ElementParentGet, 24),
      CALDRE_SLOT(IKElement, ElementStringSet, 28),
      CALDRE_SLOT(IKElement, ElementDetach, 36),
      CALDRE_SLOT(IKElement, ElementInfoGet, 39),
      CALDRE_SLOT(IKElements, ElementsGetCount, 3),
      CALDRE_SLOT(IKElements, ElementsMediaAdd, 7),
      CALDRE_SLOT(IKScenes, ScenesGetCount, 3),
      CALDRE_SLOT(IKScenes, ScenesRemove, 7),
      CALDRE_SLOT(IKScenes, ScenesElementGetByPos, 10),
      CALDRE_SLOT(IKStreams, StreamsGetCount, 3),
      CALDRE_SLOT(IKStreams, StreamsAdd, 6),
      CALDRE_SLOT(IKStreams, StreamsBackgroundGet, 11),
  });
}

}  // namespace
