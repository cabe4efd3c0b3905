/*
 * Builds control records and moves, sizes, hides, enables and destroys the window-system controls
 * behind them. NewControl checks the geometry, calls the given create function, and fills the
 * record with that geometry and the four operation pointers. The By and Place helpers work out new
 * coordinates from the record's stored geometry and act through the record's slots. Geometry is
 * written back to a record only after the window system accepts it, so the record keeps matching
 * what was last applied.
 */
#include "frame/controls.h"

namespace borvel {
namespace {

bool Live(const ControlRecord* record) {
  // A record whose control the window system no longer knows counts as gone, and every operation
  // that checks Live refuses it.
  return record && gui::ControlExists(record->control);
}

template <typename Create>
std::unique_ptr<ControlRecord> NewControl(int32_t x, int32_t y, int32_t width, int32_t height,
                                          const std::string& name, Create create) {
  // These checks come before anything is made, so a refused call creates no control.
  if (x == Unchanged || y == Unchanged) return nullptr;
  if (width <= 0 || height <= 0) return nullptr;
  auto record = std::make_unique<ControlRecord>();
  // The control is created only after the checks pass. A zero id means creation failed, and the
  // record made above is discarded with it.
  const ControlId control = create();
  if (control == 0) return nullptr;
  record->name = name;
  record->x = x;
  record->y = y;
  record->width = width;
  record->height = height;
  record->control = control;
  // The slots point to the plain functions below. MoveControlBy, ResizeControlBy and PlaceControl
  // call through whatever a record's slot holds.
  record->MoveTo = &MoveControlTo;
  record->SizeTo = &SizeControlTo;
  record->SetHidden = &SetControlRecordHidden;
  record->DestroyControl = &DestroyControlOfRecord;
  return record;
}

}  // namespace

int32_t MoveControlTo(ControlRecord* record, int32_t x, int32_t y) {
  if (x == Unchanged || y == Unchanged || !Live(record)) return 0;
  // Unchanged is passed for the size, so only the position is sent.
  if (!gui::SetControlGeometry(record->control, x, y, Unchanged, Unchanged)) return 0;
  record->x = x;
  record->y = y;
  return 1;
}

int32_t SizeControlTo(ControlRecord* record, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || !Live(record)) return 0;
  // Unchanged is passed for the position, so only the size is sent.
  if (!gui::SetControlGeometry(record->control, Unchanged, Unchanged, width, height)) return 0;
  record->width = width;
  record->height = height;
  return 1;
}

int32_t SetControlRecordHidden(ControlRecord* record, int32_t hidden) {
  if (!Live(record)) return 0;
  // hidden is read as a flag: any non-zero value hides the control.
  return gui::SetControlHidden(record->control, hidden != 0) ? 1 : 0;
}

int32_t DestroyControlOfRecord(ControlRecord* record) {
  if (!Live(record)) return 0;
  // The record itself is neither freed nor cleared here.
  return gui::DestroyPlatformControl(record->control) ? 1 : 0;
}

std::unique_ptr<ControlRecord> NewButtonControl(int32_t x, int32_t y, int32_t width, int32_t height,
                                                const std::string& caption, uint32_t style,
                                                const std::string& name) {
  return NewControl(x, y, width, height, name,
                    [&] { return gui::CreateButton(x, y, width, height, caption, style); });
}

std::unique_ptr<ControlRecord> NewListControl(int32_t x, int32_t y, int32_t width, int32_t height,
                                              const std::string& header, int32_t header_width,
                                              uint32_t options, const std::string& name) {
  return NewControl(x, y, width, height, name,
                    [&] { return gui::CreateList(x, y, width, height, header, header_width, options); });
}

std::unique_ptr<ControlRecord> NewLabelControl(int32_t x, int32_t y, int32_t width, int32_t height,
                                               const std::string& text, uint32_t style,
                                               const std::string& name) {
  return NewControl(x, y, width, height, name,
                    [&] { return gui::CreateLabel(x, y, width, height, text, style); });
}

int32_t MoveControlBy(ControlRecord* record, int32_t dx, int32_t dy) {
  if (!record || !record->MoveTo) return 0;
  // For example, a control at (10, 20) moved by (5, -3) is sent to (15, 17), and the usual size
  // and liveness checks of the slot still apply.
  return record->MoveTo(record, record->x + dx, record->y + dy);
}

int32_t ResizeControlBy(ControlRecord* record, int32_t dw, int32_t dh) {
  if (!record || !record->SizeTo) return 0;
  return record->SizeTo(record, record->width + dw, record->height + dh);
}

int32_t PlaceControl(ControlRecord* record, const ControlRecord* reference, int32_t gap, int32_t mode) {
  if (!record || !reference || !record->MoveTo) return 0;
  const ControlRecord& r = *reference;
  switch (mode) {
    case PlaceLeftOf:
      // For example, a reference at x 100 with gap 8 and a record width of 50 gives x 42, so the
      // record's right edge ends 8 pixels before the reference.
      return record->MoveTo(record, r.x - gap - record->width, r.y);
    case PlaceAbove:
      return record->MoveTo(record, r.x, r.y - gap - record->height);
    case PlaceRightOf:
      // For example, a reference at x 100 with width 60 and gap 8 gives x 168.
      return record->MoveTo(record, r.x + r.width + gap, r.y);
    case PlaceBelow:
      return record->MoveTo(record, r.x, r.y + r.height + gap);
    default:
      return 0;
  }
}

int32_t EnableControl(ControlRecord* record, int32_t enabled) {
  if (!Live(record)) return 0;
  // enabled is read as a flag: any non-zero value enables the control.
  return gui::EnableControl(record->control, enabled != 0) ? 1 : 0;
}

}  // namespace borvel
