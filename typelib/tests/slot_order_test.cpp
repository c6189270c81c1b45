// The whole method order of every interface whose order callers bind: each
// method sits in the slot after the one before it, from the interface's first
// own slot on (3 after QueryInterface, AddRef and Release; after the base
// interface's methods for derived interfaces). A method moved, added or
// dropped anywhere shows here; the per-interface tests name the slots that
// callers address directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "typelib/typelib.h"

namespace {

// Slot of a virtual method from its member pointer: under the Itanium C++ ABI
// a pointer to a virtual member holds 1 + the byte offset of its table entry.
template <class C, class F>
long SlotOf(F C::*method) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(rep) == sizeof(method));
  std::memcpy(&rep, &method, sizeof(rep));
  if ((rep.ptr & 1) == 0) return -1;  // not virtual
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

template <class... M>
std::vector<long> SlotsOf(M... methods) {
  return {SlotOf(methods)...};
}

struct Layout {
  const char* name;
  long first;               // slot of the first method listed
  std::vector<long> slots;  // slots of the methods in their binding order
};

TEST(TypelibSlotOrder, EveryBoundInterfaceKeepsItsWholeOrder) {
  const Layout layouts[] = {
      Layout{
          "IKFrame", 3,
          SlotsOf(&IKFrame::FrameAVPropsGet, &IKFrame::FrameAVPropsSet, &IKFrame::FrameTimeGet, &IKFrame::FrameTimeSet,
                  &IKFrame::FrameAudioGetBytes, &IKFrame::FrameVideoGetBytes, &IKFrame::FrameVideoGetHbitmap,
                  &IKFrame::FrameVideoSaveToFile, &IKFrame::FrameAudioSaveToFile, &IKFrame::FrameDataGetByIndex,
                  &IKFrame::FrameDataGet, &IKFrame::FrameDataSet, &IKFrame::FrameClone, &IKFrame::FrameCut,
                  &IKFrame::FrameConvert, &IKFrame::FrameOverlay, &IKFrame::FrameRelease)},
      Layout{"IKXSideData", 3,
             SlotsOf(&IKXSideData::KXDataGetByIndex, &IKXSideData::KXDataGet, &IKXSideData::KXDataSet,
                     &IKXSideData::KXObjGetByIndex, &IKXSideData::KXObjGet, &IKXSideData::KXObjSet,
                     &IKXSideData::KXStrGetByIndex, &IKXSideData::KXStrGet, &IKXSideData::KXStrSet)},
      Layout{"IKXFrame", 3,
             SlotsOf(&IKXFrame::KXGetProcessID, &IKXFrame::KXAVPropsGet, &IKXFrame::KXAVPropsSet, &IKXFrame::KXTimeGet,
                     &IKXFrame::KXTimeSet, &IKXFrame::KXWaitAsync, &IKXFrame::KXAllGet, &IKXFrame::KXAudioGetBytes,
                     &IKXFrame::KXAudioSet, &IKXFrame::KXAudioAlloc, &IKXFrame::KXAudioChannelGetBytes,
                     &IKXFrame::KXAudioChannelsUpdate, &IKXFrame::KXAudioGain, &IKXFrame::KXVideoGetBytes,
                     &IKXFrame::KXClone, &IKXFrame::KXCut, &IKXFrame::KXConvert, &IKXFrame::KXOverlay,
                     &IKXFrame::KXOverlayRect, &IKXFrame::KXPrint, &IKXFrame::KXSave, &IKXFrame::KXLoad,
                     &IKXFrame::KXReserved25, &IKXFrame::KXReserved26, &IKXFrame::KXReserved27, &IKXFrame::KXReserved28,
                     &IKXFrame::KXReserved29, &IKXFrame::KXDataGetByIndex, &IKXFrame::KXDataGet, &IKXFrame::KXDataSet,
                     &IKXFrame::KXObjGetByIndex, &IKXFrame::KXObjGet, &IKXFrame::KXObjSet, &IKXFrame::KXStrGetByIndex,
                     &IKXFrame::KXStrGet, &IKXFrame::KXStrSet, &IKXFrame::KXReserved39, &IKXFrame::KXReserved40,
                     &IKXFrame::KXReserved41, &IKXFrame::KXReserved42, &IKXFrame::KXReserved43,
                     &IKXFrame::KXVideoGetBytesEx)},
      Layout{"IKSenders", 3,
             SlotsOf(&IKSenders::SendersGetCount, &IKSenders::SendersGetByIndex, &IKSenders::SendersGet)},
      Layout{"IKSource", 3, SlotsOf(&IKSource::SourceFrameGet, &IKSource::SourceFrameGetEx)},
      Layout{"IKReceiver", 3,
             SlotsOf(&IKReceiver::ReceiverChannelAdd, &IKReceiver::ReceiverChannelAddByName,
                     &IKReceiver::ReceiverChannelRemove, &IKReceiver::ReceiverChannelGetCount,
                     &IKReceiver::ReceiverChannelGetByIndex, &IKReceiver::ReceiverPutFrame,
                     &IKReceiver::ReceiverPutFlush, &IKReceiver::ReceiverPutEOS)},
      Layout{"IKXSource", 3,
             SlotsOf(&IKXSource::KXSourceFormatGet, &IKXSource::KXSourceFrameGet, &IKXSource::KXSourceFrameGetConverted,
                     &IKXSource::KXSourceFrameGetByTime, &IKXSource::KXSourceFrameGetByIndex,
                     &IKXSource::KXSourceFrameGetConvertedByTime, &IKXSource::KXSourceFrameGetConvertedByIndex)},
      Layout{"IKXReceiver", 3, SlotsOf(&IKXReceiver::ReceiverFramePut)},
      Layout{"IKDevice", 3,
             SlotsOf(&IKDevice::DeviceGetCount, &IKDevice::DeviceGetByIndex, &IKDevice::DeviceSet, &IKDevice::DeviceGet,
                     &IKDevice::DeviceShowProps)},
      Layout{"IKFormat", 3,
             SlotsOf(&IKFormat::FormatVideoGetCount, &IKFormat::FormatVideoGetByIndex, &IKFormat::FormatVideoSet,
                     &IKFormat::FormatVideoGet, &IKFormat::FormatAudioGetCount, &IKFormat::FormatAudioGetByIndex,
                     &IKFormat::FormatAudioSet, &IKFormat::FormatAudioGet)},
      Layout{"IKXFormat", 3,
             SlotsOf(&IKXFormat::FormatVideoGetCount, &IKXFormat::FormatVideoGetByIndex, &IKXFormat::FormatVideoSet,
                     &IKXFormat::FormatVideoGet, &IKXFormat::FormatAudioGetCount, &IKXFormat::FormatAudioGetByIndex,
                     &IKXFormat::FormatAudioSet, &IKXFormat::FormatAudioGet)},
      Layout{"IKXDevice", 3,
             SlotsOf(&IKXDevice::DeviceGetCount, &IKXDevice::DeviceGetByIndex, &IKXDevice::DeviceSet,
                     &IKXDevice::DeviceGet, &IKXDevice::DeviceShowProps, &IKXDevice::DeviceOpen,
                     &IKXDevice::DeviceClose, &IKXDevice::DeviceGetInternal)},
      Layout{"IKFile", 3,
             SlotsOf(&IKFile::FileNameSet, &IKFile::FileNameGet, &IKFile::FileInOutSet, &IKFile::FileInOutGet,
                     &IKFile::FilePosSet, &IKFile::FilePosGet, &IKFile::FilePlayStart, &IKFile::FilePlayPause,
                     &IKFile::FilePlayStop, &IKFile::FileStateGet, &IKFile::FileRateSet, &IKFile::FileRateGet,
                     &IKFile::FileFrameGet, &IKFile::FileInOutSetTC, &IKFile::FileInOutGetTC, &IKFile::FilePosSetTC,
                     &IKFile::FilePosGetTC, &IKFile::FileFrameGetByTC)},
      Layout{"IKItem", 21,
             SlotsOf(&IKItem::ItemTypeGet, &IKItem::ItemStartTimeSet, &IKItem::ItemTimesGet, &IKItem::ItemPlayTimeGet,
                     &IKItem::ItemCommandSet, &IKItem::ItemCommandGet, &IKItem::ItemInnerGet,
                     &IKItem::ItemCommandExecute, &IKItem::ItemPosGet)},
      Layout{"IKBreaks", 3,
             SlotsOf(&IKBreaks::BreaksGetCount, &IKBreaks::BreaksGetByIndex, &IKBreaks::BreaksAdd,
                     &IKBreaks::BreaksCommandAdd, &IKBreaks::BreaksRemove, &IKBreaks::BreaksRemoveByIndex,
                     &IKBreaks::BreaksTimeSet)},
      Layout{"IKPlaylist", 3,
             SlotsOf(&IKPlaylist::PlaylistGetCount, &IKPlaylist::PlaylistGetByIndex, &IKPlaylist::PlaylistAdd,
                     &IKPlaylist::PlaylistCommandAdd, &IKPlaylist::PlaylistRemove, &IKPlaylist::PlaylistRemoveByIndex,
                     &IKPlaylist::PlaylistReorder, &IKPlaylist::PlaylistPosSet, &IKPlaylist::PlaylistPosGet,
                     &IKPlaylist::PlaylistGetByOffset, &IKPlaylist::PlaylistBackgroundSet,
                     &IKPlaylist::PlaylistBackgroundGet)},
      Layout{"IKAudio", 3,
             SlotsOf(&IKAudio::AudioSplitStringGet, &IKAudio::AudioSplitStringSet, &IKAudio::AudioTracksSetCount,
                     &IKAudio::AudioTracksGetCount, &IKAudio::AudioTrackGetByIndex, &IKAudio::AudioChannelsPerTrackSet,
                     &IKAudio::AudioChannelsPerTrackGet, &IKAudio::AudioTrackAdd, &IKAudio::AudioTrackRemove)},
      Layout{"IKAudioTrack", 3,
             SlotsOf(&IKAudioTrack::TrackLoudnessGet, &IKAudioTrack::TrackModeSet, &IKAudioTrack::TrackModeGet,
                     &IKAudioTrack::TrackIsVirtual, &IKAudioTrack::TrackChannelsGet, &IKAudioTrack::TrackChannelsSet,
                     &IKAudioTrack::TrackOrderSet, &IKAudioTrack::TrackOrderGet, &IKAudioTrack::TrackChannelOrderSet,
                     &IKAudioTrack::TrackChannelOrderGet, &IKAudioTrack::TrackGainSet, &IKAudioTrack::TrackGainGet,
                     &IKAudioTrack::TrackMuteSet, &IKAudioTrack::TrackMuteGet)},
      Layout{
          "IKPreview", 3,
          SlotsOf(&IKPreview::PreviewEnable, &IKPreview::PreviewWindowSet, &IKPreview::PreviewFullScreen,
                  &IKPreview::PreviewIsFullScreen, &IKPreview::PreviewAudioVolumeSet, &IKPreview::PreviewAudioVolumeGet,
                  &IKPreview::PreviewSetCursor, &IKPreview::PreviewIsEnabled, &IKPreview::PreviewWindowSetVB6)},
      Layout{"IKWriter", 3, SlotsOf(&IKWriter::WriterNameSet, &IKWriter::WriterNameGet, &IKWriter::WriterSkip)},
      Layout{"IKConfig", 24,
             SlotsOf(&IKConfig::ConfigGetCount, &IKConfig::ConfigGetByIndex, &IKConfig::ConfigSet, &IKConfig::ConfigGet,
                     &IKConfig::ConfigGetAll)},
      Layout{"IKDeckControl", 3,
             SlotsOf(&IKDeckControl::DeckOpen, &IKDeckControl::DeckClose, &IKDeckControl::DeckGetCurrentState,
                     &IKDeckControl::DeckSetStandby, &IKDeckControl::DeckSendCommand, &IKDeckControl::DeckSendCommand_I,
                     &IKDeckControl::DeckPlay, &IKDeckControl::DeckStop, &IKDeckControl::DeckTogglePlayStop,
                     &IKDeckControl::DeckEject, &IKDeckControl::DeckGoToTimecode, &IKDeckControl::DeckFastForward,
                     &IKDeckControl::DeckRewind, &IKDeckControl::DeckStepForward, &IKDeckControl::DeckStepBack,
                     &IKDeckControl::DeckJog, &IKDeckControl::DeckShuttle, &IKDeckControl::DeckGetTimecodeString,
                     &IKDeckControl::DeckGetTimecode, &IKDeckControl::DeckSetPreroll, &IKDeckControl::DeckGetPreroll,
                     &IKDeckControl::DeckSetCaptureOffset, &IKDeckControl::DeckGetCaptureOffset,
                     &IKDeckControl::DeckSetExportOffset, &IKDeckControl::DeckGetExportOffset,
                     &IKDeckControl::DeckGetManualExportOffset, &IKDeckControl::DeckStartExport,
                     &IKDeckControl::DeckStartCapture, &IKDeckControl::DeckGetDeviceID, &IKDeckControl::DeckAbort,
                     &IKDeckControl::DeckCrashRecordStart, &IKDeckControl::DeckCrashRecordStop)},
      Layout{"IKStreams", 3,
             SlotsOf(&IKStreams::StreamsGetCount, &IKStreams::StreamsGetByIndex, &IKStreams::StreamsGet,
                     &IKStreams::StreamsAdd, &IKStreams::StreamsRemove, &IKStreams::StreamsRemoveByIndex,
                     &IKStreams::StreamsReorder, &IKStreams::StreamsBackgroundSet, &IKStreams::StreamsBackgroundGet)},
      Layout{"IKElements", 3,
             SlotsOf(&IKElements::ElementsGetCount, &IKElements::ElementsGetByIndex, &IKElements::ElementsGetByID,
                     &IKElements::ElementsAdd, &IKElements::ElementsMediaAdd)},
      Layout{"IKElement", 24,
             SlotsOf(&IKElement::ElementParentGet, &IKElement::ElementParentSet, &IKElement::ElementBoolSet,
                     &IKElement::ElementDoubleSet, &IKElement::ElementStringSet, &IKElement::ElementMultipleSet,
                     &IKElement::ElementSet, &IKElement::ElementMediaSet, &IKElement::ElementTypeGet,
                     &IKElement::ElementGet, &IKElement::ElementReorder, &IKElement::ElementInvoke,
                     &IKElement::ElementDetach, &IKElement::ElementAbsolutePosGet, &IKElement::ElementAbsolutePosSet,
                     &IKElement::ElementInfoGet)},
      Layout{"IKScenes", 3,
             SlotsOf(&IKScenes::ScenesGetCount, &IKScenes::ScenesGetByIndex, &IKScenes::ScenesGet, &IKScenes::ScenesAdd,
                     &IKScenes::ScenesRemove, &IKScenes::ScenesActiveGet, &IKScenes::ScenesActiveSet,
                     &IKScenes::ScenesElementGetByPos)},
      Layout{
          "IKAttributes", 3,
          SlotsOf(&IKAttributes::AttributesGetCount, &IKAttributes::AttributesGetByIndex,
                  &IKAttributes::AttributesRemove, &IKAttributes::AttributesRemoveAll,
                  &IKAttributes::AttributesStringSet, &IKAttributes::AttributesBoolSet, &IKAttributes::AttributesIntSet,
                  &IKAttributes::AttributesDoubleSet, &IKAttributes::AttributesHave, &IKAttributes::AttributesStringGet,
                  &IKAttributes::AttributesIntGet, &IKAttributes::AttributesBoolGet, &IKAttributes::AttributesDoubleGet,
                  &IKAttributes::AttributesMultipleSet, &IKAttributes::AttributesSave, &IKAttributes::AttributesClone,
                  &IKAttributes::AttributesSet, &IKAttributes::AttributesInfoGetCount,
                  &IKAttributes::AttributesInfoGetByIndex, &IKAttributes::AttributesInfoGet,
                  &IKAttributes::AttributesValuesInfoGet)},
      Layout{"IKNode", 24,
             SlotsOf(&IKNode::NodeNameGet, &IKNode::NodeNameSet, &IKNode::NodeValueGet, &IKNode::NodeValueSet,
                     &IKNode::NodePathGet, &IKNode::NodeParentGet, &IKNode::NodeDetach, &IKNode::NodeGetCount,
                     &IKNode::NodeGetByIndex, &IKNode::NodeAdd, &IKNode::NodeGet, &IKNode::NodeRemove,
                     &IKNode::NodeRemoveAll, &IKNode::NodeParse, &IKNode::NodeSave, &IKNode::NodeClone,
                     &IKNode::NodeSet, &IKNode::NodeInfoGet)},
      Layout{"IKPersist", 3,
             SlotsOf(&IKPersist::PersistSaveToFile, &IKPersist::PersistSaveToString, &IKPersist::PersistLoad)},
      // The internal interfaces (internal.h).
      Layout{"IKFrame_I", 20,
             SlotsOf(&IKFrame_I::FrameVideoPointerGet, &IKFrame_I::FrameAudioBytesSet, &IKFrame_I::FrameAllGet,
                     &IKFrame_I::FrameAudioReplace)},
      Layout{"IKXFrameService_I", 3,
             SlotsOf(&IKXFrameService_I::FrameServiceReserved3, &IKXFrameService_I::FrameServiceReserved4,
                     &IKXFrameService_I::FrameServiceReserved5, &IKXFrameService_I::FrameServiceReserved6,
                     &IKXFrameService_I::FrameServiceReserved7, &IKXFrameService_I::FrameServiceReserved8,
                     &IKXFrameService_I::FrameServiceCreate, &IKXFrameService_I::FrameServiceLoad)},
      Layout{"IKReceiver_I", 3,
             SlotsOf(&IKReceiver_I::MediaReceive, &IKReceiver_I::MediaEnd, &IKReceiver_I::MediaFlush)},
      Layout{"IKSender_I", 3,
             SlotsOf(&IKSender_I::SenderChannelAdd, &IKSender_I::SenderChannelRemove, &IKSender_I::SenderChannelGetCount,
                     &IKSender_I::SenderChannelGetByIndex, &IKSender_I::SenderNameGet, &IKSender_I::SenderFormatGet,
                     &IKSender_I::SenderPluginSet, &IKSender_I::SenderPluginRemove, &IKSender_I::SenderIsProxy,
                     &IKSender_I::SenderNameSet, &IKSender_I::SenderExternalAccessSet)},
      Layout{"IKPacker_I", 3,
             SlotsOf(&IKPacker_I::PackerStart, &IKPacker_I::PackerStop, &IKPacker_I::PackerReceiverSet,
                     &IKPacker_I::PackerFormatGet, &IKPacker_I::PackerStateGet, &IKPacker_I::PackerReserved,
                     &IKPacker_I::PackerSourceSet, &IKPacker_I::PackerFormatCheck)},
      Layout{"IKSource_I", 3,
             SlotsOf(&IKSource_I::SourceFrameGet, &IKSource_I::SourceFrameGetEx, &IKSource_I::SourceReaderKeep,
                     &IKSource_I::SourceReaderRemove, &IKSource_I::ExternalClientAdd, &IKSource_I::ExternalClientRemove,
                     &IKSource_I::ExternalClientsCheck)},
      Layout{"IKXDecoder_I", 3, SlotsOf(&IKXDecoder_I::DecodePacket)},
      Layout{"IDX11Texture", 3,
             SlotsOf(&IDX11Texture::DXTextureGet, &IDX11Texture::DXAllocatorGet, &IDX11Texture::DXTimeSet,
                     &IDX11Texture::DXTimeGet, &IDX11Texture::DXVidPropsSet, &IDX11Texture::DXVidPropsGet)},
      Layout{"IDX11TextureAllocator", 3,
             SlotsOf(&IDX11TextureAllocator::TextureAlloc, &IDX11TextureAllocator::TextureFree)},
      Layout{"IKAudio_I", 3,
             SlotsOf(&IKAudio_I::TrackModeSet_I, &IKAudio_I::TrackChannelsSet_I, &IKAudio_I::TrackOrderSet_I,
                     &IKAudio_I::TrackOrderGet_I)},
      Layout{"IKXSource_I", 3,
             SlotsOf(&IKXSource_I::SourceFrameGetDefault, &IKXSource_I::SourceFrameGetByFlags,
                     &IKXSource_I::SourceReaderKeep, &IKXSource_I::SourceReaderRemove, &IKXSource_I::ExternalClientAdd,
                     &IKXSource_I::ExternalClientRemove, &IKXSource_I::ExternalClientsCheck,
                     &IKXSource_I::SourceFormatGet, &IKXSource_I::SourceReadersWake)},
  };
  for (const Layout& l : layouts) {
    for (size_t i = 0; i < l.slots.size(); ++i)
      EXPECT_EQ(l.slots[i], l.first + static_cast<long>(i))
          << l.name << ", method " << i + 1 << " of " << l.slots.size();
  }
}

