#pragma once

// The vantorctl command line: parses argv and runs the chosen command; returns the exit status.
namespace vantor::ctl {

int Main(int argc, char** argv);

}  // namespace vantor::ctl
