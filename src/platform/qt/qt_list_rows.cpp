/*
 * Implements QtListRows around a Shared block that holds the row store, the queue of pending
 * changes and, on the GUI thread, the bound QTreeWidget. Each writer edits the store under the
 * mutex, queues an Add, Refresh or RemoveAll by row id, then calls Flush. Flush applies the queue
 * at once on the GUI thread, or otherwise posts one drain to that thread. ApplyPending copies each
 * row out of the store under the lock and shows it without holding the lock. Writes are queued
 * only after BindView, whose signal handlers write the user's clicks back into the store unless
 * applying is set.
 */
#include "platform/qt/qt_list_rows.h"

#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QHeaderView>
#include <QPointer>
#include <QThread>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace borvel {

// The store and the queue of changes the view has not shown yet. The view follows by row identity: an added
// row is shown when its turn in the queue comes, and a refresh shows the row as the store holds it at that
// moment, so the view always ends up equal to the store, whatever threads wrote and whatever the user clicked
// meanwhile.
struct QtListRows::Shared {
  // A store row: id is fixed by AddRow and links the row to its view item, cells has one entry per
  // column, state carries only kRowSelected and kRowChecked bits, and an unset colour leaves the
  // view's default.
  struct Row {
    uint64_t id = 0;
    std::vector<std::string> cells;
    int32_t state = 0;
    std::optional<Rgb> background, text;
  };
  enum class Change { Add, Refresh, RemoveAll };
  // A change waiting to be shown; for RemoveAll the id is unused and left 0.
  struct Pending {
    Change change = Change::Refresh;
    uint64_t id = 0;
  };

  mutable std::mutex mutex;
  int32_t columns = 0;
  bool check_boxes = false;
  std::vector<Row> rows;  // ids ascend
  // Only grows and is not reset by RemoveAllRows, so ids stay ascending and are never reused;
  // FindRow and FindItem rely on that order.
  uint64_t next_id = 1;
  // False until BindView. Writes made before then are not queued, because BindView fills the view
  // from the whole store.
  bool view_bound = false;
  // Set while a drain is posted to the GUI thread, so many writes from other threads share one
  // drain.
  bool drain_posted = false;
  std::deque<Pending> pending;
  std::unordered_set<uint64_t> pending_refresh;  // rows whose refresh (or addition) is queued already

  // GUI thread only.
  QPointer<QTreeWidget> view;
  // Set while this code changes the view. It stops the itemChanged and itemSelectionChanged
  // handlers from echoing that change back into the store, and it stops ApplyPending from running
  // nested.
  bool applying = false;

  bool Valid(int32_t row) const { return row >= 0 && row < static_cast<int32_t>(rows.size()); }

  // Binary search by id. This works because rows are only appended with ascending ids or cleared
  // as a whole.
  const Row* FindRow(uint64_t id) const {
    auto it =
        std::lower_bound(rows.begin(), rows.end(), id, [](const Row& r, uint64_t v) { return r.id < v; });
    return it != rows.end() && it->id == id ? &*it : nullptr;
  }
  Row* FindRow(uint64_t id) { return const_cast<Row*>(static_cast<const Shared*>(this)->FindRow(id)); }

  // Caller holds the mutex.
  void Queue(Change change, uint64_t id) {
    if (!view_bound) return;
    if (change == Change::RemoveAll) {
      pending.push_back({change, 0});
      return;
    }
    // A row already queued for Add or Refresh is not queued again, since that entry shows the row
    // as it is when it runs. For example, three SetCellText calls on row id 5 before a drain leave
    // one entry.
    if (!pending_refresh.insert(id).second) return;
    pending.push_back({change, id});
  }
};

namespace {

using Shared = QtListRows::Shared;

bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  // False when no application instance exists.
  return app && QThread::currentThread() == app->thread();
}

QColor ToQColor(const Rgb& rgb) {
  return QColor(rgb.red, rgb.green, rgb.blue);
}

