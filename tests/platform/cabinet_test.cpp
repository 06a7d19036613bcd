// What only the layer shows of SetupIterateCabinetW: the caller's rights
// under Program Files, links that lead out of the machine, members' times
// in a zone set by TZ, and its fault point, over cabinets made with gcab.
// What a Win32 program sees of a cabinet's iteration is in the portable
// suite (tests/portable/cabinet_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kv_layer.h"
#include "support/cabinet_recorder.h"
#include "support/fault_scope.h"
#include "support/layer_paths.h"
#include "win32.h"

namespace fs = std::filesystem;

namespace {

using kvtest::HostPath;
using kvtest::MachineRoot;

void WriteHostFile(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadHostFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Bytes that do not compress, so a cut through the cabinet cuts member data.
std::string Noise(size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

struct Member {
    std::string name;  // relative, "/" between folders; gcab stores "\"
    std::string content;
};

using kvtest::Recorder;
using kvtest::Seen;

// The time the members' files are given before they go into a cabinet:
// 2021-03-04 05:06:08, daylight saving time as the zone has it.
std::tm MemberTime() {
    std::tm time{};
    time.tm_year = 2021 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 4;
    time.tm_hour = 5;
    time.tm_min = 6;
    time.tm_sec = 8;
    time.tm_isdst = -1;
    return time;
}

class CabinetTest : public testing::Test {
protected:
    void SetUp() override {
        if (std::system("gcab --version > /dev/null 2>&1") != 0) {
            GTEST_SKIP() << "gcab is not installed, so no cabinet can be made for these tests";
        }
        fs::create_directories(HostPath(L"C:\\cabs"));
        fs::remove_all(HostPath(L"C:\\out"));
        fs::create_directories(HostPath(L"C:\\out\\sub"));
    }

    // Makes C:\cabs\<name> holding the members; MSZIP-compressed or stored.
    std::wstring MakeCabinet(const std::string &name, const std::vector<Member> &members, bool compressed) {
        std::string source = MachineRoot() + "/cabsrc-" + name;
        fs::remove_all(source);
        std::string command = "cd '" + source + "' && gcab -c " + (compressed ? "-z " : "") + "'" +
                              HostPath(L"C:\\cabs") + "/" + name + "'";
        std::tm local = MemberTime();
        struct utimbuf times = {std::mktime(&local), std::mktime(&local)};
        for (const Member &member : members) {
            WriteHostFile(source + "/" + member.name, member.content);
            utime((source + "/" + member.name).c_str(), &times);
            command += " '" + member.name + "'";
        }
        command += " > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return L"C:\\cabs\\" + std::wstring(name.begin(), name.end());
    }

    std::wstring MakeStandardCabinet(bool compressed) {
        return MakeCabinet("t.cab", {{"a.txt", "hello\n"}, {"sub/b.dat", Noise(100000)}}, compressed);
    }
};

TEST_F(CabinetTest, ProgramFilesTakesAdministratorRights) {
    std::wstring cabinet = MakeCabinet("one.cab", {{"a.txt", "hello\n"}}, true);
    Recorder recorder;
    recorder.targetFolder = L"C:\\Program Files";
    // An earlier round of the test may have left its member.
    fs::remove(HostPath(L"C:\\Program Files\\a.txt"));
    KvSetAdministrator(FALSE);
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    DWORD error = GetLastError();
    KvSetAdministrator(TRUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(fs::exists(HostPath(L"C:\\Program Files\\a.txt")));

    recorder.seen.clear();
    EXPECT_TRUE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder)) << GetLastError();
    EXPECT_EQ(ReadHostFile(HostPath(L"C:\\Program Files\\a.txt")), "hello\n");
    fs::remove(HostPath(L"C:\\Program Files\\a.txt"));
}

// A link planted at a member's target, or in the cabinet's place, that
// leads out of the machine: nothing is written or read through it.
TEST_F(CabinetTest, LinksThatLeadOutAreNeitherWrittenNorRead) {
    std::wstring cabinet = MakeCabinet("linked.cab", {{"a.txt", "hello\n"}}, true);
    kvtest::OutsideFolder outside;
    ASSERT_FALSE(outside.Path().empty());
    const fs::path victim = outside.Path() / "victim.txt";
    WriteHostFile(victim.string(), "host data");
    Recorder recorder;
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, recorder.targetFolder.c_str(), nullptr) == ERROR_SUCCESS ||
                  GetLastError() == ERROR_ALREADY_EXISTS,
              true);
    fs::remove(HostPath(L"C:\\out\\a.txt"));
    fs::create_symlink(victim, HostPath(L"C:\\out\\a.txt"));
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadHostFile(victim.string()), "host data");
    fs::remove(HostPath(L"C:\\out\\a.txt"));

    fs::copy_file(HostPath(cabinet), outside.Path() / "outside.cab");
    fs::create_symlink(outside.Path() / "outside.cab", HostPath(L"C:\\cabs\\planted.cab"));
    recorder.seen.clear();
    EXPECT_FALSE(SetupIterateCabinetW(L"C:\\cabs\\planted.cab", 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(recorder.seen.empty());
    fs::remove(HostPath(L"C:\\cabs\\planted.cab"));
}

// The TZ setting for the length of a test, and the zone as it was after.
class ZoneScope {
public:
    explicit ZoneScope(const char *zone) {
        const char *before = std::getenv("TZ");
        had_ = before != nullptr;
        if (had_) before_ = before;
        Set(zone);
    }
    ZoneScope(const ZoneScope &) = delete;
    ZoneScope &operator=(const ZoneScope &) = delete;
    ~ZoneScope() {
        if (had_)
            setenv("TZ", before_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Only the setting: whoever converts times must read it.
    void Set(const char *zone) { setenv("TZ", zone, 1); }

private:
    bool had_ = false;
    std::string before_;
};

// A member's file time is the cabinet's local time (2021-03-04 05:06:08) in
// the zone in force when the cabinet is iterated: daylight saving time where
// the date has it, and a zone changed between two iterations is the one
// the second takes.
TEST_F(CabinetTest, MemberTimesAreLocalTimesOfTheZoneInForce) {
    // gcab writes the members' times as UTC sees them: made in UTC, the
    // cabinet holds 05:06:08. The zones below are POSIX rules, so that no
    // zone file is needed; Australian eastern time keeps daylight saving
    // time (UTC+11) in March, US eastern time does not yet (UTC-5).
    ZoneScope zone("UTC0");
    std::wstring cabinet = MakeCabinet("zones.cab", {{"a.txt", "hello\n"}}, true);
    std::tm given = MemberTime();
    const std::time_t asUtc = timegm(&given);
    struct Case {
        const char *zone;
        std::time_t expected;
    };
    const Case cases[] = {
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", asUtc - 11 * 3600},
        {"UTC0", asUtc},
        {"EST5EDT,M3.2.0,M11.1.0", asUtc + 5 * 3600},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", asUtc - 11 * 3600},
    };
    for (const Case &c : cases) {
        zone.Set(c.zone);
        fs::remove(HostPath(L"C:\\out\\a.txt"));
        Recorder recorder;
        ASSERT_TRUE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder)) << GetLastError();
        struct stat info {};
        ASSERT_EQ(stat(HostPath(L"C:\\out\\a.txt").c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime, c.expected) << c.zone;
        EXPECT_EQ(info.st_atime, c.expected) << c.zone;
    }
    fs::remove(HostPath(L"C:\\out\\a.txt"));
}

TEST_F(CabinetTest, ArmedFaultFailsBeforeTheCallbackIsCalled) {
    std::wstring cabinet = MakeStandardCabinet(true);
    Recorder recorder;
    kvtest::FaultScope fault(KV_FAULT(SetupIterateCabinetW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(recorder.seen.empty());
}

}  // namespace
