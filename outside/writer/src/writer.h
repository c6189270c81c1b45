// KWriter: the writer object. It records the output of another object (a
// mixer, a live input, a playlist) into one file: the container and encoders
// chosen through IKConfig, the picture size, rate and field order through
// IKFormat's conversion slot (unset: the source's own) and the "size"
// setting, plug-ins through IKPlugins. ObjectStart(source) creates the file
// and connects the writer as an output channel of the source's sender;
// ObjectClose writes what is queued, closes the file and disconnects. Events:
// "start" (the path), "stop" (the path, once the file is closed), "error"
// (what failed). docs/writer.md tells the rest.
//
// Locks: m_lock guards the name, the configuration, the running recording
// and its connection; it is never held while a source, a recording's
// thread or an event receiver is called. Start and close run under the
// object part's state lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <atlbase.h>
#include <atlcom.h>

#include <object/objectimpl.h>
#include <object/pluginsimpl.h>
#include <object/propsimpl.h>
#include <transport/format.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/events.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>
#include <typelib/plugins.h>

#include "attributes.h"
#include "config.h"
#include "recording.h"

namespace writer {

// The conversion slot's lists are the standard formats and audio formats;
// records are checked by the writer before they are stored.
struct WriterFormatTraits : FormatTraitsDefault {};

// Checks of a record set into the conversion slot (null or all zero:
// back to the source's own).
bool WriterVideoRecordValid(const K_VID_PROPS* props);
bool WriterAudioRecordValid(const K_AUD_PROPS* props);

// The output path rule: an absolute local path without "..", in an
// existing folder, a new or regular file (not a link), opened for writing
// (0644). The descriptor, or the failure with its text.
HRESULT OutputFileOpen(const std::u16string& path, int* fd, std::string* error);

class ATL_NO_VTABLE CKWriter : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CKWriter, &CLSID_KWriter>,
                               public IKObjectImpl<CKWriter>,
                               public IKPropsImpl<CKWriter, IKPropsDual>,
                               public IKPluginsImpl<CKWriter, IKPlugins_I>,
                               public IConnectionPointContainerImpl<CKWriter>,
                               public IKFormatImpl<CKWriter, WriterFormatTraits>,
                               public ConfigAttributesImpl<CKWriter, IKConfig>,
                               public IKWriter,
                               public IKReceiver_I {
 public:
  CKWriter();
  ~CKWriter();

  DECLARE_REGISTRY_CLASS(u"KWriter Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CKWriter)
  COM_INTERFACE_ENTRY(IKWriter)
  COM_INTERFACE_ENTRY(IKConfig)
  COM_INTERFACE_ENTRY(IKAttributes)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_FUNC(IID_IMarshal, 0, MarshalerQuery)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CKWriter)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsFrame))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // --- IKWriter --------------------------------------------------------------
  STDMETHOD(WriterNameSet)(BSTR _bsFileName, BSTR _bsProps) override;
  STDMETHOD(WriterNameGet)(BSTR* _pbsFileName) override;
  STDMETHOD(WriterSkip)(DOUBLE) override { return E_NOTIMPL; }

  // --- IKConfig (its IKAttributes part: the configuration by full names) ------
  STDMETHOD(ConfigGetCount)(BSTR _bsType, INT* _pnCount) override;
  STDMETHOD(ConfigGetByIndex)(BSTR _bsType, INT _nIndex, BSTR* _pbsName) override;
  STDMETHOD(ConfigSet)(BSTR _bsType, BSTR _bsName, IKAttributes** _ppAttributes) override;
  STDMETHOD(ConfigGet)(BSTR _bsType, BSTR* _pbsName, IKAttributes** _ppAttributes) override;
  STDMETHOD(ConfigGetAll)(LONG _bAttributesLine, BSTR* _pbsConfig) override;
  HRESULT AttrSet(const std::string& name, const std::string& value);
  HRESULT AttrApply(const Pairs& pairs);
  bool AttrGet(const std::string& name, std::string* value);
  HRESULT AttrRemove(const std::string& name);
  HRESULT AttrRemoveAll();
  Pairs AttrList();
  std::vector<std::string> AttrNames();

  // --- one entry's settings (CConfigAttributes) ---------------------------------
  HRESULT EntrySet(ConfigType type, const std::string& entry, const std::string& name, const std::string& value);
  HRESULT EntryApply(ConfigType type, const std::string& entry, const Pairs& pairs);
  bool EntryGet(ConfigType type, const std::string& entry, const std::string& name, std::string* value);
  HRESULT EntryRemove(ConfigType type, const std::string& entry, const std::string& name);
  HRESULT EntryRemoveAll(ConfigType type, const std::string& entry);
  Pairs EntryList(ConfigType type, const std::string& entry);

  // --- IKFormat: records are checked before the format part stores them -----------
  STDMETHOD(FormatVideoSet)(eKFormatType _eType, const K_VID_PROPS* _pVidProps) override;
  STDMETHOD(FormatAudioSet)(eKFormatType _eType, const K_AUD_PROPS* _pAudProps) override;

  // --- IKProps: the configuration names go to the configuration ---------------------
  STDMETHOD(PropsSet)(BSTR _bsPropName, BSTR _bsPropValue) override;
  STDMETHOD(PropsGet)(BSTR _bsPropName, BSTR* _pbsPropValue) override;
  STDMETHOD(PropsRemove)(BSTR _bsPropName) override;
  void StatisticsRender();

  // --- IKReceiver_I: the source's sender delivers here ------------------------------
  STDMETHOD(MediaReceive)(BSTR _bsChannelID, IUnknown* _pSender, IKFrame_I* _pFrame) override;
  STDMETHOD(MediaEnd)(BSTR _bsChannelID, IUnknown* _pSender, INT _nFlags) override;
  STDMETHOD(MediaFlush)(BSTR, IUnknown*, BOOL) override { return S_OK; }

  // --- the object part's hooks -------------------------------------------------------
  HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state);
  HRESULT OnObjectClose();
  bool ObjectSourceIsSender(IUnknown* source);

  // The figures of the running or the last recording (tests).
  RecordingFigures FiguresGet();

 private:
  static HRESULT WINAPI MarshalerQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR);
  void Fire(const char16_t* event, const std::string& param);
  void RecordingReport(const char* event, const std::string& text);
  HRESULT Refuse(HRESULT hr, const std::string& text);

  std::mutex m_lock;
  std::u16string m_path;
  WriterConfig m_config;
  std::shared_ptr<Recording> m_recording;
  CComPtr<IKSender_I> m_sender;
  CComBSTR m_channel;
  RecordingFigures m_lastFigures;
  std::string m_recordingPath;
  CAutoCritSec m_marshalerLock;
  CComPtr<IUnknown> m_marshaler;
};

