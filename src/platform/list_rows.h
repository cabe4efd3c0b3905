#pragma once
// The rows of a report-view list, as the GUI-free core sees them. Writes may come from any thread; each write
// is applied in the order it was made and never waits for the window's thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace borvel {

struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr int32_t kRowSelected = 1;
inline constexpr int32_t kRowChecked = 2;

class ListRows {
 public:
  virtual ~ListRows() = default;
  virtual int32_t AddRow() = 0;  // appends a row with empty cells; its index, or -1
  virtual int32_t RowCount() const = 0;
  virtual std::string CellText(int32_t row, int32_t column) const = 0;  // "" outside the list
  virtual bool SetCellText(int32_t row, int32_t column, const std::string& text) = 0;
  virtual int32_t RowState(int32_t row) const = 0;  // kRowSelected | kRowChecked flags
  virtual bool SetRowState(int32_t row, int32_t state) = 0;
  // Sets the whole row's colours; an empty value keeps that colour as it is.
  virtual bool SetRowColours(int32_t row, std::optional<Rgb> background, std::optional<Rgb> text) = 0;
  virtual bool RemoveAllRows() = 0;
};

// Rows kept in memory under their own mutex: the list of tests and of the command-line front end.
class MemoryListRows : public ListRows {
 public:
  struct Row {
    std::vector<std::string> cells;
    int32_t state = 0;
    std::optional<Rgb> background, text;
  };

  int32_t AddRow() override;
  int32_t RowCount() const override;
  std::string CellText(int32_t row, int32_t column) const override;
  bool SetCellText(int32_t row, int32_t column, const std::string& text) override;
  int32_t RowState(int32_t row) const override;
  bool SetRowState(int32_t row, int32_t state) override;
  bool SetRowColours(int32_t row, std::optional<Rgb> background, std::optional<Rgb> text) override;
  bool RemoveAllRows() override;

  std::optional<Row> RowAt(int32_t row) const;  // a copy, for readers
  uint64_t ChangeCount() const;                 // grows with every write

 private:
  bool Valid(int32_t row) const { return row >= 0 && row < static_cast<int32_t>(rows_.size()); }
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  uint64_t changes_ = 0;
};

}  // namespace borvel
