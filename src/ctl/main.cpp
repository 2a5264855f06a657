/*
 * Passes the command line to Main and returns its result as the exit status.
 */
#include "ctl/cli.h"

int main(int argc, char** argv) { return vantor::ctl::Main(argc, argv); }
