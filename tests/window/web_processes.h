#pragma once
// The page processes of a program's web view, found as the kernel lists them.

#include <vector>

namespace corvanta::test {

// The running (not yet reaped) WebKitWebProcess processes with `ancestor` among their ancestors: the
// engine starts them as the program's children, perhaps through a sandbox launcher.
std::vector<int> web_processes_of(int ancestor);

}  // namespace corvanta::test
