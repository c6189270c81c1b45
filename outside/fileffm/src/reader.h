// KFileFFM_I: the "ffmpeg" reader of the file source object. It opens a
// file or network stream through platform/ffmpeg (PackerStart), decodes it
// on its read thread and pushes complete frames (picture and exactly one
// period of audio) through its packer part to the receiver the file object
// connects. docs/fileffm.md lists what it takes and answers.
//
// Threads and locks: the read thread alone uses the opened source; callers
// post seeks, rate changes and play state under m_cs and wake it. The
// frame grab (FileFrameGet) has a source of its own under m_csGrab. The
// thread is joined by PackerStop and at final release; every wait it makes
// ends at the stop (the source's interrupt, the packer's stopped event,
// the wake condition).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <atlbase.h>
#include <atlcom.h>

#include <audio/audiobuffer.h>
#include <ffmpeg/media.h>
#include <object/propsimpl.h>
#include <transport/packer.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

#include "picture.h"

namespace fileffm {

// Parameters read by the thread, taken from the property tree when it changes.
struct ReaderParams {
  double in = 0, out = 0;
  int outPointMode = 0;  // 0 wait, 1 eof, 2 loop
  double maxForward = 4.0, maxReverse = 2.0;
};

class ATL_NO_VTABLE CCoKFileFFM_I : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CCoKFileFFM_I, &CLSID_KFileFFM_I>,
                                    public IKPackerImpl<CCoKFileFFM_I>,
                                    public IKFile,
                                    public IKFormat,
                                    public IKXReader,
                                    public IKPropsImpl<CCoKFileFFM_I, IKPropsDual> {
 public:
  CCoKFileFFM_I();
  ~CCoKFileFFM_I();

  DECLARE_REGISTRY_CLASS(u"KFileFFM_I Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(CCoKFileFFM_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKXReader)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // --- IKPacker_I (the rest is the packer part's) --------------------------
  STDMETHOD(PackerStart)(IUnknown* _pReceiver) override;
  STDMETHOD(PackerStop)() override;
  STDMETHOD(PackerFormatGet)(K_VID_PROPS* _pVidProps, K_AUD_PROPS* _pAudProps) override;
  STDMETHOD(PackerReceiverSet)(IUnknown* _pReceiver, BOOL _bKeepOldRunning) override;

  // --- IKFile ----------------------------------------------------------------
  STDMETHOD(FileNameSet)(BSTR _bsFileName, BSTR _bsParams) override;
  STDMETHOD(FileNameGet)(BSTR* _pbsFileName) override;
  STDMETHOD(FileInOutSet)(DOUBLE _dblIn, DOUBLE _dblOut) override;
  STDMETHOD(FileInOutGet)(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) override;
  STDMETHOD(FilePosSet)(DOUBLE _dblPos, DOUBLE _dblPreroll) override;
  STDMETHOD(FilePosGet)(DOUBLE* _pdblPos) override;
  STDMETHOD(FilePlayStart)() override;
  STDMETHOD(FilePlayPause)(DOUBLE _dblTime) override;
  STDMETHOD(FilePlayStop)(DOUBLE _dblTime) override;
  STDMETHOD(FileStateGet)(eKState* _peState, DOUBLE* _pdblTimeRemaining) override;
  STDMETHOD(FileRateSet)(DOUBLE _dblRate) override;
  STDMETHOD(FileRateGet)(DOUBLE* _pdblRate) override;
  STDMETHOD(FileFrameGet)(DOUBLE _dblPos, DOUBLE _dblPreroll, IKFrame** _ppFrame) override;
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGetTC)(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosSetTC)(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosGetTC)(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

  // --- IKFormat ----------------------------------------------------------------
  STDMETHOD(FormatVideoGetCount)(eKFormatType eType, INT* pnCount) override;
  STDMETHOD(FormatVideoGetByIndex)(eKFormatType eType, INT nIndex, K_VID_PROPS* pVidProps, BSTR* pbsName) override;
  STDMETHOD(FormatVideoSet)(eKFormatType eType, const K_VID_PROPS* pVidProps) override;
  STDMETHOD(FormatVideoGet)(eKFormatType eType, K_VID_PROPS* pVidProps, INT* pnIndex, BSTR* pbsName) override;
  STDMETHOD(FormatAudioGetCount)(eKFormatType eType, INT* pnCount) override;
  STDMETHOD(FormatAudioGetByIndex)(eKFormatType eType, INT nIndex, K_AUD_PROPS* pAudProps, BSTR* pbsName) override;
  STDMETHOD(FormatAudioSet)(eKFormatType eType, const K_AUD_PROPS* pAudProps) override;
  STDMETHOD(FormatAudioGet)(eKFormatType eType, K_AUD_PROPS* pAudProps, INT* pnIndex, BSTR* pbsName) override;

  // --- the property part's hooks ---------------------------------------------
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value);
  void StatisticsRender();

 private:
  enum class Play { Stopped, Paused, Running };
  HRESULT OpenSource();
  void InfoWrite();
  void ParamsRead();
  void ThreadMain();
  void ThreadStop();
  // One step of the thread: one frame made and delivered (or a wait).
  void Step(std::unique_lock<std::mutex>& lock);
  void EndStep(std::unique_lock<std::mutex>& lock);
  // A frame of the picture (null: none) with `samples` samples of audio
  // from `audioFrom` (silence when `silent`); `source` (optional) goes with
  // it as "SRMT".
  HRESULT FrameMake(const K_AV_PROPS& props, AVFrame* picture, int64_t audioFrom, int64_t samples, bool silent,
                    const K_TIME& time, const K_TIME* source, IKXFrame** out);
  bool ReceiverPresent();
  HRESULT Deliver(IKXFrame* frame);
  K_AV_PROPS OutputProps() const;
  K_TIMECODE TimecodeAt(int64_t sourceStart) const;
  void StartTimecodeTake(const caldre::ffmpeg::SourceTimecode& source, double rate);
  int64_t Period() const;

  // Guarded by m_cs.
  std::mutex m_cs;
  std::condition_variable m_wake;
  std::u16string m_name;
  std::unique_ptr<caldre::ffmpeg::Reader> m_source;
  bool m_open = false;
  Play m_play = Play::Stopped;
  bool m_quit = false;
  bool m_held = false;                // a delivery was refused: wait for a seek or start
  // Counts the starts and seeks that release a hold. A refusal holds only
  // when none came while its delivery ran: it answers that delivery's run,
  // and a start meanwhile (a stop and a new start while an old frame was
  // still on its way) began a new one.
  uint64_t m_releases = 0;
  int64_t m_seek = INT64_MIN;         // pending seek, source time
  bool m_seekShown = true;            // the picture of the last seek went out
  std::atomic<bool> m_cancel{false};  // a seek waits: the decode in progress gives up
  double m_rate = 1.0;
  bool m_rateChanged = false;
  bool m_paramsDirty = true;
  ReaderParams m_params;
  K_VID_PROPS m_convertVideo{}, m_overrideVideo{};
  K_AUD_PROPS m_convertAudio{};
  K_AV_PROPS m_natural{};  // what the source gives after the pixel rule
  std::thread m_thread;
  std::atomic<bool> m_threadStop{false};

  // The thread's own (no lock).
  PictureWriter m_writer;
  std::vector<uint8_t> m_audio, m_convertBuffer;
  AVFrame* m_picture = nullptr;  // the current picture
  AVFrame* m_ahead = nullptr;    // the next one (for the last-frame mark)
  int64_t m_pictureStart = 0, m_aheadStart = 0;
  bool m_haveCurrent = false, m_haveAhead = false, m_ended = false, m_break = true;
  int64_t m_audioNext = 0;  // next audio sample position at rate 1
  KAudioCalc m_calc;
  int64_t m_outTime = 0;     // output time line (rates other than 1)
  double m_srcTime = 0;      // source time at rates other than 1 (100 ns)
  CComPtr<IKXFrame> m_last;  // the last delivered frame (repeats of "wait")
  std::atomic<double> m_position{0.0};
  std::atomic<int64_t> m_delivered{0}, m_dropped{0};
  K_TIMECODE m_startTc{0, 0, 0, 0, eKTCF_Invalid, 0};  // the first picture's; invalid: none
  int64_t m_startFrames = -1;                          // its frame count
  bool m_startDrop = false;
  caldre::ffmpeg::ReaderStats m_stats;  // the thread's snapshot (m_cs)

  // The frame grab.
  std::mutex m_csGrab;
  std::unique_ptr<caldre::ffmpeg::Reader> m_grab;
  PictureWriter m_grabWriter;
};

}  // namespace fileffm
