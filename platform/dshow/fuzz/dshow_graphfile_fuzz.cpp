// Bytes as a graph file: a filter graph's IPersistStream::Load reads them
// (every count, length and index checked; only registered filter classes
// created). Whatever it adds is released with the graph.
#include <cstddef>
#include <cstdint>

#include <atlbase.h>
#include <dshow.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  (void)com;
  CComPtr<IClassFactory> factory;
  if (FAILED(DllGetClassObject(CLSID_FilterGraph, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory))))
    return 0;
  CComPtr<IPersistStream> graph;
  if (FAILED(factory->CreateInstance(nullptr, __uuidof(IPersistStream), reinterpret_cast<void**>(&graph)))) return 0;
  CComPtr<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return 0;
  if (size) stream->Write(data, static_cast<ULONG>(size), nullptr);
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  graph->Load(stream);
  return 0;
}
