// CaldreVideoEngine: the engine host program. It starts from its command line,
// writes its log, serves the TCP command protocol and shows its status window
// and menu on request.
#include <fenv.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <objbase.h>
#include <windows.h>

#include "engine_host.h"
#include "logger.h"
#include "ui.h"

namespace {

using namespace caldre::host;

MainWindow* g_main = nullptr;

// Exceptions that reach the message loop go to the main window's handler.
class EngineApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      if (g_main) g_main->GlobalExceptionHandler(e.what());
    } catch (...) {
      if (g_main) g_main->GlobalExceptionHandler("Unknown exception");
    }
    return false;
  }
};

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 1;
  ssize_t n = ::write(g_signalPipe[1], &c, 1);
  (void)n;
}

}  // namespace

int main(int argc, char** argv) {
  // A file that reaches the size limit fails its write (the log then loses
  // lines) instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);

  CommandLine cmd = CommandLine::FromMain(argc, argv);

  // The main thread is in COM for the life of the process, as the program's
  // objects expect of their process: the calls the connection threads make
  // outside their creation step, and the objects' own threads, create the
  // classes they use inside (a playlist its files, a renderer or live input
  // its device lines) in that apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  // The registered window message and the named mutex under the application
  // title; the mutex is held for the life of the process. Neither result is
  // examined.
  (void)RegisterWindowMessageW(u"Caldre Video Engine");
  (void)CreateMutexW(nullptr, TRUE, u"Caldre Video Engine");

  // Without a display the windows live on Qt's offscreen platform.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  // Floating-point faults give special values, never traps: all six
  // exceptions masked (the denormal one has no <fenv.h> name).
  fedisableexcept(FE_ALL_EXCEPT);
  _mm_setcsr(_mm_getcsr() | kFpExceptionMaskBits);

  EngineApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
  QApplication::setQuitOnLastWindowClosed(false);

  StatusWindow status;
  MainWindow mainWindow(&status, cmd.NoDialogs());
  g_main = &mainWindow;
  EngineHost host(cmd, mainWindow);
  status.SetHost(&host);
  mainWindow.SetHost(&host);

  // SIGINT and SIGTERM close the main window like "Exit" does.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0) {
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &mainWindow);
    QObject::connect(notifier, &QSocketNotifier::activated, &mainWindow, [&mainWindow] {
      char c;
      ssize_t n = ::read(g_signalPipe[0], &c, 1);
      (void)n;
      mainWindow.close();
    });
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
  }

  std::string error;
  if (!host.StartEngine(&error)) {
    // A host that cannot serve says so and ends, instead of staying in
    // start-up without a word.
    std::fprintf(stderr, "%s: start-up failed: %s\n", kApplicationTitle, error.c_str());
    // The box waits to be closed, so it is shown only where someone can see
    // it; without a display the program would otherwise never end.
    if (!cmd.NoDialogs() && mainWindow.HasScreen())
      QMessageBox::critical(nullptr, QStringLiteral("Error: Caldre Video Engine"), QString::fromStdString(error));
    g_main = nullptr;
    return 1;
  }

  int rc = app.exec();
  host.StopEngine();
  g_main = nullptr;
  if (SUCCEEDED(com)) CoUninitialize();
  return rc;
}
