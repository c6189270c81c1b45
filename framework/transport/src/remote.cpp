// Senders of other processes: the local socket each published sender
// serves, and the stand-in the other side pulls through.
#include "transport/remote.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <atlcom.h>

#include <object/crossthread.h>
#include <typelib/propsnotimpl.h>
#include <runtime/runtimeobj.h>
#include <runtime/sourceget.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "transport/common.h"
#include "transport/names.h"

namespace {

enum Kind : uint32_t { kHello = 1, kGet = 2, kRemove = 3 };
constexpr size_t kMaxMessage = 4096;
constexpr int kNameLimit = 512;        // characters of a name in a hello
constexpr int kSliceMs = 100;          // a get without limit waits in slices
constexpr int kHelloTimeoutMs = 500;   // a peer that does not answer is left out
constexpr LONGLONG kWaitLimit = 600000000;  // a bounded get waits at most 60 s

struct Header {
  uint32_t kind;
  uint32_t length;  // payload bytes after the header
};
struct GetRequest {
  int64_t reader;
  int64_t maxWait;
  int32_t flags;
  int32_t pad;
};
struct GetReply {
  int32_t hr;
  int32_t pad;
  int64_t reader;
  int64_t snapshot;
};
static_assert(sizeof(K_VID_PROPS) == 48 && sizeof(K_AUD_PROPS) == 16, "the hello carries the type library's layouts");

uint32_t NamespaceHash() {
  const char* ns = std::getenv("CALDRE_OBJECT_NAMESPACE");
  uint32_t h = 2166136261u;
  for (const char* c = ns ? ns : ""; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
  return h;
}

std::string AddressPrefix() {
  char text[96];
  std::snprintf(text, sizeof text, "caldre-ksender/%u/%08x/", static_cast<unsigned>(getuid()), NamespaceHash());
  return text;
}

socklen_t AddressMake(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof addr.sun_path - 2);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // abstract: a leading 0
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}
pid_t PeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

bool SendMessage(int fd, uint32_t kind, const void* payload, size_t length) {
  if (length + sizeof(Header) > kMaxMessage) return false;
  unsigned char buffer[kMaxMessage];
  const Header h{kind, static_cast<uint32_t>(length)};
  std::memcpy(buffer, &h, sizeof h);
  if (length) std::memcpy(buffer + sizeof h, payload, length);
  return send(fd, buffer, sizeof h + length, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof h + length);
}

// One message within `timeoutMs` (-1: none). 1 a message, 0 time-out, -1
// the connection ended or the message is malformed.
int ReceiveMessage(int fd, int timeoutMs, Header& h, std::vector<unsigned char>& payload) {
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, timeoutMs);
  if (r == 0) return 0;
  if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
  unsigned char buffer[kMaxMessage];
  const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_TRUNC);
  if (got < static_cast<ssize_t>(sizeof(Header)) || got > static_cast<ssize_t>(sizeof buffer)) return -1;
  std::memcpy(&h, buffer, sizeof h);
  if (h.length != static_cast<size_t>(got) - sizeof(Header)) return -1;
  payload.assign(buffer + sizeof h, buffer + got);
  return 1;
}

