/*
 * Puts Qt modal dialogs behind the program's dialog services. InstallQtDialogs registers AskText,
 * which asks for one line of text, and AskFiles, which picks files to open. Each dialog is
 * parented to the active window. Both report a cancel through an empty result rather than an
 * error.
 */
#include "platform/qt/qt_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>
#include "platform/dialogs.h"

namespace borvel {
namespace {

QWidget* DialogParent() {
  // Null when no window of the application is active; the dialog then opens as its own top-level
  // window.
  return QApplication::activeWindow();
}

std::optional<std::string> AskText(const std::string& title, const std::string& prompt,
                                   const std::string& default_text) {
  bool accepted = false;
  const QString answer =
      QInputDialog::getText(DialogParent(), QString::fromStdString(title), QString::fromStdString(prompt),
                            QLineEdit::Normal, QString::fromStdString(default_text), &accepted);
  // Cancelling or closing the dialog gives nullopt, so an accepted empty answer can be told apart
  // from no answer.
  if (!accepted) return std::nullopt;
  return answer.toStdString();
}

// The filter line QFileDialog understands. "*.*" stands for every file, also those without a dot, which is
// "*" here; the pattern part is hidden so that the user sees the filter's own name.
QString FilterLine(const FileFilter& filter) {
  const QString pattern =
      filter.pattern == "*.*" ? QStringLiteral("*") : QString::fromStdString(filter.pattern);
  return QString::fromStdString(filter.name) + QStringLiteral(" (") + pattern + QStringLiteral(")");
}

std::vector<std::string> AskFiles(const OpenFileRequest& request) {
  QFileDialog dialog(DialogParent(), QString::fromStdString(request.title));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setNameFilter(FilterLine(request.filter));
  if (!request.default_name.empty()) dialog.selectFile(QString::fromStdString(request.default_name));
  std::vector<std::string> paths;
  // A cancelled dialog yields an empty vector. An accepted one yields one path, or several when
  // request.multiple is set.
  if (dialog.exec() != QDialog::Accepted) return paths;
  for (const QString& path : dialog.selectedFiles()) paths.push_back(path.toStdString());
  return paths;
}

}  // namespace

void InstallQtDialogs() {
  SetInputDialogService(AskText);
  SetOpenFileDialogService(AskFiles);
}

}  // namespace borvel
