/*
 * Checks the wire encoders and decoders end to end. It covers key order and omitted optionals when
 * encoding, null versus empty rootDirs, lenient decoding of unknown and null keys, and one
 * parameterized case per type error with its exact message. It also checks that the runtime
 * registration trims its address and writes its start time in UTC, without a fraction, whatever
 * the local zone.
 */
#include "velmorahost/wire.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

namespace vantor::velmorahost {
namespace {

using nlohmann::json;

TEST(Wire, CatalogEncodesInOrderAndOmitsEmptyOptionals) {
  Catalog c;
  c.Version = 3;
  // The largest uint64 is past int64's range, so it shows that Generation survives the round trip
  // through the unsigned path.
  c.Generation = 18446744073709551615ull;
  c.Projects = {{"p1", "api", "/src/api"}};
  // The first workspace has every optional empty, so only velmoraProjectId, rootDir and archived
  // appear for it.
  c.Workspaces = {{"p1", "", "/src/api", "", "", false},
                  {"p1", "t7", "/wt/t7", "Fix <login>", "fix/login", true}};
  EXPECT_EQ(base::EncodeJson(ToJson(c)),
            R"({"version":3,"generation":18446744073709551615,)"
            R"("projects":[{"velmoraProjectId":"p1","name":"api","repoRoot":"/src/api"}],)"
            R"("workspaces":[{"velmoraProjectId":"p1","rootDir":"/src/api","archived":false},)"
            R"({"velmoraProjectId":"p1","velmoraTaskId":"t7","rootDir":"/wt/t7",)"
            R"("label":"Fix \u003clogin\u003e","branch":"fix/login","archived":true}]})");

  // Decoding the encoded text and encoding it again must give the same bytes.
  auto back = DecodeCatalog(json::parse(base::EncodeJson(ToJson(c))));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(base::EncodeJson(ToJson(*back)), base::EncodeJson(ToJson(c)));
}

TEST(Wire, ContextRootDirsKeepNullApartFromEmpty) {
  Context c;
  c.Scope = "project";
  EXPECT_EQ(base::EncodeJson(ToJson(c)), R"({"scope":"project","rootDirs":null})");
  // An engaged empty vector encodes as [] rather than null.
  c.RootDirs.emplace();
  EXPECT_EQ(base::EncodeJson(ToJson(c)), R"({"scope":"project","rootDirs":[]})");
  c = Context{"p", "t", "task", std::vector<std::string>{"/a", "/b"}, "T", "http://h/back"};
  EXPECT_EQ(base::EncodeJson(ToJson(c)),
            R"({"velmoraProjectId":"p","velmoraTaskId":"t","scope":"task",)"
            R"("rootDirs":["/a","/b"],"label":"T","returnUrl":"http://h/back"})");

  // An absent key must decode to nullopt, while [] below must decode to an engaged empty vector.
  auto absent = DecodeContext(json::parse(R"({"scope":"all"})"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->RootDirs.has_value());
  auto empty = DecodeContext(json::parse(R"({"scope":"all","rootDirs":[]})"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->RootDirs.has_value());
  EXPECT_TRUE(empty->RootDirs->empty());
}

TEST(Wire, DecodeIgnoresUnknownKeysAndNulls) {
  // generation, name and workspaces are null and must keep their defaults, while extra and color
  // must be ignored.
  auto c = DecodeCatalog(json::parse(R"({
    "version": 2, "generation": null, "extra": {"deep": [1, 2]},
    "projects": [{"velmoraProjectId": "p", "name": null, "repoRoot": "/r", "color": "red"}],
    "workspaces": null})"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Version, 2);
  EXPECT_EQ(c->Generation, 0u);
  ASSERT_EQ(c->Projects.size(), 1u);
  EXPECT_EQ(c->Projects[0].VelmoraProjectID, "p");
  EXPECT_EQ(c->Projects[0].Name, "");
  EXPECT_EQ(c->Projects[0].RepoRoot, "/r");
  EXPECT_TRUE(c->Workspaces.empty());
}

struct BadCase {
  const char* name;
  const char* kind;  // "catalog", "context" or "registration"
  const char* json;
  const char* want;
};

class WireDecodeError : public testing::TestWithParam<BadCase> {};

// Every case decodes with the path "data", so each expected message starts with it.
TEST_P(WireDecodeError, NamesThePath) {
  json j = json::parse(GetParam().json);
  std::string kind = GetParam().kind;
  base::Error err;
  if (kind == "catalog") {
    auto r = DecodeCatalog(j, "data");
    ASSERT_FALSE(r);
    err = r.error();
  } else if (kind == "context") {
    auto r = DecodeContext(j, "data");
    ASSERT_FALSE(r);
    err = r.error();
  } else {
    auto r = DecodeRuntimeRegistration(j, "data");
    ASSERT_FALSE(r);
    err = r.error();
  }
  EXPECT_EQ(err.Message(), GetParam().want);
}

// Each case's name becomes its test name through the lambda, so names must be unique valid
// identifiers. The fractional version case expects "got number" because floats report as number.
INSTANTIATE_TEST_SUITE_P(
    Types, WireDecodeError,
    testing::Values(BadCase{"not_object", "catalog", "[]", "data: want object, got array"},
                    BadCase{"version_string", "catalog", R"({"version":"7"})",
                            "data.version: want integer, got string"},
                    BadCase{"version_fraction", "catalog", R"({"version":7.5})",
                            "data.version: want integer, got number"},
                    BadCase{"generation_negative", "catalog", R"({"generation":-1})",
                            "data.generation: want unsigned integer, got number"},
                    BadCase{"projects_object", "catalog", R"({"projects":{}})",
                            "data.projects: want array, got object"},
                    BadCase{"project_name_number", "catalog",
                            R"({"projects":[{"name":"a"},{"name":5}]})",
                            "data.projects[1].name: want string, got number"},
                    BadCase{"archived_string", "catalog", R"({"workspaces":[{"archived":"yes"}]})",
                            "data.workspaces[0].archived: want boolean, got string"},
                    BadCase{"root_dir_item", "context", R"({"rootDirs":["/a",1]})",
                            "data.rootDirs[1]: want string, got number"},
                    BadCase{"scope_bool", "context", R"({"scope":true})",
                            "data.scope: want string, got boolean"},
                    BadCase{"pid_string", "registration", R"({"pid":"42"})",
                            "data.pid: want integer, got string"}),
    [](const auto& info) { return std::string(info.param.name); });

// Switches TZ to a zone other than UTC and restores it at the end; EXPECT_EQ does not abort the
// test, so the restore always runs.
TEST(Wire, RuntimeRegistrationIsUtcWithoutFraction) {
  // Run in a zone far from UTC so that local formatting would show.
  const char* old_tz = getenv("TZ");
  // The pointer from getenv may not survive setenv, so its value is copied first.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();

  // 2024-03-09T14:05:00.123456789Z
  auto t = base::SysTime(std::chrono::seconds(1709993100)) + std::chrono::nanoseconds(123456789);
  // The padded address checks trimming.
  RuntimeRegistration r = NewRuntimeRegistration(" 127.0.0.1:4321\n", 42, t);
  EXPECT_EQ(base::EncodeJson(ToJson(r)),
            R"({"listenAddr":"127.0.0.1:4321","apiPrefix":"/vantor/api",)"
            R"("uiPrefix":"/vantor/velmora","pid":42,"startedAt":"2024-03-09T14:05:00Z"})");

  // If TZ was unset before, it is unset again rather than set to an empty string.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vantor::velmorahost
