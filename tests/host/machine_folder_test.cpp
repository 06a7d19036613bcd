// The machine folder as kvspool treats it: a folder the user named is used
// only when it is a machine (it carries the layer's marker, or it holds an
// older machine's drive and store), made only by `machine make`, and
// emptied only of what a machine is made of.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

namespace fs = std::filesystem;
using kvhost::ProcessRun;

constexpr const char *kMarker = "kvmachine.txt";

class MachineFolderTest : public kvhost::HostTest {
protected:
    MachineFolderTest() : HostTest("kvhost-machine") {}

    // A folder of the user's: a file at its top and one below, as a Wine
    // prefix or a home folder has them.
    void MakeUserFolder(const fs::path &folder) {
        fs::create_directories(folder / "drive_c" / "users");
        std::ofstream(folder / "system.reg") << "WINE REGISTRY Version 2";
        std::ofstream(folder / "drive_c" / "users" / "letter.txt") << "the user's own file";
    }

    void ExpectUserFolderWhole(const fs::path &folder) {
        EXPECT_EQ(kvhost::ReadFileBytes(folder / "system.reg"), "WINE REGISTRY Version 2");
        EXPECT_EQ(kvhost::ReadFileBytes(folder / "drive_c" / "users" / "letter.txt"), "the user's own file");
        EXPECT_FALSE(fs::exists(folder / kMarker));
        EXPECT_FALSE(fs::exists(folder / "store.db"));
    }
};

TEST_F(MachineFolderTest, AMissingMachineIsRefusedByEveryCommandButMake) {
    ASSERT_TRUE(fs::remove(machine_));
    const std::vector<std::vector<std::string>> commands = {{"printer", "list"},  {"machine", "show"},
                                                            {"machine", "reset"}, {"reg", "query", "HKLM\\SYSTEM"},
                                                            {"events"},           {"driver", "list"}};
    for (const std::vector<std::string> &command : commands) {
        ProcessRun run = Kvspool(command);
        EXPECT_EQ(run.exitCode, 2) << command[0] << " " << command[1 % command.size()] << ": " << run.out;
        EXPECT_NE(run.err.find(machine_.string() + " does not exist"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("machine make"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("No printers."), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(machine_)) << "made by " << command[0];
    }
    ProcessRun made = Kvspool({"machine", "make"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(fs::is_regular_file(machine_ / kMarker));
    ProcessRun list = Kvspool({"printer", "list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("No printers."), std::string::npos) << list.out;
}

TEST_F(MachineFolderTest, AFolderOfOtherFilesIsNeitherUsedNorEmptied) {
    MakeUserFolder(machine_);
    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {"machine", "reset"}, {"demo"}, {"printer", "list"}, {"machine", "make"}}) {
        ProcessRun run = Kvspool(command);
        EXPECT_NE(run.exitCode, 0) << command[0] << ": " << run.out;
        EXPECT_NE(run.err.find(machine_.string()), std::string::npos) << run.err;
        ExpectUserFolderWhole(machine_);
    }
}

TEST_F(MachineFolderTest, ResetAndDemoRemoveOnlyWhatAMachineIsMadeOf) {
    ASSERT_EQ(Kvspool({"machine", "make"}).exitCode, 0);
    ASSERT_EQ(Kvspool({"reg", "set", "HKCU\\Software\\Left", "Value", "--data", "x"}).exitCode, 0);
    std::ofstream(machine_ / "notes.txt") << "kept";
    fs::create_directories(machine_ / "saved");
    std::ofstream(machine_ / "saved" / "export.reg") << "kept too";
    std::ofstream(machine_ / "drive_c" / "on-the-drive.txt") << "part of the machine";

    ProcessRun reset = Kvspool({"machine", "reset"});
    ASSERT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_FALSE(fs::exists(machine_ / "drive_c"));
    for (const fs::directory_entry &entry : fs::directory_iterator(machine_))
        EXPECT_NE(entry.path().filename().string().rfind("store.db", 0), 0u) << entry.path();
    EXPECT_EQ(kvhost::ReadFileBytes(machine_ / "notes.txt"), "kept");
    EXPECT_EQ(kvhost::ReadFileBytes(machine_ / "saved" / "export.reg"), "kept too");
    EXPECT_TRUE(fs::is_regular_file(machine_ / kMarker)) << "the emptied folder is still a machine";
    ProcessRun query = Kvspool({"reg", "query", "HKCU\\Software\\Left"});
    EXPECT_NE(query.exitCode, 0) << "the registry was not emptied: " << query.out;

    std::ofstream(machine_ / "drive_c" / "on-the-drive.txt") << "part of the machine";
    ProcessRun demo = Kvspool({"demo"});
    ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
    EXPECT_FALSE(fs::exists(machine_ / "drive_c" / "on-the-drive.txt"));
    EXPECT_EQ(kvhost::ReadFileBytes(machine_ / "notes.txt"), "kept");
    EXPECT_EQ(kvhost::ReadFileBytes(machine_ / "saved" / "export.reg"), "kept too");
}

TEST_F(MachineFolderTest, AMachineMadeBeforeTheMarkerIsUsedAndMarked) {
    ASSERT_EQ(Kvspool({"machine", "make"}).exitCode, 0);
    ASSERT_EQ(Kvspool({"reg", "set", "HKCU\\Software\\Old", "Value", "--data", "x"}).exitCode, 0);
    ASSERT_TRUE(fs::remove(machine_ / kMarker));

    ProcessRun query = Kvspool({"reg", "query", "HKCU\\Software\\Old"});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    EXPECT_NE(query.out.find("Value"), std::string::npos) << query.out;
    EXPECT_TRUE(fs::is_regular_file(machine_ / kMarker)) << "the layer marks an old machine at its next use";
}

TEST_F(MachineFolderTest, MakeTakesANewOrEmptyFolder) {
    ASSERT_TRUE(fs::is_empty(machine_));
    ProcessRun made = Kvspool({"machine", "make"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(fs::is_regular_file(machine_ / kMarker));
    EXPECT_TRUE(fs::is_directory(machine_ / "drive_c" / "Windows"));
    // Made again, it is found: nothing changes, nothing is refused.
    EXPECT_EQ(Kvspool({"machine", "make"}).exitCode, 0);
}

// A store that cannot be read is named as the failure it is, never shown
// as a machine without printers.
TEST_F(MachineFolderTest, ADamagedStoreIsAFailureNotAnEmptyMachine) {
    ASSERT_EQ(Kvspool({"machine", "make"}).exitCode, 0);
    for (const fs::directory_entry &entry : fs::directory_iterator(machine_)) {
        if (entry.path().filename().string().rfind("store.db", 0) == 0) fs::remove(entry.path());
    }
    std::string garbage(8192, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
    kvhost::WriteFileBytes(machine_ / "store.db", garbage);
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"printer", "list"}, {"driver", "list"}, {"machine", "show"}}) {
        ProcessRun run = Kvspool(command);
        EXPECT_NE(run.exitCode, 0) << command[0] << ": " << run.out;
        EXPECT_EQ(run.out.find("No printers."), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("No printer drivers"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(" failed: ERROR_BADDB (1009): the registry's store is damaged"), std::string::npos)
            << command[0] << ": " << run.err;
    }
}

}  // namespace
