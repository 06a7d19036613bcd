// kvspool run again as a child process, for a check that could take the
// program down (loading a module whose start-up code crashes): the child
// does it, and the parent reads what the child wrote. Per target.
#pragma once

#include <string>
#include <vector>

namespace kvspool {

// Runs this program with `args` (after the program's own name), in the same
// environment (the same machine), and waits for its end. Its stdout is
// returned; stderr goes where the parent's goes. *exitCode is the child's
// exit code, or 128 + the signal (Linux) / the exception code (Windows)
// when it crashed. False, with a problem text, when it could not start.
bool RunSelf(const std::vector<std::string> &args, std::string *output, int *exitCode, std::string *problem);

}  // namespace kvspool
