#pragma once
// Control records: every control of a window is held through a ControlRecord that keeps its name, the
// geometry last applied to it and the window system's identifier, and carries four operations of its own. On
// top of the records sit the relative layout functions. The layout reads geometry from the records, never
// from the window system, so every move and resize of a control goes through its record.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/qt/window_system.h"

namespace borvel {

struct ControlRecord;

using ControlMoveOperation = int32_t (*)(ControlRecord* record, int32_t x, int32_t y);
using ControlSizeOperation = int32_t (*)(ControlRecord* record, int32_t width, int32_t height);
using ControlHideOperation = int32_t (*)(ControlRecord* record, int32_t hidden);
using ControlDestroyOperation = int32_t (*)(ControlRecord* record);

struct ControlRecord {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  ControlMoveOperation MoveTo = nullptr;
  ControlSizeOperation SizeTo = nullptr;
  ControlHideOperation SetHidden = nullptr;
  ControlDestroyOperation DestroyControl = nullptr;
  ControlId control = 0;
};

// The four operations that the constructors put in the slots. Each returns 1 for done, 0 for refused (null
// record, a control that no longer exists, or a refused value); a refusal changes nothing.
int32_t MoveControlTo(ControlRecord* record, int32_t x, int32_t y);           // x, y ≠ Unchanged
int32_t SizeControlTo(ControlRecord* record, int32_t width, int32_t height);  // width, height > 0
int32_t SetControlRecordHidden(ControlRecord* record, int32_t hidden);
int32_t DestroyControlOfRecord(ControlRecord* record);

// Constructors: the control is created, visible, in the window being built. Null when x or y is Unchanged,
// width or height ≤ 0, or the control cannot be created (no control is left behind).
std::unique_ptr<ControlRecord> NewButtonControl(int32_t x, int32_t y, int32_t width, int32_t height,
                                                const std::string& caption, uint32_t style,
                                                const std::string& name);
// options 1: a check box in front of every row; 0: none.
std::unique_ptr<ControlRecord> NewListControl(int32_t x, int32_t y, int32_t width, int32_t height,
                                              const std::string& header, int32_t header_width,
                                              uint32_t options, const std::string& name);
std::unique_ptr<ControlRecord> NewLabelControl(int32_t x, int32_t y, int32_t width, int32_t height,
                                               const std::string& text, uint32_t style,
                                               const std::string& name);

// Placement modes of PlaceControl.
inline constexpr int32_t PlaceLeftOf = 0;
inline constexpr int32_t PlaceAbove = 1;
inline constexpr int32_t PlaceRightOf = 2;
inline constexpr int32_t PlaceBelow = 3;

// MoveTo(record, record.x + dx, record.y + dy); 0 for a null record or an empty MoveTo slot.
int32_t MoveControlBy(ControlRecord* record, int32_t dx, int32_t dy);
// SizeTo(record, record.width + dw, record.height + dh); 0 for a null record or an empty SizeTo slot.
int32_t ResizeControlBy(ControlRecord* record, int32_t dw, int32_t dh);
// Moves `record` next to `reference` (left of, above, right of or below it, `gap` pixels apart), keeping its
// size; left/right align the top edges, above/below the left edges. 0 for a null record or reference, an
// empty MoveTo slot or a mode outside 0 to 3.
int32_t PlaceControl(ControlRecord* record, const ControlRecord* reference, int32_t gap, int32_t mode);

// Enables (1) or disables (0) the record's control; 0 when the record is null or its control is gone.
int32_t EnableControl(ControlRecord* record, int32_t enabled);

}  // namespace borvel
