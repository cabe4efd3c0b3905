#pragma once
// The rows of a report-view list on Qt. A row store under its own mutex answers every read at once and takes
// every write from any thread without waiting for the GUI thread; the view (a QTreeWidget) follows the store
// on the GUI thread, in the order the writes were made: a write made on the GUI thread is shown at once, one
// made elsewhere is queued and shown when the GUI thread next processes its events. The user's check-box
// clicks and selections go back into the store.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/list_rows.h"

class QTreeWidget;

namespace borvel {

class QtListRows : public ListRows {
 public:
  QtListRows(int32_t columns, bool check_boxes);
  ~QtListRows() override;
  QtListRows(const QtListRows&) = delete;
  QtListRows& operator=(const QtListRows&) = delete;

  int32_t AddRow() override;
  int32_t RowCount() const override;
  std::string CellText(int32_t row, int32_t column) const override;
  bool SetCellText(int32_t row, int32_t column, const std::string& text) override;
  int32_t RowState(int32_t row) const override;
  bool SetRowState(int32_t row, int32_t state) override;
  bool SetRowColours(int32_t row, std::optional<Rgb> background, std::optional<Rgb> text) override;
  bool RemoveAllRows() override;

  // GUI thread only. Shows the rows in `view` from now on (its columns are the store's), filling it at once.
  void BindView(QTreeWidget* view);
  // GUI thread only. Inserts an empty column at `position` (0 to the column count) into every row.
  bool InsertColumn(int32_t position);
  int32_t ColumnCount() const;
  // The colours last set on a row (for tests and readers).
  std::optional<Rgb> RowBackground(int32_t row) const;
  std::optional<Rgb> RowTextColour(int32_t row) const;
  // GUI thread only. Applies every queued change to the view now.
  void ApplyPendingChanges();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace borvel
