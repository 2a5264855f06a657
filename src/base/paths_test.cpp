/*
 * Table-driven checks of Clean, Dir, Base, Ext, Join and Rel on edge cases such as empty input,
 * repeated slashes and leading "..".
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace vantor::base::path {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(Paths, Clean) {
  // "/../a" shows a rooted path dropping "..", while "../../x" shows a relative path keeping it.
  for (auto c : {Case{"", "."}, Case{"/", "/"}, Case{"a//b/./c/", "a/b/c"}, Case{"/../a", "/a"},
                 Case{"../../x", "../../x"}, Case{"a/../..", ".."},
                 Case{"/p/x/../c.env", "/p/c.env"}, Case{"./", "."}}) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
  }
}

TEST(Paths, DirBaseExt) {
  for (auto c : {Case{"/a/b", "/a"}, Case{"a", "."}, Case{"/a", "/"}, Case{"/a/b/", "/a/b"}}) {
    EXPECT_EQ(Dir(c.in), c.want) << c.in;
  }
  for (auto c : {Case{"/a/b", "b"}, Case{"", "."}, Case{"///", "/"}, Case{"a/b//", "b"}}) {
    EXPECT_EQ(Base(c.in), c.want) << c.in;
  }
  EXPECT_EQ(Ext("x/a.tar.gz"), ".gz");
  EXPECT_EQ(Ext("x.d/a"), "");
}

TEST(Paths, JoinAndRel) {
  EXPECT_EQ(Join({"a", "", "b/../c"}), "a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join("/p", "/abs"), "/p/abs");
  EXPECT_EQ(*Rel("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*Rel("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*Rel("/a", "/a"), ".");
  // A relative base and an absolute target cannot be related, so Rel fails.
  EXPECT_FALSE(Rel("a", "/b"));
}

}  // namespace
}  // namespace vantor::base::path
