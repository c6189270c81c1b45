// The output properties of a Tellwick playout device: each property is
// bound to a field (or one bit) of the settings record its channel hands
// to the device library, with its choices (value text, display name,
// value). A device type has its own list classes (TDevice<4>,
// TDevice<3333>); a list is rebuilt with its defaults by Reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tellwick/qzcore.h>

namespace tellwick {

struct PropDescription {
  std::u16string name;
  std::vector<std::u16string> values;
  std::vector<std::u16string> names;
};

class PropInterface {
 public:
  virtual const std::u16string& NameGet() const = 0;
  // The display name of the choice the field holds (null: none does).
  virtual const char16_t* DisplayNameGet() const = 0;
  // The value text of the choice the field holds (null: none does).
  virtual const char16_t* ValueGet() const = 0;
  // True when the text named a choice other than the one held (the field
  // then holds it); a text that names no choice changes nothing.
  virtual bool ValueSet(const char16_t* text) = 0;
  virtual void InfoGet(PropDescription& description) const = 0;
  virtual ~PropInterface() = default;
};

// A property bound to a 32-bit field of a record (read and written as
// bytes: the records are packed). While the field holds -1 (as made), the
// first choice added becomes its value.
template <class T>
class Prop : public PropInterface {
 public:
  struct Choice {
    std::u16string text;
    std::u16string display;
    T value;
  };
  Prop(std::u16string name, void* field) : name_(std::move(name)), field_(field) { Put(static_cast<T>(-1)); }
  void ChoiceAdd(const char16_t* text, const char16_t* display, T value) {
    choices_.push_back(Choice{text, display, value});
    if (Get() == static_cast<T>(-1)) Put(value);
  }
  const std::u16string& NameGet() const override { return name_; }
  const char16_t* DisplayNameGet() const override {
    const Choice* c = Held();
    return c ? c->display.c_str() : nullptr;
  }
  const char16_t* ValueGet() const override {
    const Choice* c = Held();
    return c ? c->text.c_str() : nullptr;
  }
  bool ValueSet(const char16_t* text) override {
    const Choice* c = Named(text);
    if (!c || Current() == c->value) return false;
    Store(c->value);
    return true;
  }
  void InfoGet(PropDescription& d) const override {
    d.name = name_;
    for (const Choice& c : choices_) {
      d.values.push_back(c.text);
      d.names.push_back(c.display);
    }
  }

 protected:
  T Get() const {
    T v;
    std::memcpy(&v, field_, sizeof v);
    return v;
  }
  void Put(T v) { std::memcpy(field_, &v, sizeof v); }
  virtual T Current() const { return Get(); }
  virtual void Store(T value) { Put(value); }
  const Choice* Held() const {
    for (const Choice& c : choices_)
      if (c.value == Current()) return &c;
    return nullptr;
  }
  const Choice* Named(const char16_t* text) const {
    if (!text) return nullptr;
    for (const Choice& c : choices_)
      if (c.text == text) return &c;
    return nullptr;
  }
  std::u16string name_;
  void* field_;
  std::vector<Choice> choices_;
};

// A property bound to one bit of a mask field: choices 0 and 1.
template <class T>
class BitProp : public Prop<T> {
 public:
  BitProp(std::u16string name, void* mask, int bit) : Prop<T>(std::move(name), &scratch_), mask_(mask), bit_(bit) {
    MaskPut(MaskGet() & ~(static_cast<T>(1) << bit_));
  }

 protected:
  T Current() const override { return (MaskGet() >> bit_) & 1; }
  void Store(T value) override {
    const T bit = static_cast<T>(1) << bit_;
    MaskPut(value ? MaskGet() | bit : MaskGet() & ~bit);
  }

