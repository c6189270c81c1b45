// GIF pictures through giflib: every frame's indexes are read when the
// decoder opens (their delays, disposals and transparent indexes with
// them); a frame's picture is composed on demand on the logical screen,
// which starts transparent: each frame draws its opaque indexes over what
// the frames before left, then disposes of itself as it asks (1 keep, 2
// clear its rectangle to transparent, 3 restore what was under it).
// Composing goes forward from the last composed frame, or anew from the
// first.
//
// Refused: a screen or frame above 2^28 pixels or more than 2^30 index bytes
// in all (ValueOverflow), an index outside its table other than the
// transparent one (GenericError), a frame without a colour table, a file
// without a whole frame (UnknownImageFormat). Frames that reach
// beyond the screen are cut to it; a broken frame after whole ones ends the
// animation there.
#include <algorithm>
#include <cstring>

#include <gif_lib.h>

#include "gdi/imagedecode.h"

namespace caldre::gdi {
namespace {

using Gdiplus::Status;

constexpr uint64_t kMaxIndexBytes = uint64_t{1} << 30;

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  const size_t count = std::min(static_cast<size_t>(n < 0 ? 0 : n), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, count);
  r->pos += count;
  return static_cast<int>(count);
}

struct Colour {
  uint8_t b, g, r, a;
};

struct Frame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indexes;  // width x height, rows top-down
  std::vector<Colour> table;
  int transparent = -1;
  int disposal = 0;
  uint32_t delay = 0;  // hundredths
};

