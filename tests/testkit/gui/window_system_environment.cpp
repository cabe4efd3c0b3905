// Linked into every GUI test program: each test runs with the window system started once, and stopped after the last test.
#include <gtest/gtest.h>

#include "platform/qt/window_system.h"

namespace {

class WindowSystemEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(borvel::gui::StartWindowSystem()); }
  void TearDown() override { borvel::gui::StopWindowSystem(); }
};

const testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new WindowSystemEnvironment);

}  // namespace
