// Controls of the window system on Qt: push buttons, labels and report-view lists placed absolutely in the
// window being built; their geometry, visibility, state and font; list columns and rows; dropped files.
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

#include "platform/qt/qt_widgets.h"
#include "platform/qt/window_system.h"
#include "platform/qt/window_system_state.h"

namespace borvel::gui {
namespace internal {

// An entry whose widget pointer has become null counts as missing, though it stays in the map;
// every lookup below goes through here.
ControlEntry* FindControl(ControlId control) {
  auto& controls = State().controls;
  auto it = controls.find(control);
  if (it == controls.end() || it->second.widget.isNull()) return nullptr;
  return &it->second;
}

namespace {

// The local paths of the dropped URLs, or none when anything dropped is not a local file.
QStringList LocalPaths(const QMimeData* data) {
  QStringList paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    // All or nothing: two local files and one web link together give an empty list, so the whole
    // drop is refused.
    if (!url.isLocalFile()) return QStringList();
    paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

ListView::ListView(QWidget* parent, WindowId window, ControlId id)
    : QTreeWidget(parent), window_(window), id_(id) {}

void ListView::SetAcceptFiles(bool accept) {
  accept_files_ = accept;
  // In a scroll area the drop events reach the viewport, so the view and its viewport both have to
  // accept drops.
  setAcceptDrops(accept);
  viewport()->setAcceptDrops(accept);
}

void ListView::dragEnterEvent(QDragEnterEvent* event) {
  // Enter and move both test the data, so a drag that holds any non-local item is refused at every
  // point over the list.
  if (accept_files_ && !LocalPaths(event->mimeData()).isEmpty()) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void ListView::dragMoveEvent(QDragMoveEvent* event) {
  if (accept_files_ && !LocalPaths(event->mimeData()).isEmpty()) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void ListView::dropEvent(QDropEvent* event) {
  // Tests the flag again, so that a drop is refused if file drops were turned off after the drag
  // entered.
  const QStringList paths = accept_files_ ? LocalPaths(event->mimeData()) : QStringList();
  if (paths.isEmpty()) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  PlatformEvent dropped;
  dropped.type = PlatformEventType::Window;
  dropped.window = window_;
  dropped.kind = WindowEventKind::DropOnControl;
  dropped.control = id_;
  // All paths travel in one string joined by line feeds, such as "/a/x.txt\n/b/y.txt"; the window
  // and control fields name the list that received them.
  dropped.dropped = paths.join(QLatin1Char('\n')).toStdString();
  QueueWindowEvent(std::move(dropped));
}

}  // namespace internal

using internal::ControlEntry;
using internal::ControlKind;
using internal::FindControl;
using internal::State;

namespace {

// Registers a control made in the window being built and shows it at its geometry.
ControlId Register(QWidget* widget, ControlKind kind, int32_t x, int32_t y, int32_t width, int32_t height,
                   ControlId id) {
  // Placed absolutely in the window being built; the entry records that window, which is what
  // WindowOfControl later reports.
  widget->setGeometry(x, y, width, height);
  widget->show();
  ControlEntry entry;
  entry.widget = widget;
  entry.window = State().building;
  entry.kind = kind;
  State().controls.emplace(id, std::move(entry));
  return id;
}

QWidget* BuildingWindow() {
  // Controls are made only on the window-system thread and only while a window is being built;
  // otherwise the Create functions return 0.
  if (!OnWindowSystemThread()) return nullptr;
  return internal::FindWindow(State().building);
}

bool ValidGeometry(int32_t x, int32_t y, int32_t width, int32_t height) {
  // Unchanged is accepted only by SetControlGeometry; creating a control needs a real x and y and
  // a width and height of at least 1.
  return x != Unchanged && y != Unchanged && width > 0 && height > 0;
}

internal::ListView* ListOf(ControlId list) {
  ControlEntry* entry = FindControl(list);
  if (!entry || entry->kind != ControlKind::List) return nullptr;
  // The kind test makes the cast sound: only CreateList registers the List kind, and it does so
  // with a ListView.
  return static_cast<internal::ListView*>(entry->widget.data());
}

}  // namespace

ControlId CreateButton(int32_t x, int32_t y, int32_t width, int32_t height, const std::string& caption,
                       uint32_t /*style*/) {
  QWidget* window = BuildingWindow();
  if (!window || !ValidGeometry(x, y, width, height)) return 0;
  // Made before the button so that the click handler can capture it.
  const ControlId id = internal::NewId();
  const WindowId window_id = State().building;
  auto* button = new QPushButton(QString::fromStdString(caption), window);  // owned by the window
  // Keeps the button from becoming the default button when it gets focus.
  button->setAutoDefault(false);
  // With the button as context object the connection ends with the button; each click queues a
  // Control event with control_event 0 naming the window and the button.
  QObject::connect(button, &QPushButton::clicked, button, [window_id, id] {
    PlatformEvent click;
    click.type = PlatformEventType::Control;
    click.window = window_id;
    click.control = id;
    click.control_event = 0;
    QueueWindowEvent(std::move(click));
  });
  return Register(button, ControlKind::Button, x, y, width, height, id);
}

ControlId CreateLabel(int32_t x, int32_t y, int32_t width, int32_t height, const std::string& text,
                      uint32_t /*style*/) {
  QWidget* window = BuildingWindow();
  if (!window || !ValidGeometry(x, y, width, height)) return 0;
  auto* label = new QLabel(window);  // owned by the window
  // Plain text, so text that looks like markup is shown as written.
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
  return Register(label, ControlKind::Label, x, y, width, height, internal::NewId());
}

ControlId CreateList(int32_t x, int32_t y, int32_t width, int32_t height, const std::string& header,
                     int32_t header_width, uint32_t options) {
  QWidget* window = BuildingWindow();
  if (!window || !ValidGeometry(x, y, width, height)) return 0;
  const ControlId id = internal::NewId();
  auto* view = new internal::ListView(window, State().building, id);  // owned by the window
  view->setColumnCount(1);
  view->setHeaderLabels({QString::fromStdString(header)});
  // The single column keeps the width given (a negative one becomes 0) instead of stretching to
  // fill the view.
  view->header()->setStretchLastSection(false);
  view->header()->setMinimumSectionSize(0);
  view->header()->setSectionsClickable(false);
  view->header()->setSectionsMovable(false);
  view->header()->resizeSection(0, std::max(header_width, 0));
  view->setRootIsDecorated(false);
  view->setItemsExpandable(false);
  view->setUniformRowHeights(true);
  view->setAllColumnsShowFocus(true);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Bit 0 of options turns on check boxes; the other bits are not read.
  const bool check_boxes = (options & 1u) != 0;
  auto rows = std::make_shared<QtListRows>(1, check_boxes);
  rows->BindView(view);
  Register(view, ControlKind::List, x, y, width, height, id);
  // Looked up again to attach the rows object and the check-box flag, which Register does not set.
  ControlEntry* entry = FindControl(id);
  entry->rows = std::move(rows);
  entry->check_boxes = check_boxes;
  return id;
}

bool ControlExists(ControlId control) {
  return FindControl(control) != nullptr;
}

bool SetControlGeometry(ControlId control, int32_t x, int32_t y, int32_t width, int32_t height) {
  ControlEntry* entry = FindControl(control);
  if (!entry) return false;
  QWidget* widget = entry->widget.data();
  const QRect now = widget->geometry();
  // Each Unchanged keeps that value: (Unchanged, 40, Unchanged, Unchanged) moves the control only
  // vertically.
  widget->setGeometry(x == Unchanged ? now.x() : x, y == Unchanged ? now.y() : y,
                      width == Unchanged ? now.width() : width, height == Unchanged ? now.height() : height);
  return true;
}

bool ControlGeometry(ControlId control, int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
  ControlEntry* entry = FindControl(control);
  if (!entry) return false;
  const QRect now = entry->widget->geometry();
  if (x) *x = now.x();
  if (y) *y = now.y();
  if (width) *width = now.width();
  if (height) *height = now.height();
  return true;
}

bool SetControlHidden(ControlId control, bool hidden) {
  ControlEntry* entry = FindControl(control);
  if (!entry) return false;
  // IsControlHidden reads isHidden, which follows this setting rather than whether the window
  // itself is shown.
  entry->widget->setVisible(!hidden);
  return true;
}

bool IsControlHidden(ControlId control) {
  ControlEntry* entry = FindControl(control);
  return entry && entry->widget->isHidden();
}

bool DestroyPlatformControl(ControlId control) {
  ControlEntry* entry = FindControl(control);
  if (!entry) return false;
  // Deleted before the erase because entry points into the map; erasing first would leave entry
  // pointing at removed storage.
  delete entry->widget.data();  // the window gives up its child; the identifier now answers "gone"
  State().controls.erase(control);
  return true;
}

bool EnableControl(ControlId control, bool enabled) {
  ControlEntry* entry = FindControl(control);
  if (!entry) return false;
  entry->widget->setEnabled(enabled);
  return true;
}

bool IsControlEnabled(ControlId control) {
  ControlEntry* entry = FindControl(control);
  return entry && entry->widget->isEnabled();
}

std::string ResolvedFontFace(const std::string& face) {
  const QString wanted = QString::fromStdString(face);
  // A face the system knows, matched in any letter case, comes back as given; an empty or unknown
  // face becomes whatever family the system picks for a sans-serif request, which can differ
  // between machines.
  if (!wanted.isEmpty() && QFontDatabase::families().contains(wanted, Qt::CaseInsensitive)) return face;
  QFont sans(QStringLiteral("Sans Serif"));
  sans.setStyleHint(QFont::SansSerif);
  return QFontInfo(sans).family().toStdString();
}

bool SetControlFont(ControlId control, const Font& font) {
  ControlEntry* entry = FindControl(control);
  // Zero or negative point sizes are refused; strike-out is always turned off.
  if (!entry || font.points <= 0) return false;
  QFont qfont(QString::fromStdString(ResolvedFontFace(font.face)));
  qfont.setPointSize(font.points);
  qfont.setBold(font.bold);
  qfont.setUnderline(font.underline);
  qfont.setItalic(font.italic);
  qfont.setStrikeOut(false);
  entry->widget->setFont(qfont);
  return true;
}

std::optional<Font> ControlFont(ControlId control) {
  ControlEntry* entry = FindControl(control);
  if (!entry) return std::nullopt;
  const QFont qfont = entry->widget->font();
  Font font;
  font.face = qfont.family().toStdString();
  // Qt gives -1 here for a font sized in pixels, and that value is passed on unchanged.
  font.points = qfont.pointSize();
  font.bold = qfont.bold();
  font.underline = qfont.underline();
  font.italic = qfont.italic();
  return font;
}

std::string ControlText(ControlId control) {
  ControlEntry* entry = FindControl(control);
  if (!entry) return std::string();
  // Only buttons and labels have text; a list gives "".
  if (auto* button = qobject_cast<QPushButton*>(entry->widget.data())) return button->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(entry->widget.data())) return label->text().toStdString();
  return std::string();
}

WindowId WindowOfControl(ControlId control) {
  ControlEntry* entry = FindControl(control);
  return entry ? entry->window : 0;
}

bool InsertListColumn(ControlId list, int32_t position, const std::string& header, int32_t width) {
  internal::ListView* view = ListOf(list);
  // A position equal to the column count appends a column at the end.
  if (!view || width < 0 || position < 0 || position > view->columnCount()) return false;
  QStringList headers;
  QList<int> widths;
  // Headers and widths are collected so that every width can be applied again after the labels are
  // replaced: with [A 100, B 80], inserting "C" at 1 with width 50 gives [A 100, C 50, B 80].
  for (int column = 0; column < view->columnCount(); ++column) {
    headers << view->headerItem()->text(column);
    widths << view->header()->sectionSize(column);
  }
  // The rows gain the column first; if they refuse, the view has not been touched yet.
  if (!FindControl(list)->rows->InsertColumn(position)) return false;
  headers.insert(position, QString::fromStdString(header));
  widths.insert(position, width);
  view->setHeaderLabels(headers);
  for (int column = 0; column < widths.size(); ++column)
    view->header()->resizeSection(column, widths[column]);
  return true;
}

int32_t ListColumnCount(ControlId list) {
  internal::ListView* view = ListOf(list);
  return view ? view->columnCount() : 0;
}

int32_t ListColumnWidth(ControlId list, int32_t column) {
  internal::ListView* view = ListOf(list);
  // -1 marks an unknown list or a column outside the list.
  if (!view || column < 0 || column >= view->columnCount()) return -1;
  return view->header()->sectionSize(column);
}

bool SetListColumnWidth(ControlId list, int32_t column, int32_t width) {
  internal::ListView* view = ListOf(list);
  if (!view || column < 0 || column >= view->columnCount() || width < 0) return false;
  view->header()->resizeSection(column, width);
  return true;
}

std::string ListColumnHeader(ControlId list, int32_t column) {
  internal::ListView* view = ListOf(list);
  if (!view || column < 0 || column >= view->columnCount()) return std::string();
  return view->headerItem()->text(column).toStdString();
}

bool ListHasCheckBoxes(ControlId list) {
  ControlEntry* entry = FindControl(list);
  return entry && entry->kind == ControlKind::List && entry->check_boxes;
}

std::shared_ptr<ListRows> ListRowsOf(ControlId list) {
  // The same object QtRowsOf returns, through the ListRows interface; being shared, it lives on
  // for any holder after its control is destroyed.
  return QtRowsOf(list);
}

std::shared_ptr<QtListRows> QtRowsOf(ControlId list) {
  ControlEntry* entry = FindControl(list);
  return entry && entry->kind == ControlKind::List ? entry->rows : nullptr;
}

bool AcceptFileDrops(ControlId list, bool accept) {
  internal::ListView* view = ListOf(list);
  if (!view) return false;
  view->SetAcceptFiles(accept);
  return true;
}

QWidget* WidgetOfWindow(WindowId window) {
  return internal::FindWindow(window);
}

QWidget* WidgetOfControl(ControlId control) {
  ControlEntry* entry = FindControl(control);
  return entry ? entry->widget.data() : nullptr;
}

bool DeliverFileDrop(ControlId control, const QStringList& local_paths) {
  QWidget* widget = WidgetOfControl(control);
  if (!widget) return false;
  // A list is a scroll area, whose drops arrive at its viewport, so the made-up events are sent
  // there.
  if (auto* list = qobject_cast<QAbstractScrollArea*>(widget)) widget = list->viewport();
  QMimeData data;
  QList<QUrl> urls;
  for (const QString& path : local_paths) urls << QUrl::fromLocalFile(path);
  data.setUrls(urls);
  // The drop lands at the widget's centre: a 200 by 100 viewport gets the point (100, 50).
  const QPointF point(widget->width() / 2.0, widget->height() / 2.0);
  QDragEnterEvent enter(point.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &enter);
  // Sends events in the order a real drag does: a refused enter means no drop is sent, and the
  // result is whether the drop was accepted, which for a list also queues its DropOnControl event.
  if (!enter.isAccepted()) return false;
  QDropEvent drop(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &drop);
  return drop.isAccepted();
}

}  // namespace borvel::gui
