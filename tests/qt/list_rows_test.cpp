// The rows of a list on Qt: writes from any thread never wait for the GUI thread, reads answer from the store
// at once, and the view ends up showing exactly the store, in the order of the writes.
#include "platform/qt/qt_list_rows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTreeWidget>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/qt/qt_widgets.h"
#include "platform/qt/window_system.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

using testkit::WaitFor;

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kGreen{0, 255, 0};

class ListRowsTest : public testing::Test {
 protected:
  void SetUp() override {
    window_ = gui::OpenWindow(0, 0, 725, 500, "Rows");
    list_ = gui::CreateList(10, 10, 700, 300, "", 0, 1);
    ASSERT_NE(list_, 0u);
    ASSERT_TRUE(gui::InsertListColumn(list_, 0, "", 25));
    ASSERT_TRUE(gui::InsertListColumn(list_, 1, "Text", 200));
    rows_ = gui::QtRowsOf(list_);
    view_ = qobject_cast<QTreeWidget*>(gui::WidgetOfControl(list_));
    ASSERT_NE(view_, nullptr);
  }
  void TearDown() override { gui::CloseWindow(window_); }

  void ProcessEvents() { QCoreApplication::processEvents(); }

  // The view shows every row of the store: texts, check state, selection and colours.
  void ExpectViewEqualsStore() {
    ProcessEvents();
    ASSERT_EQ(view_->topLevelItemCount(), rows_->RowCount());
    for (int32_t row = 0; row < rows_->RowCount(); ++row) {
      const QTreeWidgetItem* item = view_->topLevelItem(row);
      for (int32_t column = 0; column < rows_->ColumnCount(); ++column) {
        EXPECT_EQ(item->text(column).toStdString(), rows_->CellText(row, column)) << row << "," << column;
      }
      const int32_t state = rows_->RowState(row);
      EXPECT_EQ(item->checkState(0) == Qt::Checked, (state & kRowChecked) != 0) << row;
      EXPECT_EQ(item->isSelected(), (state & kRowSelected) != 0) << row;
      const std::optional<Rgb> background = rows_->RowBackground(row);
      if (background) {
        EXPECT_EQ(item->background(1).color(), QColor(background->red, background->green, background->blue));
      } else {
        EXPECT_EQ(item->background(1).style(), Qt::NoBrush);
      }
    }
  }

  WindowId window_ = 0;
  ControlId list_ = 0;
  std::shared_ptr<QtListRows> rows_;
  QTreeWidget* view_ = nullptr;
};

TEST_F(ListRowsTest, WritesFromAnotherThreadNeverWaitAndReadsSeeThemAtOnce) {
  // The GUI thread processes no event while the worker writes: the writes must not wait for it.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 500; ++i) {
      const int32_t row = rows_->AddRow();
      rows_->SetCellText(row, 1, "file-" + std::to_string(i));
      rows_->SetRowColours(row, i % 2 ? kGreen : kRed, i % 2 ? std::nullopt : std::optional<Rgb>(kWhite));
    }
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(rows_->RowCount(), 500);
  EXPECT_EQ(rows_->CellText(499, 1), "file-499");
  EXPECT_EQ(view_->topLevelItemCount(), 0);  // not shown yet: nothing has been processed
  ExpectViewEqualsStore();
  EXPECT_EQ(view_->topLevelItem(0)->foreground(1).color(), QColor(255, 255, 255));
}

TEST_F(ListRowsTest, ConcurrentWritersAndRemovalsEndWithTheViewEqualToTheStore) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int32_t row = rows_->AddRow();
        rows_->SetCellText(row, 1, std::to_string(t) + ":" + std::to_string(i));
        rows_->SetRowState(row, (i % 3 == 0) ? kRowChecked : 0);
        if (t == 0 && i % 100 == 99) rows_->RemoveAllRows();
        if (i % 7 == 0) rows_->SetRowColours(row, kGreen, std::nullopt);
      }
    });
  }
  // The GUI thread shows changes meanwhile, as the dispatch loop does.
  std::thread stopper([&] {
    for (auto& writer : writers) writer.join();
    stop = true;
  });
  while (!stop) ProcessEvents();
  stopper.join();
  ExpectViewEqualsStore();
}

TEST_F(ListRowsTest, ARowRemovedBeforeItWasShownLeavesNoTrace) {
  std::thread([&] {
    const int32_t first = rows_->AddRow();
    rows_->SetCellText(first, 1, "gone");
    rows_->RemoveAllRows();
    const int32_t second = rows_->AddRow();
    rows_->SetCellText(second, 1, "kept");
    rows_->SetCellText(first, 1, "late write to a row that is gone");  // row 0 is now "kept"
  }).join();
  ProcessEvents();
  ASSERT_EQ(view_->topLevelItemCount(), 1);
  EXPECT_EQ(view_->topLevelItem(0)->text(1).toStdString(), rows_->CellText(0, 1));
  ExpectViewEqualsStore();
}

