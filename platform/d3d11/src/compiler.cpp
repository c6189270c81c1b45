// The shader compiler of the software device. Its texts are one table of
// pieces; a source compiles when it is a join of pieces in an order the
// table allows, and its code names the C++ kernel with the features the
// pieces switch on. Anything else fails as a compiler would: E_FAIL with the
// reason in the message blob.
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"

namespace caldre::d3d11 {
namespace {

// clang-format off
constexpr const char* kPieces[D3D11SW_PIECE_COUNT] = {
  // COPY_HEADER
  "Texture2D tx : register(t0);\n"
  "SamplerState sampler_in : register(s0);\n",
  // COPY_CONSTANTS
  "cbuffer PS_FLIP_CONVERT : register(b0)\n"
  "{\n"
  "  float fHorzFlip;\n"
  "  float fVertFlip;\n"
  "  float fHeight;\n"
  "  float fFieldShift;\n"
  "  float4 vecR;\n"
  "  float4 vecG;\n"
  "  float4 vecB;\n"
  "};\n",
  // COPY_ENTRY
  "struct PS_INPUT\n"
  "{\n"
  "  float4 Pos : SV_POSITION;\n"
  "  float2 Tex : TEXCOORD0;\n"
  "};\n"
  "float4 PS(PS_INPUT input) : SV_Target\n"
  "{\n"
  "  float2 ptPos = input.Tex;\n",
  // COPY_FLIP
  "  ptPos.x = input.Tex.x * (1.0 - fHorzFlip) + (1.0 - input.Tex.x) * fHorzFlip;\n"
  "  ptPos.y = input.Tex.y * (1.0 - fVertFlip) + (1.0 - input.Tex.y) * fVertFlip;\n",
  // COPY_FIELDS
  "  float L = 1.0 / fHeight;\n"
  "  float y1 = (trunc(ptPos.y / L / 2.0) + fFieldShift) * L * 2.0;\n"
  "  float y0 = max(0.0, y1 - 2.0 * L);\n"
  "  float y2 = min(1.0 - L, y1 + 2.0 * L);\n"
  "  float w0 = pow(3.0 * L - abs(y0 - ptPos.y), 3.0);\n"
  "  float w1 = pow(3.0 * L - abs(y1 - ptPos.y), 3.0);\n"
  "  float w2 = pow(3.0 * L - abs(y2 - ptPos.y), 3.0);\n"
  "  float ws = w0 + w1 + w2;\n"
  "  float4 color = tx.Sample(sampler_in, float2(ptPos.x, y0)) * (w0 / ws)\n"
  "               + tx.Sample(sampler_in, float2(ptPos.x, y1)) * (w1 / ws)\n"
  "               + tx.Sample(sampler_in, float2(ptPos.x, y2)) * (w2 / ws);\n",
  // COPY_SAMPLE
  "  float4 color = tx.Sample(sampler_in, ptPos);\n",
  // COPY_MATRIX
  "  float3 rgb = color.rgb;\n"
  "  color.r = dot(rgb, vecR.rgb) + vecR.a;\n"
  "  color.g = dot(rgb, vecG.rgb) + vecG.a;\n"
  "  color.b = dot(rgb, vecB.rgb) + vecB.a;\n",
  // COPY_SWAP_RB
  "  color.rgb = color.bgr;\n",
  // COPY_PREMULTIPLY
  "  color.rgb = color.rgb * color.a;\n",
  // COPY_UNPREMULTIPLY
  "  if (color.a > 0.0) color.rgb = color.rgb / color.a;\n",
  // COPY_RETURN
  "  return color;\n"
  "}\n",
  // ROTATE_PIXEL
  "Texture2D tx : register(t0);\n"
  "SamplerState sampler_in : register(s0);\n"
  "cbuffer PS_ROTATE : register(b0)\n"
  "{\n"
  "  float fAngle;\n"
  "  float fWidthSrc;\n"
  "  float fHeightSrc;\n"
  "  float fWidthDst;\n"
  "  float fHeightDst;\n"
  "};\n"
  "struct PS_INPUT\n"
  "{\n"
  "  float4 Pos : SV_POSITION;\n"
  "  float2 Tex : TEXCOORD0;\n"
  "};\n"
  "float4 PS(PS_INPUT input) : SV_Target\n"
  "{\n"
  "  float a = radians(fAngle);\n"
  "  float2 o = float2((input.Tex.x - 0.5) * fWidthSrc, (input.Tex.y - 0.5) * fHeightSrc);\n"
  "  float2 p = float2(o.x * cos(a) - o.y * sin(a), o.x * sin(a) + o.y * cos(a));\n"
  "  p = p / float2(fWidthDst, fHeightDst) + 0.5;\n"
  "  if (p.x < 0.0 || p.x > 1.0 || p.y < 0.0 || p.y > 1.0) return float4(0.0, 0.0, 0.0, 0.0);\n"
  "  return tx.Sample(sampler_in, p);\n"
  "}\n",
  // ROTATE_VERTEX
  "cbuffer VS_ROTATE : register(b0)\n"
  "{\n"
  "  float fxAngle;\n"
  "  float fyAngle;\n"
  "  float fzAngle;\n"
  "  float fScale;\n"
  "  float fWidthSrc;\n"
  "  float fHeightSrc;\n"
  "  float2 offset;\n"
  "};\n"
  "struct VS_INPUT\n"
  "{\n"
  "  float3 Pos : POSITION;\n"
  "  float2 Tex : TEXCOORD0;\n"
  "  uint Index : TEXINDEX;\n"
  "};\n"
  "struct VS_OUTPUT\n"
  "{\n"
  "  float4 Pos : SV_POSITION;\n"
  "  float2 Tex : TEXCOORD0;\n"
  "  uint Index : TEXINDEX;\n"
  "};\n"
  "VS_OUTPUT VS(VS_INPUT input)\n"
  "{\n"
  "  VS_OUTPUT output;\n"
  "  float ax = radians(fxAngle);\n"
  "  float ay = radians(fyAngle);\n"
  "  float az = radians(fzAngle);\n"
  "  float2 p = input.Pos.xy * float2(fWidthSrc, fHeightSrc);\n"
  "  p = float2(p.x * cos(az) - p.y * sin(az), p.x * sin(az) + p.y * cos(az));\n"
  "  output.Pos = float4(p / float2(fWidthSrc, fHeightSrc) * fScale, input.Pos.z, 1.0);\n"
  "  output.Tex = input.Tex;\n"
  "  output.Index = input.Index;\n"
  "  return output;\n"
  "}\n",
};
// clang-format on

class Blob final : public ID3D10Blob {
 public:
  explicit Blob(SIZE_T size) : bytes_(size) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(ID3D10Blob))) {
      *out = static_cast<ID3D10Blob*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 private:
  std::atomic<ULONG> refs_{1};
  std::vector<uint8_t> bytes_;
};

ID3D10Blob* TextBlob(const std::string& text) {
  auto* blob = new Blob(text.size() + 1);
  std::memcpy(blob->GetBufferPointer(), text.c_str(), text.size() + 1);
  return blob;
}

bool Take(std::string_view& source, D3D11SW_SHADER_PIECE piece) {
  const std::string_view p = kPieces[piece];
  if (source.substr(0, p.size()) != p) return false;
  source.remove_prefix(p.size());
  return true;
}

// The kernel of a source, or the reason it is none.
bool Parse(std::string_view source, Bytecode* code, std::string* error) {
  *code = Bytecode{kBytecodeMagic, Kernel::CopyPixel, 0, 0};
  if (source == kPieces[D3D11SW_PIECE_ROTATE_PIXEL]) {
    code->kernel = Kernel::RotatePixel;
    return true;
  }
  if (source == kPieces[D3D11SW_PIECE_ROTATE_VERTEX]) {
    code->kernel = Kernel::RotateVertex;
    return true;
  }
  std::string_view rest = source;
  if (!Take(rest, D3D11SW_PIECE_COPY_HEADER)) {
    *error = "(1,1): error X3000: syntax error: unexpected token";
    return false;
  }
  uint32_t f = 0;
  if (Take(rest, D3D11SW_PIECE_COPY_CONSTANTS)) f |= kCopyConstants;
  if (!Take(rest, D3D11SW_PIECE_COPY_ENTRY)) {
    *error = "error X3501: 'PS': entrypoint not found";
    return false;
  }
  if (Take(rest, D3D11SW_PIECE_COPY_FLIP)) f |= kCopyFlip;
  if (Take(rest, D3D11SW_PIECE_COPY_FIELDS)) {
    f |= kCopyFields;
  } else if (!Take(rest, D3D11SW_PIECE_COPY_SAMPLE)) {
    *error = "error X3004: undeclared identifier 'color'";
    return false;
  }
  if (Take(rest, D3D11SW_PIECE_COPY_MATRIX)) f |= kCopyMatrix;
  if (Take(rest, D3D11SW_PIECE_COPY_SWAP_RB)) f |= kCopySwapRB;
  if (Take(rest, D3D11SW_PIECE_COPY_PREMULTIPLY)) f |= kCopyPremultiply;
  if (Take(rest, D3D11SW_PIECE_COPY_UNPREMULTIPLY)) f |= kCopyUnpremultiply;
  if (!Take(rest, D3D11SW_PIECE_COPY_RETURN) || !rest.empty()) {
    *error = "error X3000: syntax error: unexpected token after the function body";
    return false;
  }
  if ((f & (kCopyFlip | kCopyFields | kCopyMatrix)) && !(f & kCopyConstants)) {
    *error = "error X3004: undeclared identifier (PS_FLIP_CONVERT is not declared)";
    return false;
  }
  code->features = f;
  return true;
}

}  // namespace

