// The Qt dialogs behind the dialog services: what they show and what they answer, accepted or cancelled.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "platform/dialogs.h"
#include "platform/qt/qt_dialogs.h"
#include "platform/qt/window_system.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

// Hands the dialog of type T to `act` as soon as it is the active modal widget.
template <typename T>
void WhenShown(std::function<void(T*)> act) {
  auto* timer = new QTimer(qApp);  // owned by the application; deletes itself once it has acted
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(dialog);
    }
  });
  timer->start(5);
}

class QtDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gui::StartWindowSystem());
    InstallQtDialogs();
  }
  void TearDown() override {
    SetInputDialogService({});
    SetOpenFileDialogService({});
  }
};

TEST_F(QtDialogsTest, InputDialogShowsTitlePromptAndDefaultAndAnswersTheText) {
  QString title, label, shown_default;
  WhenShown<QInputDialog>([&](QInputDialog* dialog) {
    title = dialog->windowTitle();
    label = dialog->labelText();
    shown_default = dialog->textValue();
    dialog->setTextValue(QStringLiteral("  h\u00F4te-1 "));
    dialog->accept();
  });
  EXPECT_EQ(ShowInputDialog("New host", "Please enter new IP or host name", "dflt"), "  h\xC3\xB4te-1 ");
  EXPECT_EQ(title, "New host");
  EXPECT_EQ(label, "Please enter new IP or host name");
  EXPECT_EQ(shown_default, "dflt");

  WhenShown<QInputDialog>([](QInputDialog* dialog) {
    dialog->setTextValue(QStringLiteral("typed, then cancelled"));
    dialog->reject();
  });
  EXPECT_EQ(ShowInputDialog("New host", "Please enter new IP or host name", ""), std::nullopt);
}

TEST_F(QtDialogsTest, OpenFileDialogOffersEveryFileUnderTheFiltersNameAndAnswersFullPaths) {
  testkit::TempDir folder;
  ASSERT_TRUE(testkit::WriteWholeFile(folder.path() + "no-dot", "1"));
  ASSERT_TRUE(testkit::WriteWholeFile(folder.path() + "with.dot", "2"));
  OpenFileRequest request;
  request.title = "Please select files to send";
  request.filter = {"All Files Type(*.*)", "*.*"};
  request.multiple = true;

  QStringList filters;
  QString title;
  bool multiple = false, details_hidden = false;
  WhenShown<QFileDialog>([&](QFileDialog* dialog) {
    title = dialog->windowTitle();
    filters = dialog->nameFilters();
    multiple = dialog->fileMode() == QFileDialog::ExistingFiles;
    details_hidden = dialog->testOption(QFileDialog::HideNameFilterDetails);
    dialog->setDirectory(QString::fromStdString(folder.path()));
    dialog->selectFile(QStringLiteral("\"no-dot\" \"with.dot\""));
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own accept is not public
  });
  const std::vector<std::string> chosen = ShowOpenFileDialog(request);
  EXPECT_EQ(title, "Please select files to send");
  // "*.*" stands for every file, also one without a dot; the user sees the filter's own name.
  EXPECT_EQ(filters, QStringList{"All Files Type(*.*) (*)"});
  EXPECT_TRUE(details_hidden);
  EXPECT_TRUE(multiple);
  std::vector<std::string> sorted = chosen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{folder.path() + "no-dot", folder.path() + "with.dot"}));

  WhenShown<QFileDialog>([](QFileDialog* dialog) { static_cast<QDialog*>(dialog)->reject(); });
  EXPECT_TRUE(ShowOpenFileDialog(request).empty());
}

TEST(DialogServices, AnswerAsCancelledWithoutAWindowSystem) {
  SetInputDialogService({});
  SetOpenFileDialogService({});
  EXPECT_EQ(ShowInputDialog("t", "p", "d"), std::nullopt);
  EXPECT_TRUE(ShowOpenFileDialog({}).empty());
  // A service replaced returns the one it replaces.
  SetInputDialogService([](const std::string&, const std::string&, const std::string&) { return "x"; });
  const InputDialogService previous = SetInputDialogService({});
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous("", "", ""), "x");
}

}  // namespace
}  // namespace borvel
