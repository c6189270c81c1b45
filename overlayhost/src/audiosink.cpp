#include "audiosink.h"

#include <fcntl.h>
#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "browser/audioring.h"

namespace ring = caldre::browser::audioring;

struct AudioChannel {
  int memfd = -1;
  int eventfd = -1;
  ring::Header* header = nullptr;
  uint8_t* data = nullptr;
  std::mutex writer;  // sinks of several media elements share the ring
};

namespace {

AudioChannel* g_channel = nullptr;

// --- the element -----------------------------------------------------------------

struct PageSink {
  GstBaseSink parent;
  GstAudioInfo info;
  gboolean haveInfo;
};

struct PageSinkClass {
  GstBaseSinkClass parent;
};

G_DEFINE_TYPE(PageSink, page_sink, GST_TYPE_BASE_SINK)

#define PAGE_SINK_CAPS                                                      \
  "audio/x-raw, format = (string) { " GST_AUDIO_NE(S16) ", " GST_AUDIO_NE(F32) " }, " \
  "layout = (string) interleaved, rate = (int) [ 1000, 384000 ], channels = (int) [ 1, 32 ]"

gboolean PageSinkSetCaps(GstBaseSink* base, GstCaps* caps) {
  auto* self = reinterpret_cast<PageSink*>(base);
  self->haveInfo = gst_audio_info_from_caps(&self->info, caps);
  return self->haveInfo;
}

GstFlowReturn PageSinkRender(GstBaseSink* base, GstBuffer* buffer) {
  auto* self = reinterpret_cast<PageSink*>(base);
  AudioChannel* c = g_channel;
  if (!c || !self->haveInfo) return GST_FLOW_OK;
  const uint16_t format =
      GST_AUDIO_INFO_FORMAT(&self->info) == GST_AUDIO_FORMAT_F32 ? ring::kFormatF32 : ring::kFormatS16;
  const uint32_t channels = GST_AUDIO_INFO_CHANNELS(&self->info), rate = GST_AUDIO_INFO_RATE(&self->info);
  const uint32_t frameBytes = GST_AUDIO_INFO_BPF(&self->info);
  GstMapInfo map;
  if (frameBytes == 0 || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_OK;
  // Whole sample frames, in records the ring takes.
  const uint32_t framesPerRecord = ring::kRecordBytesMax / frameBytes;
  uint64_t frames = map.size / frameBytes;
  const uint8_t* p = map.data;
  bool wrote = false;
  {
    std::lock_guard<std::mutex> lock(c->writer);
    while (frames > 0) {
      const uint32_t n = frames > framesPerRecord ? framesPerRecord : uint32_t(frames);
      wrote |= ring::Write(c->header, c->data, rate, uint16_t(channels), format, n, p);
      p += uint64_t(n) * frameBytes;
      frames -= n;
    }
  }
  gst_buffer_unmap(buffer, &map);
  if (wrote) {
    const uint64_t one = 1;
    ssize_t r = write(c->eventfd, &one, sizeof one);
    (void)r;
  }
  return GST_FLOW_OK;
}

void page_sink_class_init(PageSinkClass* klass) {
  auto* element = GST_ELEMENT_CLASS(klass);
  auto* base = GST_BASE_SINK_CLASS(klass);
  gst_element_class_set_static_metadata(element, "Page audio sink", "Sink/Audio",
                                        "Hands the page's audio to the page engine", "Caldre");
  gst_element_class_add_pad_template(
      element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(PAGE_SINK_CAPS)));
  base->set_caps = PageSinkSetCaps;
  base->render = PageSinkRender;
}

void page_sink_init(PageSink* self) {
  self->haveInfo = FALSE;
  gst_base_sink_set_sync(GST_BASE_SINK(self), TRUE);
}

}  // namespace

AudioChannel* AudioChannelCreate() {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return nullptr;
  auto* c = new (std::nothrow) AudioChannel;
  if (!c) return nullptr;
  c->memfd = memfd_create("caldre-page-audio", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  c->eventfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  void* p = MAP_FAILED;
  if (c->memfd >= 0 && c->eventfd >= 0 && ftruncate(c->memfd, ring::kFileSize) == 0 &&
      fcntl(c->memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    p = mmap(nullptr, ring::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, c->memfd, 0);
  if (p == MAP_FAILED) {
    if (c->memfd >= 0) close(c->memfd);
    if (c->eventfd >= 0) close(c->eventfd);
    delete c;
    return nullptr;
  }
  c->header = new (p) ring::Header{};
  c->header->magic = ring::kMagic;
  c->header->version = ring::kVersion;
  c->header->capacity = ring::kCapacity;
  c->data = static_cast<uint8_t*>(p) + ring::kDataOffset;
  g_channel = c;
  // Above every system sink (pulsesink is PRIMARY + 10), so autoaudiosink picks it.
  gst_element_register(nullptr, "caldrepagesink", GST_RANK_PRIMARY + 1000, page_sink_get_type());
  return c;
}

int AudioChannelMemfd(AudioChannel* c) { return c->memfd; }
int AudioChannelEventfd(AudioChannel* c) { return c->eventfd; }