bool BytecodeRead(const void* code, SIZE_T size, Bytecode* out) {
  if (!code || size != sizeof(Bytecode)) return false;
  std::memcpy(out, code, sizeof(Bytecode));
  return out->magic == kBytecodeMagic &&
         (out->kernel == Kernel::CopyPixel || out->kernel == Kernel::RotatePixel ||
          out->kernel == Kernel::RotateVertex);
}

}  // namespace caldre::d3d11

using namespace caldre::d3d11;

STDAPI_(LPCSTR) D3D11SwShaderPiece(D3D11SW_SHADER_PIECE piece) {
  return piece >= 0 && piece < D3D11SW_PIECE_COUNT ? kPieces[piece] : nullptr;
}

STDAPI D3DCreateBlob(SIZE_T Size, ID3DBlob** ppBlob) {
  if (!ppBlob) return E_INVALIDARG;
  *ppBlob = new Blob(Size);
  return S_OK;
}

STDAPI D3DCompile(LPCVOID pSrcData, SIZE_T SrcDataSize, LPCSTR, const D3D_SHADER_MACRO*, ID3DInclude*,
                  LPCSTR pEntrypoint, LPCSTR pTarget, UINT, UINT, ID3DBlob** ppCode, ID3DBlob** ppErrorMsgs) {
  if (ppCode) *ppCode = nullptr;
  if (ppErrorMsgs) *ppErrorMsgs = nullptr;
  if (!pSrcData || !ppCode || !pEntrypoint || !pTarget) return E_INVALIDARG;
  std::string_view source(static_cast<const char*>(pSrcData), SrcDataSize);
  // A terminating NUL counted in the length is no part of the text.
  while (!source.empty() && source.back() == '\0') source.remove_suffix(1);
  Bytecode code;
  std::string error;
  if (Parse(source, &code, &error)) {
    const bool vertex = code.kernel == Kernel::RotateVertex;
    const std::string_view target(pTarget);
    const bool profile = vertex ? (target == "vs_4_0" || target == "vs_4_1" || target == "vs_5_0")
                                : (target == "ps_4_0" || target == "ps_4_1" || target == "ps_5_0");
    if (std::strcmp(pEntrypoint, vertex ? "VS" : "PS") != 0) {
      error = std::string("error X3501: '") + pEntrypoint + "': entrypoint not found";
    } else if (!profile) {
      error = std::string("error X3523: invalid target '") + pTarget + "' for this shader";
    } else {
      auto* blob = new Blob(sizeof code);
      std::memcpy(blob->GetBufferPointer(), &code, sizeof code);
      *ppCode = blob;
      return S_OK;
    }
  }
  if (ppErrorMsgs) *ppErrorMsgs = TextBlob("memory(1,1): " + error);
  return E_FAIL;
}