uint64_t ItemId(const QTreeWidgetItem* item) {
  return item->data(0, Qt::UserRole).toULongLong();
}

// The view's item of a row: items are in the order of their ids, like the store's rows.
QTreeWidgetItem* FindItem(QTreeWidget* view, uint64_t id) {
  // Binary search by id. Example: items with ids 2, 4 and 7, looking for 7: middle 1 finds 4 < 7,
  // so low becomes 2, and middle 2 finds 7.
  int low = 0, high = view->topLevelItemCount() - 1;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    QTreeWidgetItem* item = view->topLevelItem(middle);
    const uint64_t found = ItemId(item);
    if (found == id) return item;
    if (found < id) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return nullptr;
}

void ShowRow(QTreeWidgetItem* item, const Shared::Row& row, bool check_boxes) {
  const int columns = static_cast<int>(row.cells.size());
  for (int column = 0; column < columns; ++column) {
    const QString text = QString::fromStdString(row.cells[column]);
    if (item->text(column) != text) item->setText(column, text);
    // Colours are set in every column on each show. An unset colour resets to a default QBrush.
    item->setBackground(column, row.background ? QBrush(ToQColor(*row.background)) : QBrush());
    item->setForeground(column, row.text ? QBrush(ToQColor(*row.text)) : QBrush());
  }
  // With check boxes on, every show overwrites the item's check state with the store's kRowChecked
  // bit.
  if (check_boxes) item->setCheckState(0, (row.state & kRowChecked) ? Qt::Checked : Qt::Unchecked);
  const bool selected = (row.state & kRowSelected) != 0;
  // Selection follows the store's kRowSelected bit in both directions.
  if (item->isSelected() != selected) item->setSelected(selected);
}

QTreeWidgetItem* AddItem(QTreeWidget* view, uint64_t id, bool check_boxes) {
  auto* item = new QTreeWidgetItem();  // owned by the view from addTopLevelItem on
  item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(id));
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (check_boxes) flags |= Qt::ItemIsUserCheckable;
  item->setFlags(flags);
  view->addTopLevelItem(item);
  return item;
}

void ApplyPending(Shared& shared) {
  if (shared.applying) return;  // the outer call drains what this one would
  shared.applying = true;
  for (;;) {
    std::deque<Shared::Pending> changes;
    {
      std::lock_guard lock(shared.mutex);
      // Cleared before the queue is taken, so a write from another thread after this point posts a
      // new drain.
      shared.drain_posted = false;
      changes.swap(shared.pending);
      // Cleared with the queue, so a later write to a row in the batch just taken queues that row
      // again.
      shared.pending_refresh.clear();
    }
    // A write made while a batch is shown lands in the new queue. It may come from another thread,
    // or from this thread, where the nested call returns at once. So the loop takes batches until
    // it finds one empty.
    if (changes.empty()) break;
    QTreeWidget* view = shared.view.data();
    // Without a view the batch is dropped, and the loop goes on to the next batch.
    if (!view) continue;
    for (const Shared::Pending& change : changes) {
      if (change.change == Shared::Change::RemoveAll) {
        view->clear();
        continue;
      }
      std::optional<Shared::Row> row;
      {
        std::lock_guard lock(shared.mutex);
        // The row is copied under the lock and shown after the lock is released. A row no longer
        // in the store leaves row empty.
        if (const Shared::Row* found = shared.FindRow(change.id)) row = *found;
      }
      QTreeWidgetItem* item = change.change == Shared::Change::Add
                                  ? AddItem(view, change.id, shared.check_boxes)
                                  : FindItem(view, change.id);
      // A row that has gone from the store meanwhile is removed by a RemoveAll still in the queue.
      if (item && row) ShowRow(item, *row, shared.check_boxes);
    }
  }
  shared.applying = false;
}

