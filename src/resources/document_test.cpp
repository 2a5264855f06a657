/*
 * Tests discovery, loading and validation of resource documents against files written to a
 * temporary directory. Discovery tests pin which files under .vantor are picked up and in what
 * order; loading tests check expansion through a map-backed lookup, the effect of having no
 * lookup, and that empty documents load. A table of failing workspaces checks the exact message
 * for each validation and decode error, with "{R}" standing for the .vantor directory.
 */
#include "resources/document.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "base/strings.h"
#include "base/testutil.h"

namespace vantor::resources {
namespace {

using testutil::TempDir;

// Replaces every "{R}" with the root.
std::string Subst(std::string s, const std::string& root) {
  // Three is the length of "{R}"; the loop runs until no "{R}" is left.
  for (size_t at; (at = s.find("{R}")) != std::string::npos;) s.replace(at, 3, root);
  return s;
}

// The map is moved into the closure so the Lookup owns it; a name not in the map yields nullopt,
// which lets "${ENV:-dev}" fall back to "dev".
Lookup MapLookup(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view name) -> std::optional<std::string> {
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Only links.yaml, resources.yaml and direct *.yaml children of resources/ qualify; "c.yml",
// "D.YAML", "sub/e.yaml" and "other.yaml" are left out, while ".hidden.yaml" is kept.
TEST(DiscoverConfigPaths, FindsTheDocumentsInByteOrder) {
  TempDir d;
  d.Write(".vantor/resources.yaml", "");
  d.Write(".vantor/links.yaml", "");
  d.Write(".vantor/resources/b.yaml", "");
  d.Write(".vantor/resources/.hidden.yaml", "");
  d.Write(".vantor/resources/a.yaml", "");
  d.Write(".vantor/resources/c.yml", "");
  d.Write(".vantor/resources/D.YAML", "");
  d.Write(".vantor/resources/sub/e.yaml", "");
  d.Write(".vantor/other.yaml", "");
  // The root carries "/./", but the returned paths are compared with clean ones built by d.Path.
  auto paths = DiscoverConfigPaths(d.path() + "/./");
  ASSERT_TRUE(paths.has_value()) << paths.error().Message();
  std::string v = d.Path(".vantor");
  EXPECT_EQ(*paths, (std::vector<std::string>{v + "/links.yaml", v + "/resources.yaml",
                                              v + "/resources/.hidden.yaml",
                                              v + "/resources/a.yaml", v + "/resources/b.yaml"}));
}

TEST(DiscoverConfigPaths, NoDocumentsIsNoError) {
  TempDir d;
  auto paths = DiscoverConfigPaths(d.path());
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(paths->empty());
  // A null Lookup is allowed, and a workspace with no documents loads as empty rather than
  // failing.
  auto loaded = LoadWorkspace(d.path(), nullptr);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->Resources.empty());
  EXPECT_TRUE(loaded->ConfigPaths.empty());
}

TEST(DiscoverConfigPaths, BlankRootFails) {
  EXPECT_EQ(DiscoverConfigPaths(" \t").error().Message(), "worktree root missing");
  EXPECT_EQ(LoadWorkspace("", nullptr).error().Message(), "worktree root missing");
}

// a.yaml sits under resources/, so it sorts and loads after links.yaml; the "docs" resource
// therefore comes first.
TEST(LoadWorkspace, LoadsInPathOrderWithExpansion) {
  TempDir d;
  d.Write(".vantor/resources/a.yaml", R"(
version: 2
resources:
  - id: ${SVC_ID}
    name: API ${ENV:-dev}
    kind: " database "
    aliases: [one, "${SVC_ID}-alias"]
    refs:
      - {type: vantor-task, key: "${TASK}", provider: local}
    links:
      - {name: shell, url: "ssh://box"}
      - {name: admin, url: "ssh://box/admin", openable: true}
      - {name: web, host: "${HOST}", port: 8080, path: api, openable: false}
)");
  d.Write(".vantor/links.yaml", R"(
hosts:
  - id: db
    name: Database
    hostname: db.${DOMAIN}
    tags: [x]
    unknownKey: ignored
resources:
  - id: docs
    name: Docs
    links: [{url: "https://docs.example"}]
)");
  // ENV is deliberately absent from the map so the name exercises its ":-dev" default.
  auto loaded = LoadWorkspace(
      d.path(),
      MapLookup({{"SVC_ID", "api"}, {"TASK", "shop:web"}, {"HOST", "box"}, {"DOMAIN", "local"}}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  std::string links = d.Path(".vantor/links.yaml");
  std::string a = d.Path(".vantor/resources/a.yaml");
  EXPECT_EQ(loaded->ConfigPaths, (std::vector<std::string>{links, a}));
  ASSERT_EQ(loaded->Hosts.size(), 1u);
  EXPECT_EQ(loaded->Hosts[0].Hostname, "db.local");
  EXPECT_EQ(loaded->Hosts[0].Tags, std::vector<std::string>{"x"});

  ASSERT_EQ(loaded->Resources.size(), 2u);
  EXPECT_EQ(loaded->Resources[0].ID, "docs");
  EXPECT_EQ(loaded->Resources[0].SourcePath, links);
  const Resource& r = loaded->Resources[1];
  EXPECT_EQ(r.ID, "api");
  EXPECT_EQ(r.Name, "API dev");
  EXPECT_EQ(r.Kind, " database ");  // trimmed only when resolved
  EXPECT_EQ(r.Aliases, (std::vector<std::string>{"one", "api-alias"}));
  EXPECT_EQ(r.SourcePath, a);
  ASSERT_EQ(r.Refs.size(), 1u);
  EXPECT_EQ(r.Refs[0].Type, "vantor-task");
  EXPECT_EQ(r.Refs[0].Provider, "local");
  EXPECT_EQ(r.Refs[0].Key, "shop:web");
  ASSERT_EQ(r.Links.size(), 3u);
  EXPECT_EQ(r.Links[0].Openable, std::nullopt);
  EXPECT_EQ(r.Links[1].Openable, std::optional<bool>(true));
  EXPECT_EQ(r.Links[2].Host, "box");
  EXPECT_EQ(r.Links[2].Port, 8080);
  EXPECT_EQ(r.Links[2].Openable, std::optional<bool>(false));
}

TEST(LoadFiles, WithoutLookupNothingIsExpanded) {
  TempDir d;
  // Without a lookup the references survive as text, and since "${SVC_ID}" is not blank the id
  // check passes.
  std::string p = d.Write("r.yaml", "resources: [{id: '${SVC_ID}', name: 'n ${X:-y}'}]\n");
  auto loaded = LoadFiles({p}, nullptr);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Resources[0].ID, "${SVC_ID}");
  EXPECT_EQ(loaded->Resources[0].Name, "n ${X:-y}");
}

TEST(LoadFiles, EmptyAndCommentOnlyDocumentsLoad) {
  TempDir d;
  std::string a = d.Write("a.yaml", "");
  std::string b = d.Write("b.yaml", "# nothing here\n");
  std::string c = d.Write("c.yaml", "version: v1\n");
  // The "//" spelling is cleaned, and ConfigPaths comes back sorted as a, b, c although the input
  // order was c, a, b.
  auto loaded = LoadFiles({c, d.path() + "//a.yaml", b}, nullptr);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->ConfigPaths, (std::vector<std::string>{a, b, c}));
}

// One failing workspace per row; "{R}" in the files and the message stands for the root.
struct FailCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // relative to .vantor
  const char* want;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
class LoadFailure : public testing::TestWithParam<FailCase> {};

TEST_P(LoadFailure, NamesTheProblem) {
  TempDir d;
  for (const auto& [rel, text] : GetParam().files) d.Write(std::string(".vantor/") + rel, text);
  // EMPTY maps to an empty string so a row can make a field blank only after expansion.
  auto loaded = LoadWorkspace(d.path(), MapLookup({{"EMPTY", ""}}));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), Subst(GetParam().want, d.Path(".vantor")));
}