TEST_F(ListRowsTest, UserChecksAndSelectionGoIntoTheStoreAndOneRowIsSelected) {
  for (int i = 0; i < 3; ++i) rows_->SetCellText(rows_->AddRow(), 1, "row" + std::to_string(i));
  // Written on the GUI thread: shown at once.
  ASSERT_EQ(view_->topLevelItemCount(), 3);

  view_->topLevelItem(1)->setCheckState(0, Qt::Checked);  // as a click on the check box does
  EXPECT_EQ(rows_->RowState(1), kRowChecked);
  view_->setCurrentItem(view_->topLevelItem(2));  // as a click on the row does
  EXPECT_EQ(rows_->RowState(2), kRowSelected);
  view_->setCurrentItem(view_->topLevelItem(1));
  EXPECT_EQ(rows_->RowState(1), kRowChecked | kRowSelected);
  EXPECT_EQ(rows_->RowState(2), 0);
  view_->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(rows_->RowState(1), kRowSelected);

  // Set by the program: one row selected at a time, unknown flags ignored.
  ASSERT_TRUE(rows_->SetRowState(0, kRowSelected | kRowChecked | 8));
  EXPECT_EQ(rows_->RowState(0), kRowSelected | kRowChecked);
  EXPECT_EQ(rows_->RowState(1), 0);
  ExpectViewEqualsStore();
  EXPECT_EQ(view_->selectedItems().size(), 1);
}

TEST_F(ListRowsTest, OutOfRangeWritesAreRefusedAndReadsAreEmpty) {
  const int32_t row = rows_->AddRow();
  EXPECT_EQ(row, 0);
  EXPECT_FALSE(rows_->SetCellText(1, 0, "x"));
  EXPECT_FALSE(rows_->SetCellText(-1, 0, "x"));
  EXPECT_FALSE(rows_->SetCellText(0, 3, "x"));  // columns: "", "Text" and the constructor column
  EXPECT_TRUE(rows_->SetCellText(0, 2, "x"));
  EXPECT_FALSE(rows_->SetRowState(5, kRowChecked));
  EXPECT_FALSE(rows_->SetRowColours(5, kRed, std::nullopt));
  EXPECT_EQ(rows_->CellText(0, 7), "");
  EXPECT_EQ(rows_->CellText(3, 0), "");
  EXPECT_EQ(rows_->RowState(3), 0);
  // An empty colour keeps the colour set before.
  rows_->SetRowColours(0, kRed, kWhite);
  rows_->SetRowColours(0, std::nullopt, std::nullopt);
  EXPECT_EQ(rows_->RowBackground(0), kRed);
  EXPECT_EQ(rows_->RowTextColour(0), kWhite);
}

TEST_F(ListRowsTest, AColumnInsertedLaterShiftsTheCells) {
  const int32_t row = rows_->AddRow();
  rows_->SetCellText(row, 1, "text");
  ASSERT_TRUE(rows_->InsertColumn(1));
  EXPECT_EQ(rows_->ColumnCount(), 4);
  EXPECT_EQ(rows_->CellText(row, 1), "");
  EXPECT_EQ(rows_->CellText(row, 2), "text");
  EXPECT_EQ(view_->topLevelItem(0)->text(2), "text");
  EXPECT_FALSE(rows_->InsertColumn(9));
  std::thread([&] { EXPECT_FALSE(rows_->InsertColumn(0)); }).join();  // GUI thread only
}

TEST_F(ListRowsTest, RowsOutliveTheirControl) {
  rows_->SetCellText(rows_->AddRow(), 1, "before");
  ASSERT_TRUE(gui::DestroyPlatformControl(list_));
  std::thread([&] {
    rows_->SetCellText(rows_->AddRow(), 1, "after");
    rows_->SetRowColours(0, kGreen, std::nullopt);
  }).join();
  ProcessEvents();
  EXPECT_EQ(rows_->RowCount(), 2);
  EXPECT_EQ(rows_->CellText(1, 1), "after");
}

TEST(QtListRowsWithoutView, WorksAsAStore) {
  QtListRows rows(3, false);
  std::thread([&] {
    rows.SetCellText(rows.AddRow(), 2, "c");
    rows.SetRowState(0, kRowChecked);
  }).join();
  EXPECT_EQ(rows.CellText(0, 2), "c");
  EXPECT_EQ(rows.RowState(0), kRowChecked);
  EXPECT_TRUE(rows.RemoveAllRows());
  EXPECT_EQ(rows.RowCount(), 0);
}

}  // namespace
}  // namespace borvel