// Shows the queued changes now on the GUI thread, or has the GUI thread show them soon.
void Flush(const std::shared_ptr<Shared>& shared) {
  // On the GUI thread the queue is shown before the writer returns.
  if (OnGuiThread()) {
    ApplyPending(*shared);
    return;
  }
  {
    std::lock_guard lock(shared->mutex);
    // Nothing is posted when no view is bound, nothing is queued, or a drain is already on its
    // way.
    if (!shared->view_bound || shared->pending.empty() || shared->drain_posted) return;
    shared->drain_posted = true;
  }
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(
        app,
        [weak = std::weak_ptr<Shared>(shared)] {
          if (std::shared_ptr<Shared> alive = weak.lock()) ApplyPending(*alive);
        },
        Qt::QueuedConnection);
  }
}

}  // namespace

QtListRows::QtListRows(int32_t columns, bool check_boxes) : shared_(std::make_shared<Shared>()) {
  // A negative column count becomes 0.
  shared_->columns = std::max(columns, 0);
  shared_->check_boxes = check_boxes;
}

QtListRows::~QtListRows() = default;

int32_t QtListRows::AddRow() {
  int32_t index = -1;
  {
    std::lock_guard lock(shared_->mutex);
    Shared::Row row;
    row.id = shared_->next_id++;
    row.cells.assign(static_cast<size_t>(shared_->columns), std::string());
    shared_->rows.push_back(std::move(row));
    // The returned index is the row's position in the store. It holds until RemoveAllRows, because
    // rows are only appended otherwise.
    index = static_cast<int32_t>(shared_->rows.size()) - 1;
    shared_->Queue(Shared::Change::Add, shared_->rows.back().id);
  }
  Flush(shared_);
  return index;
}

int32_t QtListRows::RowCount() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int32_t>(shared_->rows.size());
}

std::string QtListRows::CellText(int32_t row, int32_t column) const {
  std::lock_guard lock(shared_->mutex);
  // An out-of-range row or column gives an empty string.
  if (!shared_->Valid(row) || column < 0 || column >= shared_->columns) return std::string();
  return shared_->rows[row].cells[column];
}

bool QtListRows::SetCellText(int32_t row, int32_t column, const std::string& text) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->Valid(row) || column < 0 || column >= shared_->columns) return false;
    shared_->rows[row].cells[column] = text;
    // Only the row id is queued; the text is read from the store when the change is shown.
    shared_->Queue(Shared::Change::Refresh, shared_->rows[row].id);
  }
  Flush(shared_);
  return true;
}

int32_t QtListRows::RowState(int32_t row) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->Valid(row) ? shared_->rows[row].state : 0;
}

bool QtListRows::SetRowState(int32_t row, int32_t state) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->Valid(row)) return false;
    // Bits other than kRowSelected and kRowChecked are dropped.
    state &= kRowSelected | kRowChecked;
    if (state & kRowSelected) {
      // One row of a list is selected at a time.
      for (Shared::Row& other : shared_->rows) {
        // Each other selected row loses the bit and is queued too. For example, selecting row 3
        // while row 1 is selected refreshes both rows.
        if (&other != &shared_->rows[row] && (other.state & kRowSelected)) {
          other.state &= ~kRowSelected;
          shared_->Queue(Shared::Change::Refresh, other.id);
        }
      }
    }
    shared_->rows[row].state = state;
    shared_->Queue(Shared::Change::Refresh, shared_->rows[row].id);
  }
  Flush(shared_);
  return true;
}

bool QtListRows::SetRowColours(int32_t row, std::optional<Rgb> background, std::optional<Rgb> text) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->Valid(row)) return false;
    // An empty optional keeps the colour already set.
    if (background) shared_->rows[row].background = background;
    if (text) shared_->rows[row].text = text;
    shared_->Queue(Shared::Change::Refresh, shared_->rows[row].id);
  }
  Flush(shared_);
  return true;
}

bool QtListRows::RemoveAllRows() {
  {
    std::lock_guard lock(shared_->mutex);
    // The store empties at once. The view clears when the queued RemoveAll is applied, after any
    // changes queued before it.
    shared_->rows.clear();
    shared_->Queue(Shared::Change::RemoveAll, 0);
  }
  Flush(shared_);
  return true;
}

