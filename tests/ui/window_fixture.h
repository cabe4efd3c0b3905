#pragma once
// A real main window on the offscreen platform, with the dialogs answering from a script and the message
// boxes recorded, for the tests of the host and file lists and of the Send command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/startup.h"
#include "platform/dialogs.h"
#include "platform/list_rows.h"
#include "platform/message_box.h"
#include "platform/qt/window_system.h"
#include "testkit/testkit.h"
#include "ui/main_window.h"

namespace borvel::uitest {

struct Message {
  std::string title, text;
  bool operator==(const Message&) const = default;
};

// Scripted dialogs and a recording message box, installed by Install() (after the window system has
// installed its own) until destruction. A dialog with no answer left in its script answers as if cancelled.
class ScriptedDialogs {
 public:
  ScriptedDialogs() = default;
  void Install() {
    installed_ = true;
    previous_box_ = SetMessageBoxService([this](const std::string& title, const std::string& text) {
      messages.push_back({title, text});
    });
    previous_input_ = SetInputDialogService(
        [this](const std::string& title, const std::string& prompt, const std::string& default_text) {
          input_requests.push_back({title, prompt, default_text});
          std::optional<std::string> answer;
          if (!input_answers.empty()) answer = std::move(input_answers.front()), input_answers.pop_front();
          return answer;
        });
    previous_open_file_ = SetOpenFileDialogService([this](const OpenFileRequest& request) {
      file_requests.push_back(request);
      std::vector<std::string> answer;
      if (!file_answers.empty()) answer = std::move(file_answers.front()), file_answers.pop_front();
      return answer;
    });
  }
  ~ScriptedDialogs() {
    if (!installed_) return;
    SetMessageBoxService(std::move(previous_box_));
    SetInputDialogService(std::move(previous_input_));
    SetOpenFileDialogService(std::move(previous_open_file_));
  }
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

  struct InputRequest {
    std::string title, prompt, default_text;
  };
  std::deque<std::optional<std::string>> input_answers;
  std::deque<std::vector<std::string>> file_answers;
  std::vector<InputRequest> input_requests;
  std::vector<OpenFileRequest> file_requests;
  std::vector<Message> messages;

 private:
  bool installed_ = false;
  MessageBoxService previous_box_;
  InputDialogService previous_input_;
  OpenFileDialogService previous_open_file_;
};

// The text and state of each row of a host or file list (text in column 1).
using Rows = std::vector<std::pair<std::string, int32_t>>;
inline Rows Contents(ListRows* list) {
  Rows rows;
  for (int32_t row = 0; row < list->RowCount(); ++row)
    rows.emplace_back(list->CellText(row, 1), list->RowState(row));
  return rows;
}

// A main window whose receiving Server listens on a free port, run from a temporary working folder (where the
// Server writes its log), with its own download folder.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gui::StartWindowSystem());
    dialogs_.Install();
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    previous_directory_ = previous;
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    state_.download_directory = work_.path() + "Downloads/";
    ASSERT_EQ(::mkdir(state_.download_directory.c_str(), 0700), 0);
    state_.label_font = MakeLabelFont();
    window_ = CreateMainWindow(&state_, 0);
    ASSERT_NE(window_, nullptr);
  }

  void TearDown() override {
    if (window_ != nullptr) {
      const WindowId window = window_->window;
      TearDownMainWindow(window_.get());
      window_.reset();
      gui::CloseWindow(window);
    }
    if (!previous_directory_.empty()) {
      EXPECT_EQ(chdir(previous_directory_.c_str()), 0);
    }
  }

  MainWindow* window() { return window_.get(); }
  ListRows* hosts() { return HostListRows(window_.get()); }
  ListRows* files() { return FileListRows(window_.get()); }
  ListRows* uploads() { return UploadListRows(window_.get()); }
  ListRows* downloads() { return DownloadListRows(window_.get()); }
  bool Enabled(const std::unique_ptr<ControlRecord>& record) {
    return gui::IsControlEnabled(record->control);
  }
  // A file in the temporary folder with the given content; its full path.
  std::string MakeFile(const std::string& name, const std::string& content) {
    const std::string path = work_.path() + name;
    EXPECT_TRUE(testkit::WriteWholeFile(path, content));
    return path;
  }
  const std::string& work_path() const { return work_.path(); }

  ScriptedDialogs dialogs_;

 private:
  testkit::TempDir work_;
  std::string previous_directory_;
  ProgramState state_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace borvel::uitest
