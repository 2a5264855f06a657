#pragma once

#include "catalog/catalog.h"
#include "scanning/scan.h"
#include "velmorahost/wire.h"

namespace vantor::scanning {

// The host catalog turned into the same result as a standalone scan. Never fails.
ScanResult scanVelmoraCatalog(const catalog::Catalog* previous, const velmorahost::Catalog& host);

}  // namespace vantor::scanning
