// The main window's menu protocol, the status window and the log's "Clear Log"
// on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>

#include <filesystem>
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

// fontconfig keeps a small cache for the life of the process; it is the
// library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