void PutText(std::vector<unsigned char>& out, const std::u16string& text) {
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), kNameLimit));
  const auto* b = reinterpret_cast<const unsigned char*>(&n);
  out.insert(out.end(), b, b + 4);
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  out.insert(out.end(), t, t + n * 2);
}
bool GetText(const std::vector<unsigned char>& in, size_t& at, std::u16string& text) {
  uint32_t n = 0;
  if (at + 4 > in.size()) return false;
  std::memcpy(&n, in.data() + at, 4);
  at += 4;
  if (n > kNameLimit || at + n * 2 > in.size()) return false;
  text.resize(n);
  std::memcpy(text.data(), in.data() + at, n * 2);
  at += n * 2;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Serving
// ---------------------------------------------------------------------------

class RemotePublication {
 public:
  RemotePublication(IUnknown* object, const OLECHAR* published) : object_(object), published_(published) {}
  ~RemotePublication() { Stop(); }

  bool Start() {
    char tail[64];
    std::snprintf(tail, sizeof tail, "%d-%llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    const std::string name = AddressPrefix() + tail;
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return false;
    sockaddr_un addr;
    const socklen_t len = AddressMake(name, addr);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 16) != 0) {
      close(listen_);
      listen_ = -1;
      return false;
    }
    accept_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    std::vector<Worker> workers;
    {
      std::lock_guard<std::mutex> g(lock_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, kSliceMs) <= 0) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!PeerIsSameUser(fd)) {
        close(fd);
        continue;
      }
      std::lock_guard<std::mutex> g(lock_);
      for (auto it = workers_.begin(); it != workers_.end();) {  // reap the connections that ended
        if (it->done->load()) {
          it->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, done] {
                            Serve(fd);
                            done->store(true);
                          }),
                          done});
    }
  }

  void Serve(int fd) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const DWORD peer = static_cast<DWORD>(PeerPid(fd));
    CComQIPtr<IKXExternal> external(object_);
    if (external && peer) external->ExternalClientAdd(peer);
    CComPtr<IKFrame> kept;  // the last frame handed out, its snapshot alive
    std::set<int64_t> readers;
    while (!stop_) {
      Header h{};
      std::vector<unsigned char> payload;
      const int r = ReceiveMessage(fd, kSliceMs, h, payload);
      if (r == 0) continue;
      if (r < 0) break;
      if (h.kind == kHello && payload.empty()) {
        std::vector<unsigned char> out;
        PutText(out, published_);
        const CComBSTR display = ObjectDisplayNameGet(object_);
        PutText(out, std::u16string(display.m_str ? display.m_str : u""));
        K_VID_PROPS v{};
        K_AUD_PROPS a{};
        SenderFormatOf(object_, &v, &a);
        const auto* vb = reinterpret_cast<const unsigned char*>(&v);
        const auto* ab = reinterpret_cast<const unsigned char*>(&a);
        out.insert(out.end(), vb, vb + sizeof v);
        out.insert(out.end(), ab, ab + sizeof a);
        if (!SendMessage(fd, kHello, out.data(), out.size())) break;
      } else if (h.kind == kGet && payload.size() == sizeof(GetRequest)) {
        GetRequest q;
        std::memcpy(&q, payload.data(), sizeof q);
        GetReply reply{};
        reply.hr = Get(fd, q, kept, reply.reader, reply.snapshot);
        if (reply.reader) readers.insert(reply.reader);
        if (!SendMessage(fd, kGet, &reply, sizeof reply)) break;
      } else if (h.kind == kRemove && payload.size() == sizeof(int64_t)) {
        int64_t id = 0;
        std::memcpy(&id, payload.data(), sizeof id);
        LONGLONG reader = id;
        CComPtr<IKFrame> none;
        int32_t hr = KX_SourceFrameGetEx(object_, &reader, &none, -1, -1);
        readers.erase(id);
        if (!SendMessage(fd, kRemove, &hr, sizeof hr)) break;
      } else {
        break;  // unknown or malformed: the connection ends
      }
    }
    for (int64_t id : readers) {  // the peer's readers go with its connection
      LONGLONG reader = id;
      CComPtr<IKFrame> none;
      KX_SourceFrameGetEx(object_, &reader, &none, -1, -1);
    }
    kept.Release();
    if (external && peer) external->ExternalClientRemove(peer);
    close(fd);
    CoUninitialize();
  }

  // One get; a wait without limit runs in slices while the peer stays.
  HRESULT Get(int fd, const GetRequest& q, CComPtr<IKFrame>& kept, int64_t& readerOut, int64_t& snapshot) {
    LONGLONG reader = q.reader;
    const bool unlimited = q.maxWait < 0;
    LONGLONG left = unlimited ? 0 : std::min<LONGLONG>(q.maxWait, kWaitLimit);
    HRESULT hr;
    CComPtr<IKFrame> frame;
    for (;;) {
      const LONGLONG slice = unlimited ? kSliceMs * 10000LL : std::min<LONGLONG>(left, kSliceMs * 10000LL);
      frame.Release();
      hr = KX_SourceFrameGetEx(object_, &reader, &frame, slice, q.flags);
      if (hr != HRESULT_FROM_WIN32(ERROR_TIMEOUT) || stop_) break;
      if (!unlimited) {
        left -= slice;
        if (left <= 0) break;
      }
      pollfd p{fd, POLLIN, 0};  // a closed connection ends the wait
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) break;
    }
    readerOut = reader;
    snapshot = 0;
    if (SUCCEEDED(hr) && frame) {
      CComQIPtr<IKXBuffer> buffer(frame);
      LONGLONG id = 0;
      if (!buffer || FAILED(buffer->BufferSharedIdGet(&id, nullptr, nullptr))) return E_FAIL;
      snapshot = id;
      kept = frame;  // until the next request
    }
    return hr;
  }

  CComPtr<IUnknown> object_;
  std::u16string published_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  std::vector<Worker> workers_;
};

