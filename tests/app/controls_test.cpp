// Control records and relative layout, on real controls (offscreen).
#include "frame/controls.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/qt/qt_widgets.h"

namespace borvel {
namespace {

// Geometry is compared with the defaulted ==, and operator<< prints it when an expectation fails.
struct Geometry {
  int32_t x, y, width, height;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << "(" << g.x << ", " << g.y << ", " << g.width << " x " << g.height << ")";
}

// OfRecord reads the geometry the record believes in and OfControl asks the window system; the
// tests compare the two to catch any drift between them.
Geometry OfRecord(const ControlRecord& record) {
  return {record.x, record.y, record.width, record.height};
}

Geometry OfControl(const ControlRecord& record) {
  Geometry g{};
  gui::ControlGeometry(record.control, &g.x, &g.y, &g.width, &g.height);
  return g;
}

// The fixture window matches the main window's 725 x 500; Children counts every widget below the
// window (findChildren searches recursively), so a refused constructor can be shown to leave
// nothing behind.
class ControlsTest : public testing::Test {
 protected:
  void SetUp() override { window_ = gui::OpenWindow(0, 0, 725, 500, "Controls"); }
  void TearDown() override { gui::CloseWindow(window_); }
  int Children() { return static_cast<int>(gui::WidgetOfWindow(window_)->findChildren<QWidget*>().size()); }

