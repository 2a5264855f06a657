#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vantor::workspaceid {

// SHA-256 of a byte string. Our own few lines instead of a crypto library: initialising one costs
// the daemon about 2 MiB of resident memory for a digest of a few dozen bytes per workspace.
std::array<uint8_t, 32> Sha256(std::string_view data);

}  // namespace vantor::workspaceid