RemotePublication* RemotePublish(IUnknown* object, const OLECHAR* publishedName) {
  if (!object || !publishedName) return nullptr;
  auto* p = new RemotePublication(object, publishedName);
  if (!p->Start()) {
    delete p;
    return nullptr;
  }
  return p;
}

void RemoteWithdraw(RemotePublication* publication) { delete publication; }

// ---------------------------------------------------------------------------
// Listing and pulling
// ---------------------------------------------------------------------------

namespace {

int ConnectTo(const std::string& address) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  const socklen_t len = AddressMake(address, addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || !PeerIsSameUser(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Hello(int fd, RemoteSenderInfo& info) {
  if (!SendMessage(fd, kHello, nullptr, 0)) return false;
  Header h{};
  std::vector<unsigned char> in;
  if (ReceiveMessage(fd, kHelloTimeoutMs, h, in) != 1 || h.kind != kHello) return false;
  size_t at = 0;
  if (!GetText(in, at, info.published) || !GetText(in, at, info.display)) return false;
  if (at + sizeof info.video + sizeof info.audio != in.size()) return false;
  std::memcpy(&info.video, in.data() + at, sizeof info.video);
  std::memcpy(&info.audio, in.data() + at + sizeof info.video, sizeof info.audio);
  return true;
}

// A buffer that names a snapshot of another process.
class ATL_NO_VTABLE CSnapshotName : public CComObjectRootEx<CComMultiThreadModel>, public IKXBuffer {
 public:
  BEGIN_COM_MAP(CSnapshotName)
  COM_INTERFACE_ENTRY(IKXBuffer)
  END_COM_MAP()
  DWORD pid = 0;
  LONGLONG id = 0;
  STDMETHODIMP BufferSharedIdGet(LONGLONG* shared, DWORD* process, DWORD* flags) override {
    if (shared) *shared = id;
    if (process) *process = pid;
    if (flags) *flags = 0;
    return S_OK;
  }
};

// The local stand-in of a remote sender.
class ATL_NO_VTABLE CRemoteSender : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IKSource_I,
                                    public PropsNotImplemented<IKProps> {
 public:
  BEGIN_COM_MAP(CRemoteSender)
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKSource_I)
  COM_INTERFACE_ENTRY(IKProps)
  END_COM_MAP()
  void FinalRelease() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const RemoteSenderInfo& info) {
    info_ = info;
    fd_ = ConnectTo(info.address);
    if (fd_ < 0) return false;
    RemoteSenderInfo again;
    return Hello(fd_, again);
  }

  // --- IKSource / IKSource_I ------------------------------------------------
  STDMETHODIMP SourceFrameGet(LONGLONG wait, IKFrame** frame, INT flags) override {
    LONGLONG id = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      id = defaultReader_;
    }
    const HRESULT hr = SourceFrameGetEx(&id, wait, frame, static_cast<eFrameGetFlags>(flags));
    std::lock_guard<std::mutex> g(lock_);
    defaultReader_ = id;
    return FAILED(hr) ? S_FALSE : hr;
  }
  STDMETHODIMP SourceFrameGetEx(LONGLONG* reader, LONGLONG wait, IKFrame** frame, eFrameGetFlags flags) override {
    if (!reader) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ < 0) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    if (flags == eFGT_Remove) return Remove(*reader);
    const GetRequest q{*reader, wait, static_cast<int32_t>(flags), 0};
    if (!SendMessage(fd_, kGet, &q, sizeof q)) return Lost();
    Header h{};
    std::vector<unsigned char> in;
    // The peer answers within the wait (in slices for -1); a closed
    // connection ends it.
    for (;;) {
      const int timeout = wait < 0 ? kSliceMs : static_cast<int>(std::min<LONGLONG>(wait / 10000 + 1000, 61000));
      const int r = ReceiveMessage(fd_, timeout, h, in);
      if (r == 1) break;
      if (r < 0 || wait >= 0) return Lost();
    }
    if (h.kind != kGet || in.size() != sizeof(GetReply)) return Lost();
    GetReply reply;
    std::memcpy(&reply, in.data(), sizeof reply);
    *reader = reply.reader;
    if (FAILED(reply.hr) || !frame) return reply.hr;
    *frame = nullptr;
    if (!reply.snapshot) return reply.hr;
    CComObject<CSnapshotName>* name = nullptr;
    CComObject<CSnapshotName>::CreateInstance(&name);
    CComPtr<IKXBuffer> named(name);
    name->pid = static_cast<DWORD>(PeerPid(fd_));
    name->id = reply.snapshot;
    CComQIPtr<IKXBuffersAllocator> allocator(KXFactoryGet());
    if (!allocator) return E_UNEXPECTED;
    CComPtr<IKXBuffer> local;
    const HRESULT hr = allocator->KXBufferTransferIPC(named, &local, static_cast<eKXTransferFlags>(0));
    if (FAILED(hr)) return hr;
    return local->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(frame));
  }
  STDMETHODIMP SourceReaderKeep(LONGLONG* reader) override { return reader ? S_FALSE : E_POINTER; }
  STDMETHODIMP SourceReaderRemove(LONGLONG reader) override {
    std::lock_guard<std::mutex> g(lock_);
    return fd_ < 0 ? HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) : Remove(reader);
  }
  STDMETHODIMP ExternalClientAdd(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP ExternalClientRemove(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP ExternalClientsCheck(HANDLE*) override { return E_NOTIMPL; }

  // --- IKProps: "object_name" only --------------------------------------------
  STDMETHODIMP PropsGet(BSTR name, BSTR* value) override {
    if (!value) return E_POINTER;
    if (!name || std::u16string_view(name) != u"object_name") return E_INVALIDARG;
    *value = SysAllocString(info_.display.c_str());
    return *value ? S_OK : E_OUTOFMEMORY;
  }

 private:
  HRESULT Remove(LONGLONG reader) {
    const int64_t id = reader;
    if (!SendMessage(fd_, kRemove, &id, sizeof id)) return Lost();
    Header h{};
    std::vector<unsigned char> in;
    if (ReceiveMessage(fd_, kHelloTimeoutMs * 4, h, in) != 1 || h.kind != kRemove || in.size() != sizeof(int32_t))
      return Lost();
    int32_t hr = 0;
    std::memcpy(&hr, in.data(), sizeof hr);
    return hr;
  }
  // The connection is gone: every later call fails the same way.
  HRESULT Lost() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  }

  std::mutex lock_;
  int fd_ = -1;
  LONGLONG defaultReader_ = 0;
  RemoteSenderInfo info_;
};

}  // namespace

