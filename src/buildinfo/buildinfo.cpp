/*
 * Builds the version strings from values the build writes into buildinfo_values.h and formats them
 * as text.
 */
#include "buildinfo/buildinfo.h"

#include "buildinfo_values.h"

namespace vantor::buildinfo {

const std::string Base = VANTOR_BI_BASE;
const std::string Commit = VANTOR_BI_COMMIT;
const std::string BuildTime = VANTOR_BI_BUILD_TIME;
const std::string Variant = VANTOR_BI_VARIANT;
// Defined after Base and Commit because objects in one file are initialised in the order they are
// defined.
const std::string Version = "v" + Base + "-" + VANTOR_BI_STAMP + "-g" + Commit;

std::string VersionText() {
  return "vantor " + Version + "\nbase: " + Base + "\ncommit: " + Commit + "\nbuilt: " + BuildTime +
         "\nvariant: " + Variant;
}

}  // namespace vantor::buildinfo
