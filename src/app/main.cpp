/*
 * Copies argc/argv into strings and returns Main's exit status.
 */
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return vantor::app::Main(args);
}