  WindowId window_ = 0;
};

using Constructor = std::function<std::unique_ptr<ControlRecord>(int32_t, int32_t, int32_t, int32_t)>;

const std::vector<std::pair<const char*, Constructor>>& Constructors() {
  // One constructor per control kind, each taking only x, y, width and height, so a single
  // geometry test covers buttons, lists and labels; the static table is built once.
  static const std::vector<std::pair<const char*, Constructor>> constructors = {
      {"button", [](int32_t x, int32_t y, int32_t w,
                    int32_t h) { return NewButtonControl(x, y, w, h, "B", 0, "btnB"); }},
      {"list", [](int32_t x, int32_t y, int32_t w,
                  int32_t h) { return NewListControl(x, y, w, h, "", 0, 1, "lstiL"); }},
      {"label", [](int32_t x, int32_t y, int32_t w,
                   int32_t h) { return NewLabelControl(x, y, w, h, "L", 0, "lblL"); }},
  };
  return constructors;
}

TEST_F(ControlsTest, ConstructorsRefuseBadGeometryAndCreateNothing) {
  // A width of 0, a height of -1, or Unchanged as x or y each make every constructor return null
  // without creating a widget.
  const Geometry refused[] = {
      {10, 10, 0, 10}, {10, 10, 10, -1}, {Unchanged, 10, 10, 10}, {10, Unchanged, 10, 10}};
  for (const auto& [kind, make] : Constructors()) {
    for (const Geometry& g : refused) {
      const int before = Children();
      EXPECT_EQ(make(g.x, g.y, g.width, g.height), nullptr) << kind << " " << g;
      EXPECT_EQ(Children(), before) << kind << " " << g;
    }
  }
}

TEST_F(ControlsTest, ConstructorsMakeAVisibleControlEvenWhenParkedOutside) {
  for (const auto& [kind, make] : Constructors()) {
    // Negative coordinates are accepted: the control is created visible at -900, -900, the record
    // and the widget agree, and all four operation slots are filled.
    std::unique_ptr<ControlRecord> record = make(-900, -900, 80, 25);
    ASSERT_NE(record, nullptr) << kind;
    EXPECT_TRUE(gui::ControlExists(record->control));
    EXPECT_EQ(OfRecord(*record), (Geometry{-900, -900, 80, 25}));
    EXPECT_EQ(OfControl(*record), OfRecord(*record));
    EXPECT_TRUE(record->MoveTo && record->SizeTo && record->SetHidden && record->DestroyControl);
    EXPECT_TRUE(gui::WidgetOfControl(record->control)->isVisible());
  }
  auto button = NewButtonControl(1, 2, 80, 25, "Add a host", 0, "btnAddHost");
  EXPECT_EQ(button->name, "btnAddHost");
  EXPECT_EQ(gui::ControlText(button->control), "Add a host");
}

// A call with one bad value is refused whole: the record and the widget keep their starting
// geometry, even for the value that was valid.
TEST_F(ControlsTest, MoveAndSizeRefuseTheirBadValuesWhole) {
  auto record = NewButtonControl(10, 10, 80, 25, "B", 0, "btnB");
  const Geometry start = OfRecord(*record);
  struct Case {
    const char* what;
    std::function<int32_t(ControlRecord*)> op;
  };
  for (const Case& c :
       {Case{"MoveTo x Unchanged", [](ControlRecord* r) { return r->MoveTo(r, Unchanged, 5); }},
        Case{"MoveTo y Unchanged", [](ControlRecord* r) { return r->MoveTo(r, 5, Unchanged); }},
        Case{"SizeTo width 0", [](ControlRecord* r) { return r->SizeTo(r, 0, 30); }},
        Case{"SizeTo height -5", [](ControlRecord* r) { return r->SizeTo(r, 30, -5); }},
        Case{"ResizeControlBy to width 0", [](ControlRecord* r) { return ResizeControlBy(r, -80, 10); }},
        Case{"ResizeControlBy to height -1", [](ControlRecord* r) { return ResizeControlBy(r, 10, -26); }},
        Case{"MoveControlBy onto Unchanged", [](ControlRecord* r) { return MoveControlBy(r, -65545, 0); }},
        Case{"PlaceControl mode 4", [](ControlRecord* r) { return PlaceControl(r, r, 5, 4); }},
        Case{"PlaceControl mode -1", [](ControlRecord* r) { return PlaceControl(r, r, 5, -1); }}}) {
    EXPECT_EQ(c.op(record.get()), 0) << c.what;
    EXPECT_EQ(OfRecord(*record), start) << c.what;
    EXPECT_EQ(OfControl(*record), start) << c.what;
  }
  // A move by zero still returns 1 and pushes the recorded position to the widget again.
  EXPECT_EQ(MoveControlBy(record.get(), 0, 0), 1);  // re-applies the recorded position
  EXPECT_EQ(OfControl(*record), start);
  EXPECT_EQ(MoveControlBy(record.get(), 5, -3), 1);
  EXPECT_EQ(ResizeControlBy(record.get(), 20, 5), 1);
  // From 10, 10, 80 x 25: moved by 5, -3 to 15, 7 and resized by 20, 5 to 100 x 30.
  EXPECT_EQ(OfRecord(*record), (Geometry{15, 7, 100, 30}));
  EXPECT_EQ(OfControl(*record), OfRecord(*record));
}

TEST_F(ControlsTest, PlaceControlPutsTheControlNextToTheReference) {
  auto reference = NewLabelControl(10, 10, 240, 15, "R", 0, "lblR");
  auto placed = NewButtonControl(-900, -900, 80, 25, "S", 0, "btnS");
  struct Case {
    int32_t mode, gap;
    Geometry expected;
  };
  // The placed control keeps its own 80 x 25 and aligns with the reference's left or top edge;
  // with the reference at 10, 10, 240 x 15: below with gap 2 gives y 10 + 15 + 2 = 27, right with
  // gap 20 gives x 10 + 240 + 20 = 270, above with gap 5 gives y 10 - 25 - 5 = -20, left with gap
  // 5 gives x 10 - 80 - 5 = -75, and a negative gap overlaps, giving y 20.
  for (const Case& c : {Case{PlaceBelow, 2, {10, 27, 80, 25}}, Case{PlaceRightOf, 20, {270, 10, 80, 25}},
                        Case{PlaceAbove, 5, {10, -20, 80, 25}}, Case{PlaceLeftOf, 5, {-75, 10, 80, 25}},
                        Case{PlaceBelow, -5, {10, 20, 80, 25}}, Case{PlaceRightOf, 0, {250, 10, 80, 25}}}) {
    EXPECT_EQ(PlaceControl(placed.get(), reference.get(), c.gap, c.mode), 1) << c.mode;
    EXPECT_EQ(OfRecord(*placed), c.expected) << "mode " << c.mode << " gap " << c.gap;
    EXPECT_EQ(OfControl(*placed), c.expected) << "mode " << c.mode << " gap " << c.gap;
  }
  // Left of a reference at x 300 with gap 5: its own width counts, top edges aligned.
  reference->MoveTo(reference.get(), 300, 40);
  EXPECT_EQ(PlaceControl(placed.get(), reference.get(), 5, PlaceLeftOf), 1);
  // 300 - 80 - 5 = 215, and y follows the reference's new top of 40.
  EXPECT_EQ(OfRecord(*placed), (Geometry{215, 40, 80, 25}));
}

TEST_F(ControlsTest, PlacementReadsTheRecordNotTheScreen) {
  auto reference = NewLabelControl(10, 10, 240, 15, "R", 0, "lblR");
  auto placed = NewButtonControl(-900, -900, 80, 25, "S", 0, "btnS");
  // Only the widget moves; the reference record still says 10, 10, 240 x 15, so the placement
  // below gives y 27 as before.
  gui::SetControlGeometry(reference->control, 100, 100, 50, 50);  // moved behind the record's back
  PlaceControl(placed.get(), reference.get(), 2, PlaceBelow);
  EXPECT_EQ(OfRecord(*placed), (Geometry{10, 27, 80, 25}));
}

TEST_F(ControlsTest, EmptySlotsAndNullRecordsAreRefused) {
  auto record = NewButtonControl(10, 10, 80, 25, "B", 0, "btnB");
  auto reference = NewButtonControl(10, 50, 80, 25, "R", 0, "btnR");
  // Every helper returns 0 for a null record, and placement does so for a null reference.
  EXPECT_EQ(PlaceControl(nullptr, reference.get(), 0, PlaceBelow), 0);
  EXPECT_EQ(PlaceControl(record.get(), nullptr, 0, PlaceBelow), 0);
  EXPECT_EQ(MoveControlBy(nullptr, 1, 1), 0);
  EXPECT_EQ(ResizeControlBy(nullptr, 1, 1), 0);
  EXPECT_EQ(MoveControlTo(nullptr, 1, 1), 0);
  EXPECT_EQ(SizeControlTo(nullptr, 1, 1), 0);
  EXPECT_EQ(SetControlRecordHidden(nullptr, 1), 0);
  EXPECT_EQ(DestroyControlOfRecord(nullptr), 0);
  EXPECT_EQ(EnableControl(nullptr, 1), 0);
  // With the move and size slots emptied, the relative helpers refuse, and the widget stays at its
  // starting geometry.
  record->MoveTo = nullptr;
  record->SizeTo = nullptr;
  EXPECT_EQ(MoveControlBy(record.get(), 1, 1), 0);
  EXPECT_EQ(ResizeControlBy(record.get(), 1, 1), 0);
  EXPECT_EQ(PlaceControl(record.get(), reference.get(), 0, PlaceBelow), 0);
  EXPECT_EQ(OfControl(*record), (Geometry{10, 10, 80, 25}));
}

// Hiding, showing, disabling and enabling each return 1 and leave both the recorded and the
// on-screen geometry alone.
TEST_F(ControlsTest, HideShowAndEnableLeaveTheGeometry) {
  auto record = NewListControl(10, 27, 235, 88, "", 0, 1, "lstiHostToSend");
  EXPECT_EQ(record->SetHidden(record.get(), 1), 1);
  EXPECT_TRUE(gui::IsControlHidden(record->control));
  EXPECT_EQ(record->SetHidden(record.get(), 0), 1);
  EXPECT_FALSE(gui::IsControlHidden(record->control));
  EXPECT_EQ(EnableControl(record.get(), 0), 1);
  EXPECT_FALSE(gui::IsControlEnabled(record->control));
  EXPECT_EQ(EnableControl(record.get(), 1), 1);
  EXPECT_TRUE(gui::IsControlEnabled(record->control));
  EXPECT_EQ(OfRecord(*record), (Geometry{10, 27, 235, 88}));
  EXPECT_EQ(OfControl(*record), OfRecord(*record));
}

// After its control is gone (destroyed, or its window closed), a record refuses everything and keeps its
// fields.
TEST_F(ControlsTest, GoneControlsMakeTheirRecordsInert) {
  // A control goes away either by its own DestroyControl or by closing the window that holds it;
  // after either, every operation returns 0 and the record's geometry and name are kept.
  for (const bool close_window : {false, true}) {
    auto record = NewButtonControl(10, 10, 80, 25, "B", 0, "btnB");
    auto reference = NewButtonControl(10, 50, 80, 25, "R", 0, "btnR");
    if (close_window) {
      // Closing the fixture window takes its controls with it.
      gui::CloseWindow(window_);
    } else {
      EXPECT_EQ(record->DestroyControl(record.get()), 1);
    }
    EXPECT_FALSE(gui::ControlExists(record->control));
    EXPECT_EQ(record->MoveTo(record.get(), 1, 1), 0);
    EXPECT_EQ(record->SizeTo(record.get(), 5, 5), 0);
    EXPECT_EQ(record->SetHidden(record.get(), 1), 0);
    EXPECT_EQ(record->DestroyControl(record.get()), 0);
    EXPECT_EQ(MoveControlBy(record.get(), 1, 1), 0);
    EXPECT_EQ(ResizeControlBy(record.get(), 1, 1), 0);
    EXPECT_EQ(PlaceControl(record.get(), reference.get(), 1, PlaceBelow), 0);
    EXPECT_EQ(EnableControl(record.get(), 1), 0);
    EXPECT_EQ(OfRecord(*record), (Geometry{10, 10, 80, 25}));
    EXPECT_EQ(record->name, "btnB");
    // A fresh window is opened so the next round and TearDown have a live window to use.
    if (close_window) window_ = gui::OpenWindow(0, 0, 725, 500, "Controls");
  }
}

}  // namespace
}  // namespace borvel
