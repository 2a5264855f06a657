#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "envplan/envplan.h"

// Resource documents of a workspace (resources.yaml, links.yaml and resources/*.yaml inside its
// .vantor directory): their records, where they are found, and how one workspace's documents are
// loaded, expanded and validated together.
namespace vantor::resources {

// A machine that links may name by id instead of writing a host name.
struct Host {
  std::string ID;
  std::string Name;
  std::string Hostname;  // the host part used in URLs
  std::string Description;
  std::vector<std::string> Tags;
};

// A reference to something outside the document; Type "vantor-task" names a task.
struct Ref {
  std::string Type;
  std::string Provider;
  std::string Key;
};

// One URL of a resource, written whole (URL) or built from its parts.
struct Link {
  std::string Name;
  std::string URL;  // when not blank, the parts below are ignored
  std::string Protocol;
  std::string Host;
  std::string HostRef;  // id of a Host of the same workspace, used when Host is blank
  int Port = 0;         // 0 or less: none
  std::string Path;
  std::string Access;
  std::string Description;
  std::optional<bool> Openable;  // absent: true exactly for http:// and https:// URLs
};

struct Resource {
  std::string ID;  // the local identifier, unique within its workspace
  std::string Name;
  std::string Kind;
  std::string ProjectKey;
  std::string Description;
  std::vector<std::string> Aliases;
  std::vector<std::string> Tags;
  std::vector<std::string> Owners;
  std::vector<Ref> Refs;
  std::vector<Link> Links;
  std::string SourcePath;  // set by the loader: the cleaned path of the document
};

// One YAML document.
struct Document {
  std::string Version;
  std::vector<Host> Hosts;
  std::vector<Resource> Resources;
};

// The documents of one workspace.
struct LoadResult {
  std::vector<Host> Hosts;               // load order
  std::vector<Resource> Resources;       // load order, SourcePath set
  std::vector<std::string> ConfigPaths;  // cleaned, sorted
};

// Resolves ${NAME} references in documents: the value when found, std::nullopt otherwise. An empty
// function means no lookup (references stay as written).
using Lookup = envplan::LookupFunc;

// The resource document paths of a worktree: .vantor/links.yaml, .vantor/resources.yaml and
// .vantor/resources/*.yaml, those that exist, sorted. Fails only for a blank root.
base::Result<std::vector<std::string>> DiscoverConfigPaths(std::string_view worktree_root);

// Loads the documents in order, expands references through lookup and validates ids and required
// fields across all of them. Any failure fails the whole load.
base::Result<LoadResult> LoadFiles(const std::vector<std::string>& paths, const Lookup& lookup);

// DiscoverConfigPaths, then LoadFiles.
base::Result<LoadResult> LoadWorkspace(std::string_view worktree_root, const Lookup& lookup);

// Decodes one document non-strictly: unknown keys are ignored, a wrong value type is an error.
base::Result<Document> decodeDocument(std::string_view text);

}  // namespace vantor::resources