class GifDecoder final : public ImageDecoder {
 public:
  GifDecoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  Status Open() {
    MemoryReader reader{data_, size_, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
    if (!gif) return Gdiplus::UnknownImageFormat;
    const Status status = ReadFrames(gif);
    DGifCloseFile(gif, &error);
    return status;
  }

  ImageKind Kind() const override { return ImageKind::kGif; }
  uint32_t FrameCount() const override { return static_cast<uint32_t>(frames_.size()); }
  uint32_t Width(uint32_t) const override { return width_; }
  uint32_t Height(uint32_t) const override { return height_; }
  bool HasAlpha(uint32_t) const override { return true; }
  std::vector<uint32_t> Delays() const override {
    std::vector<uint32_t> delays;
    for (const Frame& f : frames_) delays.push_back(f.delay);
    return delays;
  }

  Status Decode(uint32_t frame, uint8_t* out, ptrdiff_t stride) override {
    if (frame >= frames_.size() || !out) return Gdiplus::InvalidParameter;
    const size_t bytes = static_cast<size_t>(width_) * height_ * 4;
    if (canvas_.size() != bytes) {
      canvas_.assign(bytes, 0);
      composed_ = -1;
    }
    if (composed_ >= static_cast<int64_t>(frame)) {  // backwards: anew
      std::fill(canvas_.begin(), canvas_.end(), 0);
      composed_ = -1;
    }
    while (composed_ < static_cast<int64_t>(frame)) {
      if (composed_ >= 0) Dispose(frames_[static_cast<size_t>(composed_)]);
      ++composed_;
      Draw(frames_[static_cast<size_t>(composed_)]);
    }
    for (uint32_t y = 0; y < height_; ++y)
      std::memcpy(out + static_cast<ptrdiff_t>(y) * stride, canvas_.data() + static_cast<size_t>(y) * width_ * 4,
                  static_cast<size_t>(width_) * 4);
    return Gdiplus::Ok;
  }

 private:
  Status ReadFrames(GifFileType* gif) {
    width_ = static_cast<uint32_t>(std::max(gif->SWidth, 0));
    height_ = static_cast<uint32_t>(std::max(gif->SHeight, 0));
    if (width_ == 0 || height_ == 0) return Gdiplus::UnknownImageFormat;
    if (static_cast<uint64_t>(width_) * height_ > kMaxPixels) return Gdiplus::ValueOverflow;
    uint64_t total = 0;
    GraphicsControlBlock pending{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    while (true) {
      GifRecordType type;
      if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
      if (type == TERMINATE_RECORD_TYPE) break;
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) break;
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) DGifExtensionToGCB(block[0], block + 1, &pending);
        bool broken = false;
        while (block) {
          if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
            broken = true;
            break;
          }
        }
        if (broken) break;
        continue;
      }
      if (type != IMAGE_DESC_RECORD_TYPE) break;
      if (DGifGetImageDesc(gif) == GIF_ERROR) break;
      Frame f;
      f.left = gif->Image.Left;
      f.top = gif->Image.Top;
      f.width = gif->Image.Width;
      f.height = gif->Image.Height;
      const uint64_t area = static_cast<uint64_t>(std::max(f.width, 0)) * static_cast<uint64_t>(std::max(f.height, 0));
      if (f.width <= 0 || f.height <= 0) return Gdiplus::UnknownImageFormat;
      if (area > kMaxPixels) return Gdiplus::ValueOverflow;
      total += area;
      if (total > kMaxIndexBytes) return Gdiplus::ValueOverflow;
      const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
      if (!map || map->ColorCount <= 0) return Gdiplus::UnknownImageFormat;
      for (int i = 0; i < map->ColorCount; ++i)
        f.table.push_back({map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red, 255});
      f.transparent = pending.TransparentColor;
      f.disposal = pending.DisposalMode;
      f.delay = static_cast<uint32_t>(std::max(pending.DelayTime, 0));
      pending = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
      const Status read = ReadIndexes(gif, &f);
      if (read == Gdiplus::InvalidParameter) return Gdiplus::GenericError;  // an index outside the table
      if (read != Gdiplus::Ok) break;
      frames_.push_back(std::move(f));
    }
    return frames_.empty() ? Gdiplus::UnknownImageFormat : Gdiplus::Ok;
  }

  // The frame's lines in picture order (interlaced frames come in four
  // passes): GenericError for broken data, InvalidParameter for an index
  // outside the table.
  static Status ReadIndexes(GifFileType* gif, Frame* f) {
    f->indexes.resize(static_cast<size_t>(f->width) * f->height);
    std::vector<int> order;
    if (gif->Image.Interlace) {
      static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < f->height; y += kStep[pass]) order.push_back(y);
    }
    for (int i = 0; i < f->height; ++i) {
      const int y = order.empty() ? i : order[static_cast<size_t>(i)];
      GifPixelType* line = f->indexes.data() + static_cast<size_t>(y) * f->width;
      if (DGifGetLine(gif, line, f->width) == GIF_ERROR) return Gdiplus::GenericError;
    }
    const int count = static_cast<int>(f->table.size());
    for (uint8_t index : f->indexes)
      if (index >= count && index != f->transparent) return Gdiplus::InvalidParameter;
    return Gdiplus::Ok;
  }

  // The frame's rectangle cut to the screen.
  struct Span {
    int x0, y0, x1, y1;
  };
  Span Clip(const Frame& f) const {
    const int64_t x0 = std::max<int64_t>(f.left, 0), y0 = std::max<int64_t>(f.top, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{f.left} + f.width, width_);
    const int64_t y1 = std::min<int64_t>(int64_t{f.top} + f.height, height_);
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(std::max(x1, x0)),
            static_cast<int>(std::max(y1, y0))};
  }

  void Draw(const Frame& f) {
    const Span s = Clip(f);
    if (f.disposal == DISPOSE_PREVIOUS) saved_ = canvas_;
    for (int y = s.y0; y < s.y1; ++y) {
      const uint8_t* in = f.indexes.data() + static_cast<size_t>(y - f.top) * f.width + (s.x0 - f.left);
      uint8_t* out = canvas_.data() + (static_cast<size_t>(y) * width_ + s.x0) * 4;
      for (int x = s.x0; x < s.x1; ++x, ++in, out += 4) {
        if (*in == f.transparent) continue;
        std::memcpy(out, &f.table[*in], 4);
      }
    }
  }

  void Dispose(const Frame& f) {
    const Span s = Clip(f);
    if (f.disposal == DISPOSE_BACKGROUND) {
      for (int y = s.y0; y < s.y1; ++y)
        std::memset(canvas_.data() + (static_cast<size_t>(y) * width_ + s.x0) * 4, 0,
                    static_cast<size_t>(s.x1 - s.x0) * 4);
    } else if (f.disposal == DISPOSE_PREVIOUS && saved_.size() == canvas_.size()) {
      canvas_.swap(saved_);
    }
  }

  const uint8_t* data_;  // read when opened only
  size_t size_;
  uint32_t width_ = 0, height_ = 0;
  std::vector<Frame> frames_;
  std::vector<uint8_t> canvas_, saved_;
  int64_t composed_ = -1;  // the frame the canvas shows
};

}  // namespace

Status GifDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out) {
  return DecoderOpen<GifDecoder>(data, size, out);
}

}  // namespace caldre::gdi
