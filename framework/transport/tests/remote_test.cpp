// Senders across processes: a second program publishes a sender; this one
// lists it through IKSenders, pulls it by name, and finds it again after
// the program restarts. The socket's messages are checked too: an unknown
// kind ends the connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sinktest.h"
#include "transport/remote.h"

extern char** environ;

using namespace ttest;

namespace {

// The peer program beside this one, with its standard input and output
// piped; "ready" read before Start returns.
class Peer {
 public:
  bool Start(const char* name, int first) {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
    std::string path(self);
    path = path.substr(0, path.rfind('/')) + "/transport_remote_peer";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string number = std::to_string(first);
    char* argv[] = {path.data(), const_cast<char*>(name), number.data(), nullptr};
    const int r = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (r != 0) return false;
    std::string line;
    char c;
    while (read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line == "ready";
  }
  // Closes its input and waits for it; its exit code.
  int Stop() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = 0;
    if (output_ >= 0) close(output_);
    output_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Peer() { Stop(); }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
};

// Waits (bounded) until the sink got a frame numbered at least `from`; the
// first such frame.
bool FirstFrom(CSink* sink, int from, CSink::Got* first) {
  for (int tries = 0; tries < 2000; ++tries) {
    for (auto& g : sink->Got_())
      if (g.number >= from) {
        *first = g;
        return true;
      }
    Sleep(5);
  }
  return false;
}

// The abstract address of this process's published sender (without the
// leading 0); empty when none is found.
std::string OwnSenderAddress() {
  std::ifstream table("/proc/net/unix");
  std::string line, address;
  while (std::getline(table, line)) {
    const size_t at = line.find(" @caldre-ksender/");
    if (at != std::string::npos && line.find("/" + std::to_string(getpid()) + "-") != std::string::npos)
      address = line.substr(at + 2);
  }
  return address;
}

socklen_t Abstract(const std::string& name, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// In a forked child: becomes the unprivileged user "nobody" (when asked).
void ChildUserDrop(bool drop) {
  if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(9);
}

class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_NE(KXFactoryGet(), nullptr);
    sink = CComPtr<CComObject<CSink>>(CSink::Make());
  }
  CComPtr<CComObject<CSink>> sink;
};

TEST_F(Remote, ListPullAndFindAgainAfterRestart) {
  Peer peer;
  ASSERT_TRUE(peer.Start("remote-cam", 0));
  INT count = 0;
  ASSERT_EQ(sink->SendersGetCount(&count), S_OK);
  ASSERT_EQ(count, 1);
  CComBSTR name;
  K_VID_PROPS v{};
  K_AUD_PROPS a{};
  ASSERT_EQ(sink->SendersGetByIndex(0, &name, &v, &a), S_OK);
  EXPECT_EQ(std::u16string(name.m_str), u"remote-cam");

  sink->PropsSet(CComBSTR(u"pull_mode"), CComBSTR(u"1"));
  ASSERT_EQ(sink->ReceiverChannelAddByName(CComBSTR(u"remote-cam"), nullptr, nullptr), S_OK);
  CSink::Got first{};
  ASSERT_TRUE(FirstFrom(sink, 0, &first));
  EXPECT_EQ(first.channel, u"remote-cam");
  EXPECT_EQ(first.flags & 1, 1);
  // The pictures of one run arrive in order, none twice.
  ASSERT_TRUE(sink->frames.WaitFor(5));
  int last = -1;
  for (auto& g : sink->Got_()) {
    EXPECT_GT(g.number, last);
    last = g.number;
  }

  // The program ends and starts again under the same name.
  EXPECT_EQ(peer.Stop(), 0);
  Peer again;
  ASSERT_TRUE(again.Start("remote-cam", 1000000));
  ASSERT_TRUE(FirstFrom(sink, 1000000, &first));
  EXPECT_EQ(first.flags & 1, 1);  // after the gap: a break
  sink->ReceiverPull().PullStop();
  EXPECT_EQ(again.Stop(), 0);
  EXPECT_EQ(sink->SendersGetCount(&count), S_FALSE);  // gone with its process
}

// A published sender of this process answers on its socket (readers made
// and removed through a stand-in); a malformed message ends the
// connection; the process's own senders are not listed as remote.
TEST_F(Remote, MessagesAreChecked) {
  auto s = CSenderOwner::Make(u"0", u"local-cam");
  ASSERT_EQ(s->SenderExternalAccessSet(1), S_OK);
  EXPECT_TRUE(RemoteSendersList(u"").empty());  // its own process is left out
  const std::string address = OwnSenderAddress();
  ASSERT_FALSE(address.empty());
  RemoteSenderInfo info;
  info.address = address;
  info.display = u"local-cam";
  CComPtr<IUnknown> standIn;
  ASSERT_EQ(RemoteSenderConnect(info, &standIn), S_OK);
  CComQIPtr<IKSource> source(standIn);
  ASSERT_TRUE(source);
  LONGLONG reader = 0;
  CComPtr<IKFrame> frame;
  EXPECT_EQ(source->SourceFrameGetEx(&reader, 0, &frame, static_cast<eFrameGetFlags>(0)),
            HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_NE(reader, 0);
  EXPECT_EQ(s->SourceReaderCount(), 1);
  EXPECT_EQ(s->ExternalClients().ClientCount(), 1);  // the connected peer is an external client
  // (Frames cross only between processes: the snapshot a stand-in reads
  // belongs to another process; the test above pulls them.)
  EXPECT_TRUE(SUCCEEDED(source->SourceFrameGetEx(&reader, 0, nullptr, eFGT_Remove)));
  EXPECT_EQ(s->SourceReaderCount(), 0);

  // Messages sent as raw bytes on a connection of their own: a well-formed
  // hello is answered; an unknown kind, a length that disagrees with what
  // arrived, a short header, a payload of the wrong size for its kind or a
  // message beyond the limit closes the connection.
  auto message = [](uint32_t kind, uint32_t length, size_t payload) {
    std::vector<unsigned char> bytes(8 + payload, 0);
    std::memcpy(bytes.data(), &kind, 4);
    std::memcpy(bytes.data() + 4, &length, 4);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool answered;
  } cases[] = {
      {"hello", message(1, 0, 0), true},
      {"unknown kind", message(99, 0, 0), false},
      {"length beyond what arrived", message(2, 100, 24), false},
      {"length short of what arrived", message(2, 8, 24), false},
      {"short header", std::vector<unsigned char>{1, 0, 0, 0}, false},
      {"empty message", {}, false},
      {"hello with a payload", message(1, 4, 4), false},
      {"get of the wrong size", message(2, 8, 8), false},
      {"remove of the wrong size", message(3, 4, 4), false},
      {"beyond the limit", message(2, 8192, 8192), false},
  };
  for (auto& c : cases) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), Abstract(address, addr)), 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()))
        << c.what;
    unsigned char reply[4096];
    const ssize_t got = recv(fd, reply, sizeof reply, 0);
    if (c.answered) {
      EXPECT_GT(got, 8) << c.what;
      uint32_t kind = 0;
      std::memcpy(&kind, reply, 4);
      EXPECT_EQ(kind, 1u) << c.what;
    } else {
      EXPECT_EQ(got, 0) << c.what;  // closed
    }
    close(fd);
  }
  // None of them touched the sender's readers.
  EXPECT_EQ(s->SourceReaderCount(), 0);
  // Withdrawn while the stand-in is still connected and waits without
  // limit for a frame that never comes: the wait (served in slices) ends,
  // the connection ends, its reader goes and its peer leaves the external
  // clients.
  std::thread waiter([&] {
    LONGLONG waiting = 0;
    CComPtr<IKFrame> none;
    EXPECT_TRUE(FAILED(source->SourceFrameGetEx(&waiting, -1, &none, static_cast<eFrameGetFlags>(0))));
    EXPECT_EQ(none, nullptr);
  });
  while (s->SourceReaderCount() == 0) Sleep(1);  // the wait is at the sender
  ASSERT_EQ(s->SenderExternalAccessSet(0), S_OK);
  waiter.join();
  EXPECT_EQ(s->SourceReaderCount(), 0);
  EXPECT_EQ(s->ExternalClients().ClientCount(), 0);
  EXPECT_EQ(source->SourceFrameGetEx(&reader, 0, nullptr, static_cast<eFrameGetFlags>(0)),
            HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
}

