// The composer's GL draw thread and its mix cycle.
//
// One GLDrawLoop per composer owns a thread with its own GL context (EGL
// without a surface, through GLPreviewContext), the render target the scene
// is drawn into and the read-back of the drawn picture in the output pixel
// format. The thread runs one cycle after the other: it takes the output
// format, makes the frame's time (mix/cycle.h), creates the frame, draws
// the scene once per picture (twice for interlaced output, each field into
// its own lines), converts and reads the picture back with the latency of
// "opengl.download_steps", and hands the frame to the host's output step.
// The pace is the output's: the host's output step blocks until the frame
// is taken.
//
// The host (the composer) supplies the output format, its settings and
// state, the draw of a pass's layer and the output step (MixCycleHost).
// Everything GL runs on the draw thread; the host's hooks are called from
// it with no lock of the loop held.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <atlbase.h>

#include <proptree/xmlnode.h>
#include <runtime/thread.h>
#include <render/gltexture.h>
#include <scenes/element.h>
#include <typelib/internal.h>

#include "mix/cycle.h"

namespace mix {

class StreamPicture;

// A stream the upload takes frames from this cycle (the reference keeps
// its picture part alive).
struct MixInput {
  CComPtr<IUnknown> keep;
  StreamPicture* picture = nullptr;
  bool wait = true;  // false while the stream is held by a pause
  // What "video" elements select it by: its position in the list (counted
  // over every listed stream) and its identifier.
  int32_t index = 0;
  std::u16string id;
};

class MixCycleHost {
 public:
  // The started streams in list order.
  virtual void MixInputsGet(std::vector<MixInput>& out) = 0;
  // The output video format of this cycle.
  virtual K_VID_PROPS MixOutputFormatGet() = 0;
  // The node of the "opengl.*", "debug.*" and "object" settings, and the
  // root ("pause_changes", "stop_changes", "opengl.interlace_smooth").
  virtual XMLParse::XMLNodePtr MixObjectNodeGet() = 0;
  virtual XMLParse::XMLNodePtr MixRootNodeGet() = 0;
  virtual bool MixPausedGet() = 0;
  // The active scene (null: none).
  virtual KScenes::ElementPtr MixSceneGet() = 0;
  // Draws a layer of the scene at the scene time (view distance 0 for the
  // flat passes); negative ends the passes. A host with a scene calls the
  // loop's SceneLayerDraw. S_FALSE (the default) stands in for the scene
  // drawing: the background layer shows every stream's newest picture
  // full-frame, in list order (GLDrawLoop::StreamPicturesDraw).
  virtual HRESULT MixLayerDraw(KScenes::CoElement* layer, double time, int eye, double viewDistance) {
    (void)layer, (void)time, (void)eye, (void)viewDistance;
    return S_FALSE;
  }
  // An event of the scene drawing for the clients ("trans-done" with the
  // element's path). Called on the draw thread, no lock of the loop held.
  virtual void MixEventFire(const OLECHAR* event, const OLECHAR* parameter) { (void)event, (void)parameter; }
  // "file.wait_limit": file-like streams are waited for at most two
  // picture periods.
  virtual bool MixWaitLimitGet() = 0;
  // Whether the output's rate control holds the cycles to the output's
  // pace (the upload's budget is then divided by 1.1).
  virtual bool MixRateControlGet() { return false; }
  // The output step with the frame (its video and time set).
  virtual void MixFrameOut(IKFrame_I* frame) = 0;
  // A statistic in milliseconds ("mix.cycle").
  virtual void MixStatisticSet(const OLECHAR* name, double milliseconds) = 0;

 protected:
  ~MixCycleHost() = default;
};

class GLDrawLoop {
 public:
  GLDrawLoop();
  ~GLDrawLoop();
  GLDrawLoop(const GLDrawLoop&) = delete;
  GLDrawLoop& operator=(const GLDrawLoop&) = delete;

  // Starts the thread for the host: reloads "opengl.download_steps";
  // S_FALSE when it runs already; waits up to 10 s for the context:
  // HRESULT_FROM_WIN32(ERROR_TIMEOUT), or the context's failure (the thread
  // is stopped again); S_OK once the first cycle is under way.
  HRESULT Start(MixCycleHost* host);
  // Stops the thread (its GL objects are released on it). S_FALSE when it
  // did not run.
  HRESULT Stop();
  bool Running();

  // The scene clock: (frame counter + offset) x picture period, seconds.
  double SceneTimeSecondsGet(int32_t offset) const;
  int32_t FrameCounterGet() const { return counter_.load(std::memory_order_acquire); }
  int32_t DownloadStepsGet() const { return downloadSteps_.load(std::memory_order_acquire); }
  DrawRateMeter& RateMeter() { return meter_; }
  // The published stream pictures drawn full-frame over the bound target
  // (draw thread; the layer draw's stand-in).
  void StreamPicturesDraw();
  // Draws the layer of the active scene through the loop's scene drawer,
  // "video" elements showing this cycle's stream pictures (by "stream_id",
  // else "stream_idx"). Draw thread only (the host's MixLayerDraw);
  // E_UNEXPECTED outside a cycle's passes.
  HRESULT SceneLayerDraw(KScenes::CoElement* layer, double time, int eye, double viewDistance);

 private:
  struct GL;
  struct Drawing;
  static unsigned __stdcall ThreadProc(void* self);
  unsigned Run();
  void Cycle(GL& gl, const K_VID_PROPS& format, IKFrame_I* frame, K_TIME time);
  HRESULT Draw(GL& gl, const K_VID_PROPS& format);
  void SceneStep();
  void Upload(GL& gl, const K_VID_PROPS& format, K_TIME& time);
  HRESULT DownloadStep(GL& gl, const K_VID_PROPS& format, BYTE* destination, int64_t bytes, K_TIME* timeOut);

  CSimpleThreadBase<GLDrawLoop> thread_;
  HANDLE started_ = nullptr;
  std::atomic<HRESULT> startResult_{S_OK};
  MixCycleHost* host_ = nullptr;
  std::atomic<int32_t> downloadSteps_{1};
  std::atomic<int32_t> counter_{0};
  std::atomic<double> picturePeriod_{0};
  DrawRateMeter meter_;
  ReadBackTimes readBack_;
  CycleTimeLine timeLine_;
  UploadBudget budget_;  // draw thread only; emptied at each start
  struct StreamUpload;
  // Draw thread only: the upload object of each stream, and this cycle's
  // pictures in list order.
  std::map<StreamPicture*, std::unique_ptr<StreamUpload>> uploads_;
  struct Published {
    GLFBuffer* picture;
    int32_t index;
    std::u16string id;
  };
  std::vector<Published> published_;
  // Whether the stream's frame fills a picture of the output's rate (its
  // frame-rate conversion before the upload); draw thread only.
  bool FrameShows(StreamUpload& upload, IKFrame_I* frame, const K_VID_PROPS& format);
  void OverlayDraw(GL& gl, const K_VID_PROPS& format);
  GLTexArray* PublishedFind(const OLECHAR* id, int32_t index) const;
  GL* gl_ = nullptr;  // the draw thread's state while it runs
};

}  // namespace mix
