/*
 * Implements MemoryListRows with one mutex held for the whole body of every method, so calls from
 * different threads run one at a time in the order they take the lock. Rows are addressed by
 * position; a bad row makes a write return false and a read give "", 0 or null. Each write that
 * succeeds adds one to the change counter, so a reader can compare ChangeCount values to tell
 * whether anything was written in between.
 */
#include "platform/list_rows.h"

namespace borvel {

int32_t MemoryListRows::AddRow() {
  std::lock_guard<std::mutex> guard(mutex_);
  rows_.emplace_back();
  // Counted even though the new row's cells are empty, so a ChangeCount reader notices the added
  // row.
  ++changes_;
  return static_cast<int32_t>(rows_.size()) - 1;
}

int32_t MemoryListRows::RowCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int32_t>(rows_.size());
}

std::string MemoryListRows::CellText(int32_t row, int32_t column) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // A row stores cells only up to its highest written column, so any column past that reads as "":
  // after SetCellText(r, 3, "x") the row holds four cells, column 1 gives "" and column 7 gives ""
  // too.
  if (!Valid(row) || column < 0) return {};
  const auto& cells = rows_[static_cast<size_t>(row)].cells;
  return static_cast<size_t>(column) < cells.size() ? cells[static_cast<size_t>(column)] : std::string();
}

bool MemoryListRows::SetCellText(int32_t row, int32_t column, const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Columns run from 0 to 64, so a row never holds more than 65 cells; a refused write does not
  // count as a change.
  if (!Valid(row) || column < 0 || column > 64) return false;
  auto& cells = rows_[static_cast<size_t>(row)].cells;
  if (cells.size() <= static_cast<size_t>(column)) cells.resize(static_cast<size_t>(column) + 1);
  cells[static_cast<size_t>(column)] = text;
  ++changes_;
  return true;
}

int32_t MemoryListRows::RowState(int32_t row) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Valid(row) ? rows_[static_cast<size_t>(row)].state : 0;
}

bool MemoryListRows::SetRowState(int32_t row, int32_t state) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Valid(row)) return false;
  // Only the two known flags are stored: a state of 7 is kept as 3.
  rows_[static_cast<size_t>(row)].state = state & (kRowSelected | kRowChecked);
  ++changes_;
  return true;
}

bool MemoryListRows::SetRowColours(int32_t row, std::optional<Rgb> background, std::optional<Rgb> text) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Valid(row)) return false;
  auto& target = rows_[static_cast<size_t>(row)];
  // An empty value leaves the stored colour, so this method cannot clear a colour once set; the
  // change is counted even when both values are empty.
  if (background) target.background = background;
  if (text) target.text = text;
  ++changes_;
  return true;
}

bool MemoryListRows::RemoveAllRows() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Counted even on a list that was already empty; row indexes handed out before this no longer
  // name any row.
  rows_.clear();
  ++changes_;
  return true;
}

std::optional<MemoryListRows::Row> MemoryListRows::RowAt(int32_t row) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Valid(row)) return std::nullopt;
  return rows_[static_cast<size_t>(row)];
}

uint64_t MemoryListRows::ChangeCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return changes_;
}

}  // namespace borvel
