/*
 * Hands the process arguments to app_main and returns its result as exit code.
 */
#include "main/app_main.h"

int main(int argc, char** argv) { return corvanta::shell::app_main(argc, argv); }
