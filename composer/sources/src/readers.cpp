// The readers of the file source, by decoder name: one table.
#include <atlbase.h>

#include <directshow/reader.h>
#include <object/server.h>
#include <typelib/classes.h>
#include <typelib/internal.h>

#include "kfileimg.h"
#include "kfilesink.h"
#include "sources/filesource.h"

namespace {

// How often a server process is tried for one reader before the reader is
// made in this process.
constexpr int kServerAttempts = 8;

HRESULT DecoderReaderCreate(IUnknown*, bool external, const OLECHAR* serverPath, ServerProcessInfo* slotServer,
                            CRITICAL_SECTION* serverLock, IUnknown** reader) {
  CComPtr<IKPacker_I> made;
  if (external && serverPath && *serverPath && slotServer && serverLock) {
    for (int attempt = 0; attempt < kServerAttempts && !made; ++attempt) {
      CComPtr<IKPacker_I> remote;
      if (SUCCEEDED(ReaderServerStart(*slotServer, serverLock, serverPath, CLSID_KFileFFM_I, __uuidof(IKPacker_I),
                                      reinterpret_cast<void**>(&remote))) &&
          remote)
        made = remote;
    }
  }
  if (!made) {
    const HRESULT hr = CoCreateInstance(CLSID_KFileFFM_I, nullptr, CLSCTX_ALL, __uuidof(IKPacker_I),
                                        reinterpret_cast<void**>(&made));
    if (FAILED(hr)) return hr;
    if (!made) return E_NOINTERFACE;
  }
  *reader = made.Detach();
  return S_OK;
}

// The graph reader: always in this process.
HRESULT GraphReaderCreate(IUnknown*, bool, const OLECHAR*, ServerProcessInfo*, CRITICAL_SECTION*, IUnknown** reader) {
  return FileReaderDSCreate(reader);
}

// The still-image reader, on the file object's own property tree.
HRESULT ImageReaderMake(IUnknown* settings, bool, const OLECHAR*, ServerProcessInfo*, CRITICAL_SECTION*,
                        IUnknown** reader) {
  return ImageReaderCreate(settings, reader);
}

// The reader fed by other running objects, on the same tree.
HRESULT SinkReaderMake(IUnknown* settings, bool, const OLECHAR*, ServerProcessInfo*, CRITICAL_SECTION*,
                       IUnknown** reader) {
  return FileSinkReaderCreate(settings, reader);
}

struct ReaderEntry {
  const OLECHAR* decoder;
  HRESULT (*create)(IUnknown* settings, bool external, const OLECHAR* serverPath, ServerProcessInfo* slotServer,
                    CRITICAL_SECTION* serverLock, IUnknown** reader);
};

constexpr ReaderEntry kReaders[] = {
    {u"ffmpeg", &DecoderReaderCreate},
    {u"dshow", &GraphReaderCreate},
    {u"image", &ImageReaderMake},
    {u"object", &SinkReaderMake},
};

}  // namespace

HRESULT FileReaderCreate(const OLECHAR* decoder, IUnknown* settings, bool external, const OLECHAR* serverPath,
                         ServerProcessInfo* slotServer, CRITICAL_SECTION* serverLock, IUnknown** reader) {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  if (!decoder) return E_INVALIDARG;
  for (const ReaderEntry& entry : kReaders)
    if (_wcsicmp(entry.decoder, decoder) == 0)
      return entry.create(settings, external, serverPath, slotServer, serverLock, reader);
  return E_INVALIDARG;
}
