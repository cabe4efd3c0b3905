// The message box of the window system: a modal QMessageBox with one OK button and no icon. With the
// environment variable BORVEL_TEST_MESSAGE_LOG naming a file, each box is appended to that file as one line
// instead (title, a tab, the text with \, CR, LF and tab escaped) and answered at once, so that tests of the
// whole program can read what it showed.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/qt/window_system_state.h"

namespace borvel::gui::internal {
namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A carriage return that no line feed follows breaks the line, as it does in the system's message boxes.
QString ShownText(const std::string& text) {
  QString shown = QString::fromStdString(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return shown;
}

void ShowQtMessageBox(const std::string& title, const std::string& text) {
  QMessageBox box(QApplication::activeWindow());
  box.setIcon(QMessageBox::NoIcon);
  box.setWindowTitle(QString::fromStdString(title));
  box.setTextFormat(Qt::PlainText);
  box.setText(ShownText(text));
  box.setStandardButtons(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.exec();
}

}  // namespace

MessageBoxService MakeMessageBoxService() {
  const char* log = std::getenv("BORVEL_TEST_MESSAGE_LOG");
  if (log && *log) {
    return [path = std::string(log)](const std::string& title, const std::string& text) {
      struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
      };
      std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "ab"));
      if (!file) return;
      const std::string line = Escaped(title) + "\t" + Escaped(text) + "\n";
      std::fwrite(line.data(), 1, line.size(), file.get());
    };
  }
  return &ShowQtMessageBox;
}

}  // namespace borvel::gui::internal
