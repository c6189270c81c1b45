// The image transforms of stream transitions: one wipe of the transform
// library (platform/dxtrans) with its two input surfaces (outgoing 0,
// incoming 1) and its output surface, chosen and configured by a type text
// ("barn", "barn(motion=in)", "dxname=slide bands=2"). Each mixed picture
// copies both pictures into the surfaces (the outgoing one on the thread
// pool meanwhile), executes the transform at the progress and copies the
// output back into a memory picture of any pixel format. docs/transitions.md.
#pragma once

#include <atomic>
#include <string>

#include <atlbase.h>
#include <ddraw.h>
#include <dxtrans.h>

#include <proptree/xmlnode.h>
#include <typelib/types.h>

// Value classifiers of transform parameters: "0x" followed by hexadecimal
// digits only; decimal digits only; digits and "." only. Each false for an
// empty text (or a bare "0x").
bool StringIsHex(const OLECHAR* text);
bool StringIsDigits(const OLECHAR* text);
bool StringIsNumber(const OLECHAR* text);
// The value of a parameter as its type says: an integer (VT_I4) for a hex
// or decimal text, a double (VT_R8) for a number with a point, else the
// text (VT_BSTR). "0x10" and "16" are 16, "1.5" 1.5, "-1" and "1e3" texts.
CComVariant TransitionParamValue(const OLECHAR* text);

// The transform's name and its parameters from a type text:
// "name(a=1 b=2)" (a list in the parentheses), "name(text)" (one parameter
// "value"), "dxname=... a=1" (the list names the transform by "dxname",
// else "clsid"), or a plain name.
struct TransitionParams {
  std::u16string name;
  XMLParse::XMLNodePtr params{u"trans", nullptr, nullptr};
};
TransitionParams TransitionParamParse(const OLECHAR* type);

// The default extra runs of a transform by name (any case): 2 for the
// wipes that always redraw, 1 for those that redraw at a repeated
// progress, 0 for others.
int TransitionForceUpdateDefault(const OLECHAR* name);

// The pool job that fills one input surface (Windows' 40-byte record).
struct TransitionSurfaceJobData {
  const K_VID_PROPS* format;
  const void* data;
  INT32 index;
  INT32 field;
  class CDXTransitions2* owner;
  HANDLE done;  // set when the copy ended; may be null
};
static_assert(sizeof(TransitionSurfaceJobData) == 40, "the job record's layout");
// Runs the copy, sets the event, frees the job (made with new); returns
// the copy's result.
DWORD WINAPI TransitionSurfaceJob(LPVOID job);

class CDXTransitions2 {
 public:
  CDXTransitions2();
  ~CDXTransitions2();
  CDXTransitions2(const CDXTransitions2&) = delete;
  CDXTransitions2& operator=(const CDXTransitions2&) = delete;

  // DirectDraw and the two factories (called directly: there is no
  // DirectDraw module to load by name, so its E_ABORT never comes).
  HRESULT InitDirectDraw();
  // The three surfaces for the formats (made again for a changed format,
  // which drops the transform). E_POINTER for a missing format.
  HRESULT InitDX(const K_VID_PROPS* from, const K_VID_PROPS* to, const K_VID_PROPS* output);
  // The transform of a type text: its class only from the library's own
  // names and identifiers (E_INVALIDARG for others), its parameters in the
  // property bag and as automation properties, set up on the surfaces.
  HRESULT InitTransition(const OLECHAR* type);
  // One mixed picture into `outBytes`. The outgoing copy runs on the pool
  // and is always awaited (the caller's picture is in use until it ends);
  // a failed copy of the output is returned.
  HRESULT MakeTransition(const void* fromBytes, const K_VID_PROPS* fromFormat, const void* toBytes,
                         const K_VID_PROPS* toFormat, void* outBytes, const K_VID_PROPS* outFormat, double progress,
                         const OLECHAR* type);
  // Full reset: surfaces, formats and transform; the factories stay.
  void Reset();
  // The transform, its type text and the last progress only.
  void ResetTransform();

  // The surfaces (32-bit premultiplied ARGB in system memory).
  HRESULT SurfaceCreate(const K_VID_PROPS* format, IDXSurface** out);
  HRESULT CreateSurface(const K_VID_PROPS* format, IDXSurface** out) { return SurfaceCreate(format, out); }
  // A picture, or one field of it (field >= 0; inverted for bottom-up RGB),
  // into input surface `index`; the output surface back into a picture.
  HRESULT CopyToDXSurface(const K_VID_PROPS* format, const void* data, int index, int field);
  static HRESULT CopyFromDXSurface(IDXSurface* surface, void* data, const K_VID_PROPS* format, int field);

  // For tests and the owner's statistics.
  bool HasTransform() const { return transform_ != nullptr; }
  int ForceUpdateGet() const { return forceUpdate_; }
  double LastProgressGet() const { return lastProgress_; }
  // Executions of the transform since construction (extra runs included).
  long ExecutionsGet() const { return executions_.load(); }
  IDXSurface* InputGet(int index) const { return index == 0 || index == 1 ? inputs_[index].p : nullptr; }
  IDXSurface* OutputGet() const { return output_; }

 private:
  CComPtr<IDXTransform> transform_;
  CComPtr<IDXTransformFactory> transformFactory_;
  CComPtr<IDXSurfaceFactory> surfaceFactory_;
  CComPtr<IDirectDraw> directDraw_;
  CComPtr<IDXSurface> inputs_[2];
  K_VID_PROPS inputFormats_[2]{};
  CComPtr<IDXSurface> output_;
  K_VID_PROPS outputFormat_{};
  CComBSTR type_;
  double lastProgress_ = -1.0;
  int forceUpdate_ = 0;
  HANDLE copyDone_ = nullptr;
  std::atomic<long> executions_{0};
};
