#include "workspaceid/workspaceid.h"

#include <gtest/gtest.h>

namespace vantor::workspaceid {
namespace {

struct Case {
  const char* name;
  const char* repo;
  const char* root;
  const char* want;
};
class DeriveTest : public testing::TestWithParam<Case> {};
TEST_P(DeriveTest, HashesRepoKeyNewlineRoot) {
  EXPECT_EQ(Derive(GetParam().repo, GetParam().root), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Workspaceid, DeriveTest,
                         testing::Values(Case{"git_repo", "/r/.git", "/r", "571d4c451863"},
                                         Case{"plain_dir", "dir:/p", "/p", "2c5646192b68"},
                                         Case{"empty", "", "", "01ba4719c80b"},
                                         Case{"not_cleaned", "/r/.git", "/r/", "c2a477f8f14d"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::workspaceid