std::vector<RemoteSenderInfo> RemoteSendersList(const OLECHAR* prefix) {
  std::vector<RemoteSenderInfo> out;
  const std::string mine = AddressPrefix();
  char own[32];
  std::snprintf(own, sizeof own, "%d-", static_cast<int>(getpid()));
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::set<std::string> seen;
  const std::u16string_view want = prefix ? std::u16string_view(prefix) : std::u16string_view();
  while (std::getline(table, line)) {
    const size_t at = line.find(" @" + mine);
    if (at == std::string::npos) continue;
    const std::string address = line.substr(at + 2);
    if (address.compare(mine.size(), std::strlen(own), own) == 0) continue;  // this process's own
    if (!seen.insert(address).second) continue;
    const int fd = ConnectTo(address);
    if (fd < 0) continue;
    RemoteSenderInfo info;
    info.address = address;
    const bool ok = Hello(fd, info);
    close(fd);
    if (!ok) continue;
    if (!want.empty() && std::u16string_view(info.published).substr(0, want.size()) != want) continue;
    out.push_back(std::move(info));
  }
  return out;
}

HRESULT RemoteSenderConnect(const RemoteSenderInfo& info, IUnknown** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  CComObject<CRemoteSender>* raw = nullptr;
  CComObject<CRemoteSender>::CreateInstance(&raw);
  CComPtr<IUnknown> holder(raw->GetUnknown());
  if (!raw->Open(info)) return E_FAIL;
  *object = holder.Detach();
  return S_OK;
}