// The settings of one configuration entry as the host reads and sets them.
class ATL_NO_VTABLE CConfigAttributes : public CComObjectRootEx<CComMultiThreadModel>,
                                        public ConfigAttributesImpl<CConfigAttributes, IKAttributes> {
 public:
  BEGIN_COM_MAP(CConfigAttributes)
  COM_INTERFACE_ENTRY(IKAttributes)
  END_COM_MAP()

  static HRESULT Make(CKWriter* writer, ConfigType type, const std::string& entry, IKAttributes** out);

  HRESULT AttrSet(const std::string& name, const std::string& value) {
    return writer_->EntrySet(type_, entry_, name, value);
  }
  HRESULT AttrApply(const Pairs& pairs) { return writer_->EntryApply(type_, entry_, pairs); }
  bool AttrGet(const std::string& name, std::string* value) { return writer_->EntryGet(type_, entry_, name, value); }
  HRESULT AttrRemove(const std::string& name) { return writer_->EntryRemove(type_, entry_, name); }
  HRESULT AttrRemoveAll() { return writer_->EntryRemoveAll(type_, entry_); }
  Pairs AttrList() { return writer_->EntryList(type_, entry_); }
  std::vector<std::string> AttrNames() { return WriterConfig::AttributeNames(type_); }

 private:
  CComPtr<IUnknown> keep_;  // the writer lives as long as its entries
  CKWriter* writer_ = nullptr;
  ConfigType type_ = ConfigType::Container;
  std::string entry_;
};

}  // namespace writer
