#pragma once
// The host list and the file list of the main window: the commands that fill and empty them, the list
// operations they share, and the rules that enable and disable the buttons that depend on them. Both lists
// stay sorted by their text (letter case ignored) and hold no two texts that differ only in letter case.
//
// Every list operation polls the window system once per row it visits (the event obtained is dropped), and
// the commands poll once per file they add, so that the window keeps painting while long lists are rebuilt.
#include <cstdint>
#include <string>
#include "platform/list_rows.h"

namespace borvel {

struct MainWindow;

// --- commands, run on the main thread by the window's button dispatch and drop routing; each returns 0 ---
int32_t AddHostCommand(MainWindow* window);
int32_t RemoveCheckedHostsCommand(MainWindow* window);
int32_t AddFilesCommand(MainWindow* window);
int32_t RemoveCheckedFilesCommand(MainWindow* window);
// `dropped`: the local paths of the dropped files joined by line feeds.
int32_t AddDroppedFiles(MainWindow* window, const std::string& dropped);

// --- list operations ---
// A row counts as checked when its checked flag is set, whether or not it is also the selected row.
bool IsCheckedRowState(int32_t state);
// 1 when at least one row is checked; 0 otherwise (also for an empty list or no list).
int32_t AnyRowChecked(ListRows* list);
// Index of the first row whose text in `column` equals `text` (letters A to Z compared without regard to
// case, every other character exactly, same length; no trimming, no prefix match); -1 when there is none.
int32_t FindRow(ListRows* list, const std::string& text, int32_t column);
// Index of the first row whose texts in both columns equal both texts in the same way; -1 when there is none.
int32_t FindRowByTwoColumns(ListRows* list, const std::string& text1, const std::string& text2,
                            int32_t column1, int32_t column2);
// Keeps only the rows that are not checked, in their order, each neither checked nor selected. Returns 0.
int32_t RemoveCheckedRows(ListRows* list, int32_t column);
// Rebuilds the list in ascending order of the texts in `column` (stable; A to Z compared as lower case, other
// characters by UTF-16 code unit), each row with its former state (checked and selected flags). Returns 0.
int32_t SortRowsKeepingState(ListRows* list, int32_t column);

// --- the text rules behind them, on UTF-8 texts compared as UTF-16 code units ---
bool TextsEqualIgnoringCase(const std::string& a, const std::string& b);
bool TextLessIgnoringCase(const std::string& a, const std::string& b);

}  // namespace borvel