 private:
  T MaskGet() const {
    T v;
    std::memcpy(&v, mask_, sizeof v);
    return v;
  }
  void MaskPut(T v) { std::memcpy(mask_, &v, sizeof v); }
  T scratch_ = 0;
  void* mask_;
  int bit_;
};

template <int N>
struct TDevice {
  static constexpr int kType = N;
};

// --- the leaf properties (one class per device type) ---------------------------------

template <class D>
class SynkTypeProp : public Prop<uint32_t> {
 public:
  SynkTypeProp(void* field, const QzOutputInfo& info) : Prop<uint32_t>(u"output.video.sync-type", field) {
    if (info.analogue) ChoiceAdd(u"0", u"Analog", 0);
    if (info.sdi) ChoiceAdd(u"1", u"Digital (SDI)", 1);
    ChoiceAdd(u"2", u"Free Run", 2);
  }
};

template <class D>
class OverlayModeProp : public Prop<uint32_t> {
 public:
  OverlayModeProp(const char16_t* name, void* field) : Prop<uint32_t>(name, field) {
    ChoiceAdd(u"0", u"Input signal Only", 0);
    ChoiceAdd(u"1", u"Overlay", 1);
    ChoiceAdd(u"3", u"Only Graphics", 3);
  }
};
template <class D>
class OverlayProgramProp : public OverlayModeProp<D> {
 public:
  explicit OverlayProgramProp(void* field) : OverlayModeProp<D>(u"output.video.overlay-program", field) {}
};
template <class D>
class OverlayPreviewProp : public OverlayModeProp<D> {
 public:
  explicit OverlayPreviewProp(void* field) : OverlayModeProp<D>(u"output.video.overlay-preview", field) {}
};

template <class D>
class PixelFormatProp : public Prop<uint32_t> {
 public:
  explicit PixelFormatProp(void* field) : Prop<uint32_t>(u"output.video.pixel-format", field) {
    if (D::kType != 3333) ChoiceAdd(u"1", u"YUV: 4:2:2(16Bit)", kQzPixelYuv422);
    ChoiceAdd(u"2", u"RGB4:4:4:4(32Bit)", kQzPixelRgba);
  }
};

template <class D>
class BOOLProp : public Prop<int32_t> {
 public:
  BOOLProp(const char16_t* name, void* field) : Prop<int32_t>(name, field) {
    ChoiceAdd(u"0", u"FALSE", 0);
    ChoiceAdd(u"1", u"TRUE", 1);
    Put(0);
  }
};
template <class D>
class ByPassProp : public BOOLProp<D> {
 public:
  explicit ByPassProp(void* field) : BOOLProp<D>(u"output.video.by-pass", field) {}
};

template <class D>
class BitSetProp : public BitProp<uint32_t> {
 public:
  BitSetProp(std::u16string name, void* mask, int bit) : BitProp<uint32_t>(std::move(name), mask, bit) {
    ChoiceAdd(u"0", u"FALSE", 0);
    ChoiceAdd(u"1", u"TRUE", 1);
  }
};
// "output.audio.stereo-pair<N>", bit N - 1 of the stereo-pair mask.
template <class D, int N>
class StereoPairsProp : public BitSetProp<D> {
 public:
  explicit StereoPairsProp(void* mask)
      : BitSetProp<D>(u"output.audio.stereo-pair" + std::u16string(1, static_cast<char16_t>(u'0' + N)), mask, N - 1) {}
};

// --- lists -------------------------------------------------------------------------------

class PropList {
 public:
  virtual ~PropList() = default;
  // The list rebuilt with its defaults.
  virtual void Reset() = 0;
  std::vector<std::u16string> NamesGet() const;
  PropInterface* Find(const char16_t* name) const;
  const char16_t* ValueGet(const char16_t* name) const;
  bool ValueSet(const char16_t* name, const char16_t* text);

 protected:
  std::vector<std::unique_ptr<PropInterface>> props_;
};

class QzVideoOutputProps : public PropList {
 public:
  QzVideoOutputSettings settings{};
  QzOutputInfo info{};
};

class QzAudioOutputProps : public PropList {
 public:
  QzAudioOutputSettings settings{};
  QzOutputInfo info{};
};

template <class D>
class TQzVideoOutputProps : public QzVideoOutputProps {
 public:
  void Reset() override {
    props_.clear();
    props_.push_back(std::make_unique<SynkTypeProp<D>>(&settings.syncType, info));
    props_.push_back(std::make_unique<OverlayProgramProp<D>>(&settings.overlayProgram));
    if (D::kType == 3333) props_.push_back(std::make_unique<OverlayPreviewProp<D>>(&settings.overlayPreview));
    props_.push_back(std::make_unique<PixelFormatProp<D>>(&settings.pixelFormat));
    props_.push_back(std::make_unique<ByPassProp<D>>(&settings.bypass));
    settings.value68 = 0;
    settings.value72 = 92;
    settings.value76 = 0;
    settings.value80 = 0x00800080;
    settings.flags84 &= ~0xFu;
  }
};

template <class D>
class TQzAudioOutputProps : public QzAudioOutputProps {
 public:
  void Reset() override {
    props_.clear();
    uint8_t* mask = reinterpret_cast<uint8_t*>(&settings) + offsetof(QzAudioOutputSettings, stereoPairs);
    props_.push_back(std::make_unique<StereoPairsProp<D, 1>>(mask));
    props_.push_back(std::make_unique<StereoPairsProp<D, 2>>(mask));
    props_.push_back(std::make_unique<StereoPairsProp<D, 3>>(mask));
    props_.push_back(std::make_unique<StereoPairsProp<D, 4>>(mask));
    props_.push_back(std::make_unique<StereoPairsProp<D, 5>>(mask));
    props_.push_back(std::make_unique<StereoPairsProp<D, 6>>(mask));
    props_.push_back(std::make_unique<StereoPairsProp<D, 7>>(mask));
    props_.push_back(std::make_unique<StereoPairsProp<D, 8>>(mask));
    settings.bitsPerSample = 16;
    settings.sampleRate = 48000;
    const uint32_t one = 1;
    std::memcpy(mask, &one, sizeof one);
    settings.bytesPerSecond = 48000u * settings.value16;
  }
};

// The pair of lists of a device type (4 or 3333), made zeroed, given their
// information copy and reset; false for any other type.
bool OutputPropsMake(int deviceType, const QzOutputInfo& info, std::unique_ptr<QzVideoOutputProps>* video,
                     std::unique_ptr<QzAudioOutputProps>* audio);

}  // namespace tellwick
