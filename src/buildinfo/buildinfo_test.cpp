/*
 * Checks the shape of the version values without depending on their actual content.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace vantor::buildinfo {
namespace {

TEST(BuildInfo, VersionShape) {
  EXPECT_EQ(Commit.size(), 7u);
  ASSERT_TRUE(base::ParseRFC3339(BuildTime)) << BuildTime;
  // "v" base "-" twelve digits "-g" commit
  std::string want_prefix = "v" + Base + "-";
  ASSERT_EQ(Version.rfind(want_prefix, 0), 0u) << Version;
  // For a base of "0.1.0" the prefix "v0.1.0-" has 7 characters, so the length is 7 + 12 + 2 + 7 =
  // 28.
  EXPECT_EQ(Version.size(), want_prefix.size() + 12 + 2 + 7);
  EXPECT_EQ(Version.substr(want_prefix.size() + 12), "-g" + Commit);
  EXPECT_EQ(VersionText(), "vantor " + Version + "\nbase: " + Base + "\ncommit: " + Commit +
                               "\nbuilt: " + BuildTime + "\nvariant: " + Variant);
}

}  // namespace
}  // namespace vantor::buildinfo
