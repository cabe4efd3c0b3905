// The list operations shared by the host list, the file list and the Send command, on rows kept in memory:
// comparisons on UTF-16 code units with only A to Z folded, one window poll per visited row, and the rebuilds
// that keep or drop each row's state.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/event_pump.h"
#include "platform/list_rows.h"
#include "ui/host_file_lists.h"

namespace borvel {
namespace {

// Counts the window polls made while it lives.
class PumpCounter {
 public:
  PumpCounter() : previous_(SetWindowEventPump([this] { ++count_; })) {}
  ~PumpCounter() { SetWindowEventPump(std::move(previous_)); }
  int count() const { return count_; }
  void reset() { count_ = 0; }

 private:
  int count_ = 0;
  std::function<void()> previous_;
};

// A list with the text in column 1 (column 0 is the check box's) and the given states.
void Fill(MemoryListRows& list, const std::vector<std::pair<std::string, int32_t>>& rows) {
  for (const auto& [text, state] : rows) {
    const int32_t row = list.AddRow();
    list.SetCellText(row, 0, "");
    list.SetCellText(row, 1, text);
    list.SetRowState(row, state);
  }
}

std::vector<std::pair<std::string, int32_t>> Contents(const MemoryListRows& list) {
  std::vector<std::pair<std::string, int32_t>> rows;
  for (int32_t row = 0; row < list.RowCount(); ++row)
    rows.emplace_back(list.CellText(row, 1), list.RowState(row));
  return rows;
}

using Rows = std::vector<std::pair<std::string, int32_t>>;

TEST(ListTextRules, EqualityFoldsOnlyAsciiLettersAndNeedsTheSameLength) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Server-1", "server-1", true},
      {"SERVER-1", "server-1", true},
      {"server-1", "server-10", false},                   // no prefix match
      {"server-1 ", "server-1", false},                   // no trimming
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // "Été" / "été": only A to Z are folded
      {"[", "{", false},                                  // 0x5B and 0x7B differ by 0x20 but are not letters
      {"@", "`", false},
      {"", "", true},
      {"/home/A.TXT", "/home/a.txt", true},
      {"a\xFF", "a\xFE", false},  // bytes that are not UTF-8 stay distinct
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextsEqualIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(TextsEqualIgnoringCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(ListTextRules, OrderComparesLowerCasedLettersAndOtherCharactersByUtf16CodeUnit) {
  struct Case {
    const char* less;
    const char* greater;
  };
  const Case cases[] = {
      {"a", "B"},
      {"B", "c"},
      {"_", "B"},  // '_' (0x5F) sorts before 'b' (0x62): letters compare as lower case
      {"Z", "{"},  // 'z' (0x7A) before '{' (0x7B)
      {"host", "host-1"},
      {"z", "\xC3\xA9"},  // U+00E9 after every ASCII character
      // U+1F600 is the pair D83D DE00 in UTF-16, which sorts before U+FF5E although its code point is larger.
      {"\xF0\x9F\x98\x80", "\xEF\xBD\x9E"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(TextLessIgnoringCase(c.less, c.greater)) << c.less << " < " << c.greater;
    EXPECT_FALSE(TextLessIgnoringCase(c.greater, c.less)) << c.greater << " < " << c.less;
  }
  EXPECT_FALSE(TextLessIgnoringCase("Abc", "aBC"));
  EXPECT_FALSE(TextLessIgnoringCase("aBC", "Abc"));
}

TEST(ListOperations, FindRowTakesTheFirstMatchAndPollsOncePerVisitedRow) {
  MemoryListRows list;
  Fill(list, {{"alpha", 0}, {"Server-1", 2}, {"server-10", 0}, {"gamma", 1}});
  PumpCounter pumps;
  EXPECT_EQ(FindRow(&list, "SERVER-1", 1), 1);
  EXPECT_EQ(pumps.count(), 2);
  pumps.reset();
  EXPECT_EQ(FindRow(&list, "server", 1), -1);
  EXPECT_EQ(pumps.count(), 4);
  EXPECT_EQ(FindRow(&list, " alpha", 1), -1);
  EXPECT_EQ(FindRow(&list, "", 0), 0);  // column 0 holds "" in every row
  EXPECT_EQ(FindRow(&list, "alpha", 0), -1);
  EXPECT_EQ(FindRow(nullptr, "alpha", 1), -1);
  MemoryListRows empty;
  EXPECT_EQ(FindRow(&empty, "", 1), -1);
}

TEST(ListOperations, FindRowByTwoColumnsNeedsBothColumnsToMatch) {
  MemoryListRows uploads;
  const std::pair<const char*, const char*> rows[] = {
      {"/data/Report.pdf", "host-a"}, {"/data/report.pdf", "Host-B"}, {"/data/other", "host-a"}};
  for (const auto& [path, host] : rows) {
    const int32_t row = uploads.AddRow();
    uploads.SetCellText(row, 0, path);
    uploads.SetCellText(row, 1, host);
  }
  PumpCounter pumps;
  EXPECT_EQ(FindRowByTwoColumns(&uploads, "/DATA/report.PDF", "HOST-B", 0, 1), 1);
  EXPECT_EQ(pumps.count(), 2);
  EXPECT_EQ(FindRowByTwoColumns(&uploads, "/data/report.pdf", "host-a", 0, 1), 0);
  EXPECT_EQ(FindRowByTwoColumns(&uploads, "/data/other", "host-b", 0, 1), -1);  // same path, other host
  EXPECT_EQ(FindRowByTwoColumns(&uploads, "/data/report.pdf", "host-c", 0, 1), -1);
  EXPECT_EQ(FindRowByTwoColumns(&uploads, "/data/report", "host-a", 0, 1), -1);  // no prefix match
  EXPECT_EQ(FindRowByTwoColumns(&uploads, "host-a", "/data/other", 0, 1), -1);   // columns are not swapped
  EXPECT_EQ(FindRowByTwoColumns(nullptr, "a", "b", 0, 1), -1);
}

TEST(ListOperations, AnyRowCheckedCountsTheCheckedFlagAlsoOnTheSelectedRow) {
  struct Case {
    Rows rows;
    int32_t expected;
    int pumps;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{{"a", 0}, {"b", 1}}, 0, 2},
      {{{"a", 0}, {"b", 2}, {"c", 2}}, 1, 2},  // stops at the first checked row
      {{{"a", 3}}, 1, 1},                      // checked and selected
      {{{"a", 1}, {"b", 0}, {"c", 3}}, 1, 3},
  };
  for (const Case& c : cases) {
    MemoryListRows list;
    Fill(list, c.rows);
    PumpCounter pumps;
    EXPECT_EQ(AnyRowChecked(&list), c.expected);
    EXPECT_EQ(pumps.count(), c.pumps);
  }
  EXPECT_EQ(AnyRowChecked(nullptr), 0);
}

TEST(ListOperations, RemoveCheckedRowsKeepsTheOthersInOrderNeitherCheckedNorSelected) {
  MemoryListRows list;
  Fill(list, {{"a", 2}, {"b", 0}, {"c", 3}, {"d", 1}, {"e", 2}, {"f", 0}});
  PumpCounter pumps;
  EXPECT_EQ(RemoveCheckedRows(&list, 1), 0);
  EXPECT_EQ(Contents(list), (Rows{{"b", 0}, {"d", 0}, {"f", 0}}));
  EXPECT_EQ(list.CellText(0, 0), "");
  EXPECT_EQ(pumps.count(), 6 + 3);  // every row visited, every kept row added back

  MemoryListRows all_checked;
  Fill(all_checked, {{"a", 2}, {"b", 3}});
  RemoveCheckedRows(&all_checked, 1);
  EXPECT_EQ(all_checked.RowCount(), 0);
  EXPECT_EQ(RemoveCheckedRows(nullptr, 1), 0);
}

TEST(ListOperations, SortRowsKeepingStateIsStableAndKeepsBothFlags) {
  MemoryListRows list;
  Fill(list, {{"b", 2}, {"C", 0}, {"a", 3}, {"_x", 1}, {"B2", 2}});
  PumpCounter pumps;
  EXPECT_EQ(SortRowsKeepingState(&list, 1), 0);
  EXPECT_EQ(Contents(list), (Rows{{"_x", 1}, {"a", 3}, {"b", 2}, {"B2", 2}, {"C", 0}}));
  EXPECT_EQ(pumps.count(), 5 + 5);

  // Texts equal but for case (which the commands never produce) keep their order and their own states.
  MemoryListRows ties;
  Fill(ties, {{"x", 2}, {"X", 1}, {"a", 0}});
  SortRowsKeepingState(&ties, 1);
  EXPECT_EQ(Contents(ties), (Rows{{"a", 0}, {"x", 2}, {"X", 1}}));
  EXPECT_EQ(SortRowsKeepingState(nullptr, 1), 0);
}

}  // namespace
}  // namespace borvel