// Both ends of a sender connection check that the peer runs as the same
// user: a peer of another user gets no answer from a published sender, and
// a socket another user serves under the senders' prefix is not listed.
// Each case is one forked child, as this user or as "nobody" (root only).
TEST_F(Remote, PeersOfAnotherUserAreRefused) {
  if (getuid() != 0) GTEST_SKIP() << "changing the user of a child needs root";
  auto s = CSenderOwner::Make(u"0", u"guarded-cam");
  ASSERT_EQ(s->SenderExternalAccessSet(1), S_OK);
  const std::string address = OwnSenderAddress();
  ASSERT_FALSE(address.empty());
  const std::string prefix = address.substr(0, address.rfind('/') + 1);
  for (const bool other : {false, true}) {
    // The published sender asked for its hello by the child.
    const pid_t asker = fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
      ChildUserDrop(other);
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un addr;
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), Abstract(address, addr)) != 0) _exit(8);
      const uint32_t hello[2] = {1, 0};
      send(fd, hello, sizeof hello, MSG_NOSIGNAL);
      unsigned char reply[4096];
      const ssize_t got = recv(fd, reply, sizeof reply, 0);
      _exit(got > 8 ? 1 : got <= 0 ? 0 : 7);  // 1 answered, 0 closed (or reset)
    }
    int status = -1;
    ASSERT_EQ(waitpid(asker, &status, 0), asker);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), other ? 0 : 1) << "asked by another user: " << other;

    // The child serves a sender of its own under the prefix.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      close(ready[0]);
      close(done[1]);
      ChildUserDrop(other);
      const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un addr;
      const std::string name = prefix + std::to_string(getpid()) + "-1";
      if (bind(listener, reinterpret_cast<sockaddr*>(&addr), Abstract(name, addr)) != 0 || listen(listener, 4) != 0)
        _exit(8);
      if (write(ready[1], "r", 1) != 1) _exit(8);
      // The hello: published name and display name "intruder", then the
      // two format records.
      std::vector<unsigned char> answer(8);
      for (int text = 0; text < 2; ++text) {
        const uint32_t n = 8;
        answer.insert(answer.end(), reinterpret_cast<const unsigned char*>(&n),
                      reinterpret_cast<const unsigned char*>(&n) + 4);
        for (char c : std::string("intruder")) {
          answer.push_back(static_cast<unsigned char>(c));
          answer.push_back(0);
        }
      }
      answer.resize(answer.size() + 64, 0);
      const uint32_t header[2] = {1, static_cast<uint32_t>(answer.size() - 8)};
      std::memcpy(answer.data(), header, 8);
      for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {done[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || p[1].revents) break;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        unsigned char in[64];
        if (recv(fd, in, sizeof in, 0) == 8) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(fd);
      }
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    int intruders = 0;
    for (auto& info : RemoteSendersList(u""))
      if (info.display == u"intruder") ++intruders;
    EXPECT_EQ(intruders, other ? 0 : 1) << "served by another user: " << other;
    close(done[1]);
    close(ready[0]);
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(s->SenderExternalAccessSet(0), S_OK);
}

}  // namespace
