#pragma once

#include <string>

#include "base/result.h"

// The two ways scanning meets the layers above it, kept apart from the reconciler so that
// those layers depend on these alone.
namespace vantor::scanning {

// What the HTTP API may ask of scanning: everything again, or one repo or workspace.
class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual base::Status reloadAll() = 0;
  virtual base::Status refreshRepo(const std::string& repo_key) = 0;
  virtual base::Status refreshWorkspace(const std::string& workspace_key) = 0;
};

// Told after every application of a scan, with no lock held, that the catalog may have changed.
class CatalogListener {
 public:
  virtual ~CatalogListener() = default;
  virtual void CatalogChanged() = 0;
};

}  // namespace vantor::scanning
