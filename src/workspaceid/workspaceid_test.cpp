/*
 * Pins Derive's output for a git repo, a plain directory, empty inputs and an uncleaned root, and
 * checks the hand-written Sha256 against known digests. The digest test writes all 32 bytes as
 * lower-case hex, so whole digests are compared, while Derive keeps only the first 12 digits.
 */
#include "workspaceid/workspaceid.h"

#include <gtest/gtest.h>

#include <string>

#include "workspaceid/sha256.h"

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
// not_cleaned differs from git_repo only by a trailing slash on the root, yet it yields another
// key, because Derive hashes its inputs without normalising them.
INSTANTIATE_TEST_SUITE_P(Workspaceid, DeriveTest,
                         testing::Values(Case{"git_repo", "/r/.git", "/r", "571d4c451863"},
                                         Case{"plain_dir", "dir:/p", "/p", "2c5646192b68"},
                                         Case{"empty", "", "", "01ba4719c80b"},
                                         Case{"not_cleaned", "/r/.git", "/r/", "c2a477f8f14d"}),
                         [](const auto& i) { return std::string(i.param.name); });

// input is a std::string so cases can be built from repeated characters, including one of a
// million bytes, which runs the compression over many blocks.
struct DigestCase {
  const char* name;
  std::string input;
  const char* want;
};
class Sha256Test : public testing::TestWithParam<DigestCase> {};
TEST_P(Sha256Test, MatchesKnownDigests) {
  auto md = Sha256(GetParam().input);
  std::string hex;
  // Two characters per byte, high nibble first, the same way Derive writes its prefix.
  for (uint8_t b : md) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 0xF];
  EXPECT_EQ(hex, GetParam().want);
}
// Lengths around the block and padding boundaries, where a hand-written digest goes wrong.
INSTANTIATE_TEST_SUITE_P(
    Workspaceid, Sha256Test,
    testing::Values(
        DigestCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"fifty_five", std::string(55, 'b'),
                   "eb2c86e932179f4ba13fe8715a26124b77d6bad290b9b4c1cc140cf633300c19"},
        DigestCase{"two_block_padding", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"exactly_one_block", std::string(64, 'a'),
                   "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        DigestCase{"million", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::workspaceid
