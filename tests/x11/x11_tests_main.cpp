// The tests of the real X11 desktop: one program on one private headless desktop
// (scripts/desktop.sh), which ctest starts around it; run by hand, the program starts that
// desktop itself. Without Xvfb the desktop tests skip.

#include <gtest/gtest.h>

#include "support/atspi_apps.h"

int main(int argc, char** argv) {
  deskhand::atspi::testing::runOnPrivateDesktop(argc, argv, DESKHAND_DESKTOP_SCRIPT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
