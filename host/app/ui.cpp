#include "ui.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "logger.h"
#include "status_text.h"

namespace caldre::host {

StatusWindow::StatusWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("Caldre Video Engine - Status"));
  resize(405, 660);
  memo_ = new QPlainTextEdit(this);
  memo_->setReadOnly(true);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(memo_);
  timer_.setInterval(200);
  connect(&timer_, &QTimer::timeout, this, &StatusWindow::UpdateStatus);
}

void StatusWindow::showEvent(QShowEvent* event) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r = screen->geometry();
    resize(width(), std::max(100, r.height() - 100));
    move(r.width() - frameGeometry().width() - 8, r.height() - frameGeometry().height() - 40);
  }
  UpdateStatus();
  timer_.start();
  QWidget::showEvent(event);
}

void StatusWindow::closeEvent(QCloseEvent* event) {
  timer_.stop();
  QWidget::closeEvent(event);
}

void StatusWindow::UpdateStatus() {
  if (!host_ || host_->IsClosing() || !host_->Server()) return;
  memo_->setPlainText(QString::fromStdString(BuildStatusText(host_->Server()->Snapshot(), GetProcessMemory())));
}

GuiQueue::GuiQueue(QObject* parent) : QObject(parent) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0)
    throw EngineError("Cannot create the GUI thread's queue");
  notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &GuiQueue::Drain);
}

GuiQueue::~GuiQueue() {
  delete notifier_;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void GuiQueue::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    work_.push_back(std::move(work));
  }
  char c = 0;
  ssize_t n = ::send(fds_[1], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;  // a full socket already holds a wake-up
}

void GuiQueue::Drain() {
  char buf[256];
  while (::recv(fds_[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  std::deque<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> guard(lock_);
    work.swap(work_);
  }
  for (auto& w : work) w();
}

MainWindow::MainWindow(StatusWindow* status, bool noDialogs)
    : status_(status),
      noDialogs_(noDialogs),
      hasScreen_(QGuiApplication::platformName() != QLatin1String("offscreen") &&
                 QGuiApplication::platformName() != QLatin1String("minimal")),
      gui_(new GuiQueue(this)) {
  setWindowTitle(QString::fromLatin1(kApplicationTitle));
  BuildMenu();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip(QString::fromLatin1(kApplicationTitle));
    tray_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::DoubleClick) TrayMessage(0x0203);
      else if (reason == QSystemTrayIcon::Context) TrayMessage(0x0204);
    });
    tray_->show();
  }
}

void MainWindow::BuildMenu() {
  QAction* show = menu_.addAction(QStringLiteral("Show Status"), this, &MainWindow::ShowStatus);
  menu_.setDefaultAction(show);
  menu_.addSeparator();
  menu_.addAction(QStringLiteral("Show Log"), this, [this] {
    if (host_) QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(host_->LogFileName())));
  });
  menu_.addAction(QStringLiteral("Clear Log"), this, [] {
    Logger().Clear();
    LogMessage("Cleared");
  });
  menu_.addSeparator();
  menu_.addAction(QStringLiteral("Kill Ressources"), this, [] {});
  menu_.addAction(QStringLiteral("Exit"), this, [this] {
    status_->close();
    close();
  });
}

void MainWindow::TrayMessage(int lParam) {
  if (!host_ || host_->IsStarting() || host_->IsClosing()) return;
  if (lParam == 0x0203) {
    ShowStatus();
  } else if (lParam == 0x0204) {
    activateWindow();
    menu_.popup(QCursor::pos());
  }
}

void MainWindow::ShowStatus() {
  status_->show();
  status_->raise();
  status_->activateWindow();
}

void MainWindow::PostClose() {
  gui_->Post([this] { close(); });
}

void MainWindow::ShowBox(const QString& caption, const QString& text, bool error, BoxStyle boxStyle) {
  // Without a display nobody could ever close the box: none is made (its text
  // is in the log), so boxes cannot pile up in a host that runs for months.
  if (!hasScreen_) return;
  bool tool = boxStyle == BoxStyle::kTool;
  auto* box = new QMessageBox(error ? QMessageBox::Critical : QMessageBox::Information, caption, text,
                              QMessageBox::NoButton, nullptr);
  if (tool) {
    box->addButton(QStringLiteral("Close"), QMessageBox::AcceptRole);
    // Tool-window border without border icons (set once the buttons exist,
    // which the box would otherwise answer with a close button).
    box->setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
  } else {
    box->addButton(QMessageBox::Ok);
  }
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
  if (tool) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect r = screen->geometry();
      box->move(r.width() - box->frameGeometry().width() - 8, r.height() - box->frameGeometry().height() - 40);
    }
  }
}

void MainWindow::ShowErrorBox(const std::string& message) {
  gui_->Post([this, message] {
    ShowBox(QStringLiteral("Error: Caldre Video Engine"), QString::fromStdString(message), true, BoxStyle::kTool);
  });
}

void MainWindow::ShowMessage(const std::string& caption, const std::string& text, BoxStyle boxStyle) {
  gui_->Post([this, caption, text, boxStyle] {
    ShowBox(QString::fromStdString(caption), QString::fromStdString(text), false, boxStyle);
  });
}

void MainWindow::GlobalExceptionHandler(const std::string& message) {
  LogMessageNoThrow("Application Exception: " + message);
  if (!noDialogs_) ShowBox(QString::fromLatin1(kApplicationTitle), QString::fromStdString(message), true, BoxStyle::kStandard);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (host_) host_->StopEngine();
  status_->close();
  // Let waiting messages run, then give the last connections a moment.
  QCoreApplication::processEvents();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  event->accept();
  QCoreApplication::quit();
}

}  // namespace caldre::host
