// The main window's menu protocol, the status window and the log's "Clear Log"
// on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QScreen>

#include <filesystem>
#include <functional>
#include <thread>
#include <regex>

#include "host_test_util.h"
#include "logger.h"
#include "testsupport.h"
#include "ui.h"

namespace caldre::host {
namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "host_ui_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Made once and never destroyed: Qt's own globals go first at exit.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

QAction* MenuItem(MainWindow& w, const QString& caption) {
  for (QAction* a : w.Menu().actions())
    if (a->text() == caption) return a;
  return nullptr;
}

TEST(HostWindows, MenuStatusAndClearLog) {
  App();
  int port = caldre::test::FreeLoopbackPort();
  StatusWindow status;
  MainWindow main(&status, /*noDialogs=*/true);
  EngineHost host(CommandLine({"-port=" + std::to_string(port), "-silent"}), main);
  status.SetHost(&host);
  main.SetHost(&host);

  // The menu as designed.
  QStringList captions;
  for (QAction* a : main.Menu().actions()) captions << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(captions, (QStringList{"Show Status", "-", "Show Log", "Clear Log", "-", "Kill Ressources", "Exit"}));
  EXPECT_EQ(main.Menu().defaultAction(), MenuItem(main, "Show Status"));

  // While starting, the tray messages do nothing.
  main.TrayMessage(0x0203);
  main.TrayMessage(0x0204);
  EXPECT_FALSE(status.isVisible());
  EXPECT_FALSE(main.Menu().isVisible());

  std::string error;
  ASSERT_TRUE(host.StartEngine(&error)) << error;
  test::LineClient c;
  ASSERT_TRUE(c.Connect(port));
  c.ReadReply();
  EXPECT_EQ(c.Ask("engine EngineVersionGet Host=desk"), "600 2.4.0.12239 (64bit)");

  main.TrayMessage(0x0203);
  EXPECT_TRUE(status.isVisible());
  EXPECT_TRUE(status.Refreshing());
  // Placed as designed: the screen's height less 100, 8 pixels from the right
  // and 40 from the bottom edge.
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  QRect frame = status.frameGeometry();
  EXPECT_EQ(status.height(), screen.height() - 100);
  EXPECT_EQ(screen.width() - (frame.x() + frame.width()), 8);
  EXPECT_EQ(screen.height() - (frame.y() + frame.height()), 40);
  EXPECT_EQ(status.windowTitle(), "Caldre Video Engine - Status");
  QString text = status.Text();
  EXPECT_TRUE(text.startsWith("## System\n- Lib Version: 2.4.0.12239\n- Memory used: ")) << text.toStdString();
  EXPECT_TRUE(text.contains("- Port: " + QString::number(port) + "\n- Clients served: 1\n- Clients connected: 1\n"));
  EXPECT_TRUE(text.contains("- Last Request: EngineVersionGet\n"));
  main.TrayMessage(0x0204);
  EXPECT_TRUE(main.Menu().isVisible());
  main.Menu().hide();
  status.close();
  EXPECT_FALSE(status.Refreshing());

  // "Clear Log" leaves a log whose only line is "Cleared".
  MenuItem(main, "Clear Log")->trigger();
  EXPECT_TRUE(std::regex_match(test::ReadFile(host.LogFileName()),
                               std::regex(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d: Cleared\r\n)")));
  main.GlobalExceptionHandler("boom");  // no box: the window was made with noDialogs
  EXPECT_NE(test::ReadFile(host.LogFileName()).find(": Application Exception: boom\r\n"), std::string::npos);
  MenuItem(main, "Kill Ressources")->trigger();
  EXPECT_EQ(c.Ask("test"), "600");

  // "Exit" shuts the engine down: the connection ends, nothing is logged after.
  MenuItem(main, "Exit")->trigger();
  EXPECT_TRUE(host.IsClosing());
  EXPECT_TRUE(c.WaitClosed());
  main.TrayMessage(0x0203);
  EXPECT_FALSE(status.isVisible());
  EXPECT_EQ(Logger().Filename(), "");
}

// The visible message boxes whose text is `text`.
std::vector<QMessageBox*> Boxes(const QString& text) {
  std::vector<QMessageBox*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text() == text) out.push_back(box);
  return out;
}

// Runs the GUI thread's events until a box with `text` shows (boxes asked for
// from other threads are posted), within the deadline.
QMessageBox* AwaitBox(const QString& text) {
  auto until = test::Clock::now() + test::kDeadline;
  while (test::Clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (auto boxes = Boxes(text); !boxes.empty()) return boxes.front();
  }
  return nullptr;
}

TEST(HostWindows, BoxesCaptionsButtonsAndPlaces) {
  App();
  StatusWindow status;
  MainWindow main(&status, /*noDialogs=*/false);
  main.SetHasScreen(true);
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  struct Case {
    const char* label;
    std::function<void(const std::string&)> ask;
    QString caption;
    QString button;
    bool corner;
    bool fromConnectionThread = true;
  } cases[] = {
      {"error box", [&](const std::string& m) { main.ShowErrorBox(m); }, "Error: Caldre Video Engine", "Close", true},
      {"libs box", [&](const std::string& m) { main.ShowMessage("Caldre Video Engine - Libs", m, BoxStyle::kTool); },
       "Caldre Video Engine - Libs", "Close", true},
      {"timing result",
       [&](const std::string& m) { main.ShowMessage("Caldre Video Engine", m, BoxStyle::kStandard); },
       "Caldre Video Engine", "OK", false},
      // The message loop's handler runs on the GUI thread.
      {"application exception", [&](const std::string& m) { main.GlobalExceptionHandler(m); }, "Caldre Video Engine",
       "OK", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    QString text = QString("message of the ") + k.label;
    if (k.fromConnectionThread) {
      // Asked for from a connection thread: the call returns at once.
      std::thread asker([&] { k.ask(text.toStdString()); });
      asker.join();
    } else {
      k.ask(text.toStdString());
    }
    QMessageBox* box = AwaitBox(text);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), k.caption);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text().remove('&'), k.button);
    if (k.corner) {
      // The host's own box: a tool window without border icons.
      Qt::WindowFlags flags = box->windowFlags();
      EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
      EXPECT_FALSE(flags & (Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint)) << std::hex << flags.toInt();
      QRect f = box->frameGeometry();
      EXPECT_EQ(screen.width() - (f.x() + f.width()), 8);
      EXPECT_EQ(screen.height() - (f.y() + f.height()), 40);
    }
    EXPECT_FALSE(box->isModal());
    box->buttons()[0]->click();
    EXPECT_TRUE(Boxes(text).empty());
  }