// The interfaces whose table is the same as another's, method for method.
TEST(TypelibSlotOrder, TwinInterfacesShareTheirTables) {
  const std::vector<long> format =
      SlotsOf(&IKFormat::FormatVideoGetCount, &IKFormat::FormatVideoGetByIndex, &IKFormat::FormatVideoSet,
              &IKFormat::FormatVideoGet, &IKFormat::FormatAudioGetCount, &IKFormat::FormatAudioGetByIndex,
              &IKFormat::FormatAudioSet, &IKFormat::FormatAudioGet);
  const std::vector<long> xformat =
      SlotsOf(&IKXFormat::FormatVideoGetCount, &IKXFormat::FormatVideoGetByIndex, &IKXFormat::FormatVideoSet,
              &IKXFormat::FormatVideoGet, &IKXFormat::FormatAudioGetCount, &IKXFormat::FormatAudioGetByIndex,
              &IKXFormat::FormatAudioSet, &IKXFormat::FormatAudioGet);
  EXPECT_EQ(format, xformat);
  // The frame's side data sits in IKXFrame from slot 30 on, in IKXSideData's order.
  const std::vector<long> side =
      SlotsOf(&IKXSideData::KXDataGetByIndex, &IKXSideData::KXDataGet, &IKXSideData::KXDataSet,
              &IKXSideData::KXObjGetByIndex, &IKXSideData::KXObjGet, &IKXSideData::KXObjSet,
              &IKXSideData::KXStrGetByIndex, &IKXSideData::KXStrGet, &IKXSideData::KXStrSet);
  const std::vector<long> frameSide = SlotsOf(&IKXFrame::KXDataGetByIndex, &IKXFrame::KXDataGet, &IKXFrame::KXDataSet,
                                              &IKXFrame::KXObjGetByIndex, &IKXFrame::KXObjGet, &IKXFrame::KXObjSet,
                                              &IKXFrame::KXStrGetByIndex, &IKXFrame::KXStrGet, &IKXFrame::KXStrSet);
  for (size_t i = 0; i < side.size(); ++i) EXPECT_EQ(frameSide[i], side[i] + 27) << i;
}

}  // namespace