// In duplicate_resource, b.yaml is written first but resources.yaml sorts first, so it is named as
// the earlier file. In separate_namespaces, host x and the first resource x coexist and only the
// second resource x fails. In resource_id_unresolved, SVC_ID is not in the lookup and the id
// expands to blank.
INSTANTIATE_TEST_SUITE_P(
    Resources, LoadFailure,
    testing::Values(
        FailCase{"host_id",
                 {{"links.yaml", "hosts: [{name: n, hostname: h}]"}},
                 "{R}/links.yaml: host.id missing"},
        FailCase{"host_name",
                 {{"links.yaml", "hosts: [{id: db, name: ' ', hostname: h}]"}},
                 "{R}/links.yaml: host.name missing for \"db\""},
        FailCase{"host_hostname",
                 {{"links.yaml", "hosts: [{id: db, name: Database}]"}},
                 "{R}/links.yaml: host.hostname missing for \"db\""},
        FailCase{"duplicate_host",
                 {{"links.yaml", "hosts: [{id: db, name: a, hostname: h}]"},
                  {"resources/x.yaml", "hosts: [{id: db, name: b, hostname: h}]"}},
                 "duplicate host id \"db\" in {R}/links.yaml and {R}/resources/x.yaml"},
        FailCase{"resource_id",
                 {{"resources.yaml", "resources: [{name: n}]"}},
                 "{R}/resources.yaml: resource.id missing"},
        FailCase{"resource_id_unresolved",
                 {{"resources.yaml", "resources: [{id: '${SVC_ID}', name: n}]"}},
                 "{R}/resources.yaml: resource.id missing"},
        FailCase{"resource_name",
                 {{"resources.yaml", "resources: [{id: api, name: '${EMPTY}'}]"}},
                 "{R}/resources.yaml: resource.name missing for \"api\""},
        FailCase{"duplicate_resource",
                 {{"resources/b.yaml", "resources: [{id: api, name: b}]"},
                  {"resources.yaml", "resources: [{id: api, name: a}]"}},
                 "duplicate resource id \"api\" in {R}/resources.yaml and {R}/resources/b.yaml"},
        // Host and resource ids do not collide.
        FailCase{"separate_namespaces",
                 {{"links.yaml",
                   "hosts: [{id: x, name: n, hostname: h}]\n"
                   "resources: [{id: x, name: n}, {id: x, name: m}]"}},
                 "duplicate resource id \"x\" in {R}/links.yaml and {R}/links.yaml"},
        FailCase{"directory_document",
                 {{"resources/x.yaml/keep", ""}},
                 "read {R}/resources/x.yaml: is a directory"},
        FailCase{"wrong_port_type",
                 {{"links.yaml",
                   "resources:\n  - id: a\n    name: a\n    links:\n"
                   "      - port: abc\n"}},
                 "yaml: line 5, column 15: cannot decode !!str \"abc\" into int for key \"port\""},
        FailCase{"quoted_port",
                 {{"links.yaml", "resources: [{id: a, name: a, links: [{port: '80'}]}]"}},
                 "yaml: line 1, column 45: cannot decode !!str \"80\" into int for key \"port\""},
        FailCase{"wrong_openable",
                 {{"links.yaml", "resources: [{id: a, name: a, links: [{openable: maybe}]}]"}},
                 "yaml: line 1, column 49: cannot decode !!str \"maybe\" into bool for key "
                 "\"openable\""},
        FailCase{"document_not_mapping",
                 {{"links.yaml", "- a\n- b\n"}},
                 "yaml: line 1, column 1: cannot decode !!seq into mapping"},
        FailCase{"resources_not_list",
                 {{"links.yaml", "resources: {id: a}\n"}},
                 "yaml: line 1, column 12: cannot decode !!map into list of mappings for key "
                 "\"resources\""},
        FailCase{"two_documents",
                 {{"links.yaml", "version: v1\n---\nversion: v2\n"}},
                 "yaml: line 2, column 1: more than one document"}),
    [](const auto& i) { return std::string(i.param.name); });

// A missing path given straight to LoadFiles is an error, unlike a candidate skipped during
// discovery, and the read error keeps its not-exist kind.
TEST(LoadFiles, MissingFileFailsWithTheReadError) {
  TempDir d;
  auto loaded = LoadFiles({d.Path("gone.yaml")}, nullptr);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().IsNotExist());
}

}  // namespace
}  // namespace vantor::resources
