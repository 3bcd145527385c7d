#pragma once
// The program's main function. Main thread only; returns the process's exit code only on failures
// before the run loop (the run loop ends the process itself).

namespace corvanta::shell {

int app_main(int argc, char** argv);

}  // namespace corvanta::shell
