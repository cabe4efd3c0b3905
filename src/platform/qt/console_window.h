#pragma once
// The console on Qt: a top-level window of the program that shows the printed lines in a fixed-width font and
// collects the characters of the keys pressed in it. Closing it (close box) is noted, not obeyed as the end
// of the program: the command that opened it sees the close like a key press.
#include <QString>
#include <QWidget>
#include <deque>
#include <string>

class QPlainTextEdit;

namespace borvel {

class ConsoleWindow : public QWidget {
 public:
  ConsoleWindow();

  void AppendLine(const QString& line);
  QString ShownText() const;  // every line shown, joined by line feeds
  // The character of the first key press waiting (UTF-8), or "".
  std::string TakeKey();
  bool ClosedByUser() const { return closed_by_user_; }
  // Closes the window on the program's behalf (not counted as the user's close).
  void CloseByProgram();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QPlainTextEdit* view_ = nullptr;  // owned by the window
  std::deque<std::string> keys_;
  bool closed_by_user_ = false;
  bool closing_by_program_ = false;
};

inline constexpr const char* kConsoleWindowTitle = "Borvel console";

// Installs the console window as the program's console service (platform/console.h). Called by start-up once
// the QApplication exists; consoles are opened on the GUI thread.
void InstallQtConsole();

}  // namespace borvel
