// D3DCompile on any text: it compiles only the texts the renderer joins
// from the pieces, and fails on the rest with a message, never reading
// outside the text.
#include <d3dcompiler.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  const char* entry = size && (data[0] & 1) ? "VS" : "PS";
  const char* target = size && (data[0] & 1) ? "vs_5_0" : "ps_5_0";
  const void* text = size > 1 ? data + 1 : data;
  const size_t length = size > 1 ? size - 1 : 0;
  D3DCompile(text, length, nullptr, nullptr, nullptr, entry, target, 0, 0, &code, &errors);
  if (code) code->Release();
  if (errors) errors->Release();
  return 0;
}
