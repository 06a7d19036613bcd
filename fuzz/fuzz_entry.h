// What the fuzz targets share: the checks that stop a run, the temporary
// machine each fuzzing process works on, and the entry of each target, so
// that the regression test replays a kept input through the very code that
// found it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvfuzz {

// Points KV_MACHINE at a new, empty folder for this process (removed when
// the process ends), before the first layer call fixes the machine. A
// fuzzing run never touches the machine of the user who starts it.
void UseTemporaryMachine();

// A rule that an input broke: says which on stderr and traps, so that
// libFuzzer keeps the input as a crash and a replaying test fails.
[[noreturn]] void Violated(const char *rule, const char *file, int line);

// The targets' entries: each takes one input and returns 0.
int RunProfile(const uint8_t *data, size_t size);
int RunCommandLine(const uint8_t *data, size_t size);
int RunRegImport(const uint8_t *data, size_t size);
int RunCabinet(const uint8_t *data, size_t size);
int RunTrim(const uint8_t *data, size_t size);
int RunPaths(const uint8_t *data, size_t size);
int RunModule(const uint8_t *data, size_t size);

}  // namespace kvfuzz

#define KV_FUZZ_CHECK(condition)                                              \
    do {                                                                      \
        if (!(condition)) ::kvfuzz::Violated(#condition, __FILE__, __LINE__); \
    } while (0)

// The libFuzzer entry points of a fuzz program. The regression test builds
// the same sources with KV_FUZZ_REPLAY and calls the entries itself, on the
// machine its test main prepared.
#ifdef KV_FUZZ_REPLAY
#define KV_FUZZ_TARGET(entry)
#else
#define KV_FUZZ_TARGET(entry)                              \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) { \
        ::kvfuzz::UseTemporaryMachine();                   \
        return 0;                                          \
    }                                                      \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return entry(data, size); }
#endif
