/*
 * Backs the main window's host and file lists: commands that add hosts typed into a dialog, files
 * picked in a dialog or dropped as newline-separated text, and remove checked rows, each followed
 * by rules that enable or disable the remove and send buttons. Row matching and sorting compare
 * texts by their UTF-16 code units, with only ASCII letters folded to lower case. Removing and
 * sorting rebuild a list from one text column through AppendTextRow rather than moving rows. Each
 * loop over rows or paths calls PumpWindowEventsOnce after every item, so the window keeps
 * answering while a long list is walked.
 */
#include "ui/host_file_lists.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "frame/controls.h"
#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "platform/message_box.h"
#include "ui/main_window.h"

namespace borvel {

namespace {

// The UTF-16 code units of a UTF-8 text. A byte that starts no valid sequence becomes the code unit 0xDC00
// plus the byte (as a lone low surrogate), so that texts that differ in such bytes still compare different.
std::u16string ToUtf16Units(const std::string& text) {
  std::u16string units;
  units.reserve(text.size());
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    char32_t code = 0;
    size_t length = 0;
    // The lead ranges leave out the overlong two-byte leads C0 and C1 and anything above F4; a
    // lead whose continuation bytes are missing keeps length 0.
    if (lead < 0x80) {
      code = lead, length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF && continuation(i + 1)) {
      code = (lead & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu), length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
      code = (lead & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu), length = 3;
      if (code < 0x800) length = 0;  // overlong; a surrogate code point is kept as its own unit
    } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(i + 1) && continuation(i + 2) &&
               continuation(i + 3)) {
      code = (lead & 0x07u) << 18 | (byte(i + 1) & 0x3Fu) << 12 | (byte(i + 2) & 0x3Fu) << 6 |
             (byte(i + 3) & 0x3Fu);
      // A four-byte form must land in U+10000..U+10FFFF: F4 90 80 80 (above that range) and F0 80
      // 80 80 (overlong) fall back to byte-by-byte units.
      length = (code >= 0x10000 && code <= 0x10FFFF) ? 4 : 0;
    }
    if (length == 0) {
      // A lone 0xFF byte becomes 0xDCFF and only that byte is consumed; the bytes after it are
      // decoded afresh.
      units.push_back(static_cast<char16_t>(0xDC00 | lead));
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return units;
}

// Folds only A to Z; accented and other non-ASCII letters compare exactly, so "É" and "é" stay
// different.
constexpr char16_t FoldUnit(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') ? unit + (u'a' - u'A') : unit;
}

std::u16string FoldedUnits(const std::string& text) {
  std::u16string units = ToUtf16Units(text);
  for (char16_t& unit : units) unit = FoldUnit(unit);
  return units;
}

}  // namespace

bool TextsEqualIgnoringCase(const std::string& a, const std::string& b) {
  return FoldedUnits(a) == FoldedUnits(b);
}

// Orders by raw code unit values after folding, so a character written as a surrogate pair (0xD800
// upward) sorts before one in U+E000..U+FFFF.
bool TextLessIgnoringCase(const std::string& a, const std::string& b) {
  return FoldedUnits(a) < FoldedUnits(b);
}

bool IsCheckedRowState(int32_t state) {
  return (state & kRowChecked) != 0;
}

// Returns 1 as soon as one row's state has the checked bit, and 0 for an empty or null list.
int32_t AnyRowChecked(ListRows* list) {
  if (list == nullptr) return 0;
  const int32_t count = list->RowCount();
  for (int32_t row = 0; row < count; ++row) {
    const bool checked = IsCheckedRowState(list->RowState(row));
    PumpWindowEventsOnce();
    if (checked) return 1;
  }
  return 0;
}

// Returns the first row whose cell in `column` matches ignoring ASCII case, or -1 when none does
// or the list is null; the wanted text is folded once, each cell on every call.
int32_t FindRow(ListRows* list, const std::string& text, int32_t column) {
  if (list == nullptr) return -1;
  const std::u16string wanted = FoldedUnits(text);
  const int32_t count = list->RowCount();
  for (int32_t row = 0; row < count; ++row) {
    const bool match = FoldedUnits(list->CellText(row, column)) == wanted;
    PumpWindowEventsOnce();
    if (match) return row;
  }
  return -1;
}

// A row matches only when both of its cells match their texts, each ignoring ASCII case.
int32_t FindRowByTwoColumns(ListRows* list, const std::string& text1, const std::string& text2,
                            int32_t column1, int32_t column2) {
  if (list == nullptr) return -1;
  const std::u16string wanted1 = FoldedUnits(text1);
  const std::u16string wanted2 = FoldedUnits(text2);
  const int32_t count = list->RowCount();
  for (int32_t row = 0; row < count; ++row) {
    const bool match = FoldedUnits(list->CellText(row, column1)) == wanted1 &&
                       FoldedUnits(list->CellText(row, column2)) == wanted2;
    PumpWindowEventsOnce();
    if (match) return row;
  }
  return -1;
}

namespace {

// Appends a row with "" in the check box column and `text` in `column`; its index, or -1.
int32_t AppendTextRow(ListRows* list, const std::string& text, int32_t column) {
  // The list must not be null, and every caller checks it first. When `column` is 0, the second
  // write replaces the empty text in column 0.
  const int32_t row = list->AddRow();
  if (row < 0) return -1;
  list->SetCellText(row, 0, "");
  list->SetCellText(row, column, text);
  return row;
}

}  // namespace

// Keeps only the text in `column` of each unchecked row, clears the list and appends those texts
// in their old order, so the other columns and the kept rows' states are not carried over. Returns
// 0 in every case.
int32_t RemoveCheckedRows(ListRows* list, int32_t column) {
  if (list == nullptr) return 0;
  std::vector<std::string> kept;
  const int32_t count = list->RowCount();
  for (int32_t row = 0; row < count; ++row) {
    if (!IsCheckedRowState(list->RowState(row))) kept.push_back(list->CellText(row, column));
    PumpWindowEventsOnce();
  }
  list->RemoveAllRows();
  for (const std::string& text : kept) {
    AppendTextRow(list, text, column);
    PumpWindowEventsOnce();
  }
  return 0;
}

// Reads every row's text and state, sorts by the folded key and rebuilds the list; stable_sort
// keeps rows that are equal ignoring case in their previous order. Only the text in `column` and
// the state survive. Rows "b", "A", "a" come back as "A", "a", "b".
int32_t SortRowsKeepingState(ListRows* list, int32_t column) {
  if (list == nullptr) return 0;
  struct Entry {
    std::u16string key;
    std::string text;
    int32_t state = 0;
  };
  std::vector<Entry> entries;
  const int32_t count = list->RowCount();
  for (int32_t row = 0; row < count; ++row) {
    std::string text = list->CellText(row, column);
    std::u16string key = FoldedUnits(text);
    entries.push_back({std::move(key), std::move(text), list->RowState(row)});
    PumpWindowEventsOnce();
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  list->RemoveAllRows();
  for (const Entry& entry : entries) {
    const int32_t row = AppendTextRow(list, entry.text, column);
    if (row >= 0) list->SetRowState(row, entry.state);
    PumpWindowEventsOnce();
  }
  return 0;
}

namespace {

// Strips only the space character, not tabs; a text made only of spaces becomes empty.
std::string TrimTrailingSpaces(const std::string& text) {
  const size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Trailing spaces go first, then leading ones: "  host  " gives "host".
std::string TrimSpaces(const std::string& text) {
  const std::string trailing_trimmed = TrimTrailingSpaces(text);
  const size_t begin = trailing_trimmed.find_first_not_of(' ');
  return begin == std::string::npos ? std::string() : trailing_trimmed.substr(begin);
}

bool HasRows(ListRows* list) {
  return list != nullptr && list->RowCount() > 0;
}

// Adds one path to the file list, checked, unless it is empty or already listed (then silently skipped).
// The path is written without trailing spaces, and the duplicate test looks at that text, so the list never
// holds two rows that differ only in trailing spaces or letter case.
void AddFileRow(MainWindow* window, const std::string& path) {
  ListRows* files = FileListRows(window);
  if (files == nullptr) return;
  const std::string text = TrimTrailingSpaces(path);
  if (text.empty() || FindRow(files, text, window->file_column) >= 0) return;
  const int32_t row = AppendTextRow(files, text, window->file_column);
  if (row >= 0) files->SetRowState(row, kRowChecked);
}

enum class ListKind { Hosts, Files };

// The buttons follow the number of rows only: an add enables, a removal that empties a list disables.
void ApplyEnableRulesAfterAdding(MainWindow* window, ListKind added) {
  const bool hosts = HasRows(HostListRows(window));
  const bool files = HasRows(FileListRows(window));
  if (added == ListKind::Hosts && hosts) EnableControl(window->btnRemoveSelHosts.get(), 1);
  if (added == ListKind::Files && files) EnableControl(window->btnRemoveSelFiles.get(), 1);
  if (hosts && files) EnableControl(window->btnSendToSelHosts.get(), 1);
}

void ApplyDisableRulesAfterRemoving(MainWindow* window, ListKind removed) {
  const bool hosts = HasRows(HostListRows(window));
  const bool files = HasRows(FileListRows(window));
  if (removed == ListKind::Hosts && !hosts) EnableControl(window->btnRemoveSelHosts.get(), 0);
  if (removed == ListKind::Files && !files) EnableControl(window->btnRemoveSelFiles.get(), 0);
  // The send button goes off whenever either list is empty, whichever list was changed.
  if (!hosts || !files) EnableControl(window->btnSendToSelHosts.get(), 0);
}

int32_t RemoveCheckedRowsCommand(MainWindow* window, ListKind kind) {
  if (window == nullptr) return 0;
  ListRows* list = kind == ListKind::Hosts ? HostListRows(window) : FileListRows(window);
  // Nothing changes, not even the buttons, unless some row is checked; a null list counts as
  // having none checked.
  if (AnyRowChecked(list) != 1) return 0;
  RemoveCheckedRows(list, kind == ListKind::Hosts ? window->host_column : window->file_column);
  ApplyDisableRulesAfterRemoving(window, kind);
  return 0;
}

}  // namespace

int32_t AddHostCommand(MainWindow* window) {
  if (window == nullptr) return 0;
  ListRows* hosts = HostListRows(window);
  const std::string host =
      TrimSpaces(ShowInputDialog("New host", "Please enter new IP or host name", "").value_or(""));
  if (!host.empty() && hosts != nullptr) {
    // Duplicates are found on the trimmed text, ignoring ASCII case, so "Host" is refused while
    // "host" is listed.
    if (FindRow(hosts, host, window->host_column) >= 0) {
      ShowMessageBox("Error", "The host is already in the list.");
    } else {
      const int32_t row = AppendTextRow(hosts, host, window->host_column);
      if (row >= 0) hosts->SetRowState(row, kRowChecked);
      // The list is sorted again after each add, and SortRowsKeepingState keeps the checked marks.
      SortRowsKeepingState(hosts, window->host_column);
    }
  }
  ApplyEnableRulesAfterAdding(window, ListKind::Hosts);
  return 0;
}

int32_t RemoveCheckedHostsCommand(MainWindow* window) {
  return RemoveCheckedRowsCommand(window, ListKind::Hosts);
}

int32_t AddFilesCommand(MainWindow* window) {
  if (window == nullptr) return 0;
  OpenFileRequest request;
  request.title = "Please select files to send";
  request.filter = {"All Files Type(*.*)", "*.*"};
  request.multiple = true;
  // AddFileRow skips empty and already listed paths; the list is sorted once, after every path is
  // in.
  for (const std::string& path : ShowOpenFileDialog(request)) {
    AddFileRow(window, path);
    PumpWindowEventsOnce();
  }
  SortRowsKeepingState(FileListRows(window), window->file_column);
  ApplyEnableRulesAfterAdding(window, ListKind::Files);
  return 0;
}

int32_t RemoveCheckedFilesCommand(MainWindow* window) {
  return RemoveCheckedRowsCommand(window, ListKind::Files);
}

int32_t AddDroppedFiles(MainWindow* window, const std::string& dropped) {
  if (window == nullptr) return 0;
  size_t start = 0;
  // Splits on the newline character only. For the text a, newline, b, the pieces are "a" and "b":
  // the last find gives npos, clamped to the size, and start then passes the end. A trailing
  // newline yields one empty piece, which AddFileRow skips, and an empty text skips the loop.
  while (start <= dropped.size() && !dropped.empty()) {
    const size_t end = std::min(dropped.find('\n', start), dropped.size());
    AddFileRow(window, dropped.substr(start, end - start));
    PumpWindowEventsOnce();
    start = end + 1;
  }
  SortRowsKeepingState(FileListRows(window), window->file_column);
  ApplyEnableRulesAfterAdding(window, ListKind::Files);
  return 0;
}

}  // namespace borvel
