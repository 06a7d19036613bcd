// The inputs a fuzz target once failed on (fuzz/regressions/<target>/) and
// its seed corpus (fuzz/corpus/<target>/), replayed through the target's own
// entry, built here without libFuzzer. A broken rule stops the process with
// "kvfuzz: rule broken at ..." on stderr, and the test fails with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_entry.h"

namespace {

namespace fs = std::filesystem;

struct FuzzTarget {
    const char *name;
    int (*entry)(const uint8_t *data, size_t size);
};

void PrintTo(const FuzzTarget &target, std::ostream *out) { *out << target.name; }

const FuzzTarget kTargets[] = {
    {"profile", kvfuzz::RunProfile},
    {"command_line", kvfuzz::RunCommandLine},
    {"reg_import", kvfuzz::RunRegImport},
    {"cabinet", kvfuzz::RunCabinet},
    {"trim", kvfuzz::RunTrim},
    {"paths", kvfuzz::RunPaths},
    {"module", kvfuzz::RunModule},
};

std::vector<fs::path> FilesIn(const fs::path &folder) {
    std::vector<fs::path> files;
    if (!fs::is_directory(folder)) return files;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string Contents(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replays every file of fuzz/<kind>/<target>/ and returns how many there were.
size_t Replay(const FuzzTarget &target, const char *kind) {
    std::vector<fs::path> files = FilesIn(fs::path(KV_FUZZ_DIR) / kind / target.name);
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        std::string bytes = Contents(file);
        EXPECT_EQ(target.entry(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
    }
    return files.size();
}

class FuzzReplay : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplay, KeptRegressionsPassTheTargetsRules) {
    // A target without findings has no folder; one that has must not be empty.
    fs::path folder = fs::path(KV_FUZZ_DIR) / "regressions" / GetParam().name;
    size_t replayed = Replay(GetParam(), "regressions");
    if (fs::exists(folder)) {
        EXPECT_GT(replayed, 0u) << folder;
    }
}

TEST_P(FuzzReplay, SeedCorpusPassesTheTargetsRules) {
    EXPECT_GT(Replay(GetParam(), "corpus"), 0u) << "every target has seeds";
}

// The targets share one machine in this process, and each leaves its own
// files on it: every target's rules still hold when the others ran between
// two of its inputs (a target that took its view of the machine once, at its
// first input, took the others' files for its own).
TEST(FuzzReplayTogether, EachTargetKeepsItsRulesWhenTheOthersRanBetween) {
    for (const FuzzTarget &target : kTargets) {
        SCOPED_TRACE(target.name);
        Replay(target, "corpus");
        for (const FuzzTarget &other : kTargets) {
            if (&other != &target) Replay(other, "corpus");
        }
        Replay(target, "corpus");
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<FuzzTarget> &info) { return std::string(info.param.name); });

}  // namespace
