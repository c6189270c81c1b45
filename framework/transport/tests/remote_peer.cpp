// The second program of the cross-process test: publishes one sender under
// the name given on its command line, says "ready" and sends numbered
// pictures (from the first number given) every 20 ms until its standard
// input closes.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sendertest.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!KXFactoryGet()) return 3;
  std::u16string name;
  for (const char* c = argv[1]; *c; ++c) name += static_cast<char16_t>(*c);
  const int first = std::atoi(argv[2]);
  int code = 0;
  {
    auto sender = ttest::CSenderOwner::Make(u"0", name.c_str());
    if (FAILED(sender->SenderExternalAccessSet(1))) return 4;
    std::atomic<bool> done{false};
    std::thread watch([&] {
      char c;
      while (read(0, &c, 1) > 0) {
      }
      done = true;
    });
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = first; !done; ++i) {
      sender->Send(i, 0, 1, 0, false);
      usleep(20000);
    }
    watch.join();
    code = SUCCEEDED(sender->SenderExternalAccessSet(0)) ? 0 : 5;
  }
  CoUninitialize();
  return code;
}
