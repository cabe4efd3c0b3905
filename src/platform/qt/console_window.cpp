#include "platform/qt/console_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QThread>
#include <QVBoxLayout>
#include <memory>

#include "platform/console.h"

namespace borvel {

ConsoleWindow::ConsoleWindow() {
  setWindowTitle(kConsoleWindowTitle);
  setAttribute(Qt::WA_QuitOnClose, false);  // closing it never ends the program
  view_ = new QPlainTextEdit(this);         // owned by the window
  view_->setReadOnly(true);
  view_->setFocusPolicy(Qt::NoFocus);  // the keys go to the window, not to the text's navigation
  view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  auto* layout = new QVBoxLayout(this);  // owned by the window
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  setFocusPolicy(Qt::StrongFocus);
  resize(640, 360);
}

void ConsoleWindow::AppendLine(const QString& line) {
  view_->appendPlainText(line);
}

QString ConsoleWindow::ShownText() const {
  return view_->toPlainText();
}

std::string ConsoleWindow::TakeKey() {
  if (keys_.empty()) return {};
  std::string key = std::move(keys_.front());
  keys_.pop_front();
  return key;
}

void ConsoleWindow::CloseByProgram() {
  closing_by_program_ = true;
  close();
}

void ConsoleWindow::keyPressEvent(QKeyEvent* event) {
  // Keys that give no character (Shift, Ctrl, arrows, function keys) have an empty text.
  const QString text = event->text();
  if (text.isEmpty()) {
    event->ignore();
    return;
  }
  keys_.push_back(text.left(1).toStdString());
  event->accept();
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
  if (!closing_by_program_) closed_by_user_ = true;
  event->accept();
}

namespace {

class QtConsole final : public Console {
 public:
  QtConsole() : window_(std::make_unique<ConsoleWindow>()) {
    window_->show();
    window_->raise();
    window_->activateWindow();
    window_->setFocus();
  }
  ~QtConsole() override { Close(); }

  void PrintLine(const std::string& text) override {
    if (window_) window_->AppendLine(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
  std::string ReadKey() override { return window_ ? window_->TakeKey() : std::string(); }
  bool ClosedByUser() const override { return window_ && window_->ClosedByUser(); }
  void Close() override {
    if (!window_) return;
    window_->CloseByProgram();
    window_.reset();
  }

 private:
  std::unique_ptr<ConsoleWindow> window_;
};

}  // namespace

void InstallQtConsole() {
  SetConsoleService([]() -> std::unique_ptr<Console> {
    // Windows exist only on the GUI thread of a running QApplication.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) return nullptr;
    return std::make_unique<QtConsole>();
  });
}

}  // namespace borvel
