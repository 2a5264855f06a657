#pragma once

#include <string>
#include <vector>

namespace vantor::app {

// The program: parses args (argv[0] first), runs the chosen mode and returns the exit status.
int Main(const std::vector<std::string>& argv);

}  // namespace vantor::app
