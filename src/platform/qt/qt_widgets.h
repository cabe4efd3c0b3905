#pragma once
// The Qt widgets behind the window system's identifiers. The frame and the main window do not include this;
// tests of the Qt layer and of the main window use it to reach the real widgets.
#include <QTreeWidget>
#include <QWidget>

#include "platform/qt/window_system.h"

namespace borvel {

class QtListRows;

namespace gui {

// The top-level widget of a window, or null once it is gone.
QWidget* WidgetOfWindow(WindowId window);
// The widget of a control (QPushButton, QLabel or QTreeWidget), or null once it is gone.
QWidget* WidgetOfControl(ControlId control);
// The Qt rows of a list control (null for other controls), for tests that look at colours.
std::shared_ptr<QtListRows> QtRowsOf(ControlId list);
// Delivers a drag of local files onto a control the way the window system does (enter, move, drop). True when
// the control accepted the drop.
bool DeliverFileDrop(ControlId control, const QStringList& local_paths);

}  // namespace gui
}  // namespace borvel