  // No box where it is silenced, nor where no one can see it.
  MainWindow quiet(&status, /*noDialogs=*/true);
  quiet.SetHasScreen(true);
  quiet.GlobalExceptionHandler("silenced");
  main.SetHasScreen(false);
  main.GlobalExceptionHandler("unseen");
  EXPECT_TRUE(Boxes("silenced").empty());
  EXPECT_TRUE(Boxes("unseen").empty());
  // Qt's offscreen platform, as used here, counts as no screen.
  EXPECT_FALSE(MainWindow(&status, false).HasScreen());
}

TEST(HostWindows, StartUpFailureIsReported) {
  App();
  int port = caldre::test::FreeLoopbackPort();
  StatusWindow s1, s2;
  MainWindow m1(&s1, true), m2(&s2, true);
  EngineHost first(CommandLine({"-port=" + std::to_string(port), "-silent"}), m1);
  std::string error;
  ASSERT_TRUE(first.StartEngine(&error));
  EngineHost second(CommandLine({"-port=" + std::to_string(port), "-silent"}), m2);
  EXPECT_FALSE(second.StartEngine(&error));
  EXPECT_NE(error.find("Could not bind socket on 127.0.0.1 port " + std::to_string(port)), std::string::npos) << error;
  EXPECT_TRUE(second.IsStarting());
}

}  // namespace
}  // namespace caldre::host
