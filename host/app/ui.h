// The host's windows over Qt: the hidden main window with its pop-up menu,
// the always-on-top status window with its memo and timer, the notification
// area icon where the desktop has one, and the dialogs.
#pragma once

#include <QMenu>
#include <QSocketNotifier>

#include <deque>
#include <functional>
#include <mutex>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "engine_host.h"

namespace caldre::host {

class StatusWindow : public QWidget {
  Q_OBJECT
 public:
  explicit StatusWindow(QWidget* parent = nullptr);
  void SetHost(EngineHost* host) { host_ = host; }
  void UpdateStatus();
  QString Text() const { return memo_->toPlainText(); }
  bool Refreshing() const { return timer_.isActive(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  EngineHost* host_ = nullptr;
  QPlainTextEdit* memo_;
  QTimer timer_;
};

// Work handed to the GUI thread from other threads: a locked queue and a
// wake-up byte on a socket pair that the GUI thread watches. (Our own lock, so
// the hand-over is visible to the thread sanitizer, which cannot see inside Qt.)
class GuiQueue : public QObject {
  Q_OBJECT
 public:
  explicit GuiQueue(QObject* parent);
  ~GuiQueue() override;
  void Post(std::function<void()> work);

 private:
  void Drain();
  int fds_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  std::mutex lock_;
  std::deque<std::function<void()>> work_;
};

class MainWindow : public QWidget, public HostUi {
  Q_OBJECT
 public:
  MainWindow(StatusWindow* status, bool noDialogs);
  void SetHost(EngineHost* host) { host_ = host; }

  // The notification-area protocol: 0x0203 shows the status window, 0x0204
  // pops the menu up at the mouse; ignored while starting or closing.
  void TrayMessage(int lParam);

  // HostUi: the three requests post their work to the GUI thread and return.
  void PostClose() override;
  void ShowErrorBox(const std::string& message) override;
  void ShowMessage(const std::string& caption, const std::string& text, BoxStyle boxStyle) override;
  // False on Qt's offscreen and minimal platforms (no display).
  bool HasScreen() const override { return hasScreen_; }
  void SetHasScreen(bool value) { hasScreen_ = value; }

  QMenu& Menu() { return menu_; }

  // The handler of exceptions that reach the message loop.
  void GlobalExceptionHandler(const std::string& message);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowStatus();
  void BuildMenu();
  void ShowBox(const QString& caption, const QString& text, bool error, BoxStyle boxStyle);

  StatusWindow* status_;
  bool noDialogs_;
  bool hasScreen_;
  EngineHost* host_ = nullptr;
  QMenu menu_;
  QSystemTrayIcon* tray_ = nullptr;
  GuiQueue* gui_;
};

}  // namespace caldre::host