std::optional<Rgb> QtListRows::RowBackground(int32_t row) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->Valid(row) ? shared_->rows[row].background : std::nullopt;
}

std::optional<Rgb> QtListRows::RowTextColour(int32_t row) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->Valid(row) ? shared_->rows[row].text : std::nullopt;
}

int32_t QtListRows::ColumnCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->columns;
}

void QtListRows::ApplyPendingChanges() {
  // Does nothing off the GUI thread.
  if (OnGuiThread()) ApplyPending(*shared_);
}

bool QtListRows::InsertColumn(int32_t position) {
  if (!OnGuiThread()) return false;
  // Queued changes are shown first, so the view's items match the store before the cells shift.
  ApplyPending(*shared_);
  std::vector<Shared::Row> rows;
  int32_t columns = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // position may equal the column count, which appends the column at the end.
    if (position < 0 || position > shared_->columns) return false;
    columns = ++shared_->columns;
    for (Shared::Row& row : shared_->rows) row.cells.insert(row.cells.begin() + position, std::string());
    rows = shared_->rows;
  }
  // The view has shown every change so far: its items are the store's rows. Show them with the new column.
  if (QTreeWidget* view = shared_->view.data()) {
    // applying keeps the view's handlers from writing back into the store during this redraw.
    shared_->applying = true;
    view->setColumnCount(columns);
    for (const Shared::Row& row : rows) {
      if (QTreeWidgetItem* item = FindItem(view, row.id)) ShowRow(item, row, shared_->check_boxes);
    }
    shared_->applying = false;
  }
  return true;
}

void QtListRows::BindView(QTreeWidget* view) {
  if (!OnGuiThread() || !view) return;
  // The QPointer becomes null if the widget is destroyed; ApplyPending and InsertColumn check for
  // that.
  shared_->view = view;
  std::vector<Shared::Row> rows;
  bool check_boxes = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->view_bound = true;
    // Queued changes are dropped, because the view is filled from the whole store just below.
    shared_->pending.clear();
    shared_->pending_refresh.clear();
    rows = shared_->rows;
    check_boxes = shared_->check_boxes;
  }
  shared_->applying = true;
  view->clear();
  for (const Shared::Row& row : rows) ShowRow(AddItem(view, row.id, check_boxes), row, check_boxes);
  shared_->applying = false;

  std::weak_ptr<Shared> weak = shared_;
  // The user's check-box clicks.
  QObject::connect(view, &QTreeWidget::itemChanged, view, [weak](QTreeWidgetItem* item, int column) {
    std::shared_ptr<Shared> shared = weak.lock();
    // Only column 0 carries the check box. Changes that this code makes while applying are
    // ignored.
    if (!shared || shared->applying || column != 0 || !shared->check_boxes) return;
    const bool checked = item->checkState(0) == Qt::Checked;
    std::lock_guard lock(shared->mutex);
    if (Shared::Row* row = shared->FindRow(ItemId(item))) {
      // Only the kRowChecked bit changes; the selection bit is kept.
      row->state = checked ? (row->state | kRowChecked) : (row->state & ~kRowChecked);
    }
  });
  // The user's selection.
  QObject::connect(view, &QTreeWidget::itemSelectionChanged, view, [weak, view] {
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared || shared->applying) return;
    std::unordered_set<uint64_t> selected;
    // The store's selected bits are rebuilt from the view's whole selection, so a row the view no
    // longer selects loses the bit.
    for (const QTreeWidgetItem* item : view->selectedItems()) selected.insert(ItemId(item));
    std::lock_guard lock(shared->mutex);
    for (Shared::Row& row : shared->rows) {
      row.state = selected.count(row.id) ? (row.state | kRowSelected) : (row.state & ~kRowSelected);
    }
  });
}

}  // namespace borvel
