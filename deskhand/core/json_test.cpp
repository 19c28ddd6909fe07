#include "deskhand/core/json.h"

#include <gtest/gtest.h>

namespace deskhand {
namespace {

TEST(Json, ParsesWithADepthLimit) {
  bool ok = false;
  parseJsonLine(std::string(999, '[') + std::string(999, ']'), ok);
  EXPECT_TRUE(ok);
  parseJsonLine(std::string(1001, '[') + std::string(1001, ']'), ok);
  EXPECT_FALSE(ok);
  parseJsonLine(std::string(100000, '['), ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace deskhand
