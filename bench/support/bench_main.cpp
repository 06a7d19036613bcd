// The main of every benchmark program: the machine is fixed before the
// first layer call.
#include "bench/support/bench_machine.h"

int main(int argc, char **argv) { return kvbench::RunOnTemporaryMachine(argc, argv); }
