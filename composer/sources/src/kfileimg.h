// CCoKFileImg_I: the still-image reader of the file object. One picture (a
// picture file, a colour-bar pattern of the module's resources, a colour
// given by name) plays as a clip: the image source's thread hands
// references to the one decoded picture to the reader's packer, one per
// frame period, stamped on a running time line, the clip's end marked, with
// an optional test tone. The reader works on the file object's own property
// tree.
#pragma once

#include <atomic>
#include <thread>

#include <atlbase.h>
#include <atlcom.h>

#include <audio/audiobuffer.h>
#include <object/propsimpl.h>
#include <runtime/holders.h>
#include <runtime/synchro.h>
#include <transport/format.h>
#include <transport/packer.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

// The scale types of "img.scale".
enum ImageScale : int32_t {
  kImgScaleDefault = 0,
  kImgScaleIgnoreAr = 1,
  kImgScaleLetterBox = 2,
  kImgScaleCrop = 3,
  kImgScaleNoScale = 4,
  kImgScaleNone = 5
};

// Loads the picture of a source name in the wanted format (Part of the
// reader, also for tests): colour bars from `resources` (null: the module
// that holds this code), a picture file, or a colour. `requested` may be
// all zero. The frame (IKFrame_I) and its format.
HRESULT ImageLoad(const OLECHAR* name, const K_AV_PROPS& requested, int32_t scale, IKFrame_I** frame,
                  K_VID_PROPS* props);

// The test tone: `bytes` of 16-bit PCM in `format` (every channel the same)
// filled with level x sin(2 pi f (counter + k) / rate); the counter runs on
// modulo the sample rate.
HRESULT ToneFill(BYTE* buffer, INT bytes, const WAVEFORMATEX* format, double frequency, int64_t* counter,
                 double level);

class CCoKFileImg_I;

// The reader's format part: a new conversion format reaches the image
// source (CImageSrc::FormatUpdate).
struct FormatTraitsImage : FormatTraitsDefault {
  template <class T>
  static void AfterVideoSet(T* owner, eKFormatType type, const K_VID_PROPS&) {
    if (type == eKFT_Convert) owner->ConvertFormatChanged();
  }
  template <class T>
  static void AfterAudioSet(T* owner, eKFormatType type, const K_AUD_PROPS&) {
    if (type == eKFT_Convert) owner->ConvertFormatChanged();
  }
};

// The picture's thread and its time line.
class CImageSrc {
 public:
  explicit CImageSrc(CCoKFileImg_I* owner);
  ~CImageSrc();
  CImageSrc(const CImageSrc&) = delete;
  CImageSrc& operator=(const CImageSrc&) = delete;

  HRESULT ImageSourceStart(IKReceiver_I* receiver, const OLECHAR* name, const K_AV_PROPS& requested, double start,
                           double duration, int32_t scale);
  HRESULT ImageSourceOpen(const OLECHAR* name, const K_AV_PROPS& requested, double start, double duration,
                          int32_t scale);
  void ImageSourceStop();
  void ImageSourcePosSet(double seconds);
  void ImageSourceRateSet(double rate);
  void ImageSourceWake();
  HRESULT ImageSourceFrameAt(double seconds, IKFrame** frame);
  K_AV_PROPS ImagePropsGet();
  double DurationGet();
  // A new conversion format of the reader: fields it leaves unset are the
  // picture's own; a format other than the one opened (or another scale
  // type) opens the picture again in it. Nothing before a first open.
  void FormatUpdate(const K_AV_PROPS* format);

 private:
  void Run();
  void Flush(IKReceiver_I* receiver);

  CCoKFileImg_I* owner_;
  CAutoCritSec lock_;
  KAudioCalc audioCalc_;
  K_TIME time_{};
  double rate_ = 1.0;
  CComPtr<IKFrame_I> image_;
  CComBSTR fileName_;
  int32_t scale_ = 0;
  K_AV_PROPS requested_{};
  double duration_ = 0;
  K_AV_PROPS imageProps_{};
  CAutoObj<IKReceiver_I> receiver_;
  HANDLE wake_ = nullptr;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

class ATL_NO_VTABLE CCoKFileImg_I : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IKPropsImpl<CCoKFileImg_I, IKPropsDual>,
                                    public IKPackerImpl<CCoKFileImg_I>,
                                    public IKFormatImpl<CCoKFileImg_I, FormatTraitsImage>,
                                    public IKFile {
 public:
  CCoKFileImg_I();
  ~CCoKFileImg_I();

  BEGIN_COM_MAP(CCoKFileImg_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()

  void FinalRelease();
  XMLParse::XMLNodePtr PropsNodeGet() const { return PropsRootGet(); }

  // --- IKPacker_I -------------------------------------------------------------
  STDMETHOD(PackerStart)(IUnknown* _pReceiver) override;
  STDMETHOD(PackerStop)() override;

  // --- IKFile -------------------------------------------------------------------
  STDMETHOD(FileNameSet)(BSTR _bsFileName, BSTR _bsParams) override;
  STDMETHOD(FileNameGet)(BSTR* _pbsFileName) override;
  STDMETHOD(FileInOutSet)(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGet)(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) override;
  STDMETHOD(FilePosSet)(DOUBLE _dblPos, DOUBLE _dblPreroll) override;
  STDMETHOD(FilePosGet)(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePlayStart)() override;
  STDMETHOD(FilePlayPause)(DOUBLE) override { return E_NOTIMPL; }
  STDMETHOD(FilePlayStop)(DOUBLE) override { return S_OK; }
  STDMETHOD(FileStateGet)(eKState*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(FileRateSet)(DOUBLE _dblRate) override;
  STDMETHOD(FileRateGet)(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGet)(DOUBLE _dblPos, DOUBLE _dblPreroll, IKFrame** _ppFrame) override;
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGetTC)(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosSetTC)(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosGetTC)(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

  void ConvertFormatChanged();
  // The "file" node of the tree (the image source reads the tone there).
  XMLParse::XMLNodePtr FileNodeGet() { return PropsNodeFind(u"file"); }

 private:
  CRWSynchroLiteRW m_readerLock;
  CComBSTR m_fileName;
  CImageSrc m_source;
};

// The reader of the table: made on the file object's property root.
HRESULT ImageReaderCreate(IUnknown* settings, IUnknown** reader);
