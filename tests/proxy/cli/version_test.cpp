/*
 * Checks that the version text adds the second and third values in parentheses, and drops both
 * when the second is empty.
 */
#include <gtest/gtest.h>

#include "proxy/cli/serve.h"

namespace kestro::cli {
namespace {

TEST(VersionText, FromTheBuildValues) {
  EXPECT_EQ(VersionText("1.4.0", "3f2a9c1", "2026-12-01T10:00:00Z"), "1.4.0 (3f2a9c1, built 2026-12-01T10:00:00Z)");
  EXPECT_EQ(VersionText("1.4.0", "", "2026-12-01T10:00:00Z"), "1.4.0");
  EXPECT_EQ(VersionText("dev", "", ""), "dev");
}

}  // namespace
}  // namespace kestro::cli
