// Prints the UI's TypeScript type of the task record (see CMakeLists.txt).
#include <cstdio>

#include "taskrecord/record.h"

int main() {
  std::fputs(vantor::taskrecord::TypeScriptInterface().c_str(), stdout);
  return 0;
}
