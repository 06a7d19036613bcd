// SetupIterateCabinetW over real cabinets made with gcab.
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

// The members' file time: 2021-03-04 05:06:08 local time.
constexpr WORD kMemberDosDate = ((2021 - 1980) << 9) | (3 << 5) | 4;
constexpr WORD kMemberDosTime = (5 << 11) | (6 << 5) | (8 / 2);

struct Member {
    std::string name;  // relative, "/" between folders; gcab stores "\"
    std::string content;
};

// What the callback saw, one entry per notification.
struct Seen {
    UINT notification = 0;
    std::wstring name;  // NameInCabinet, or CabinetFile for CABINETINFO
    std::wstring path;  // CabinetPath for CABINETINFO, Param2 for FILEINCABINET
    DWORD fileSize = 0;
    WORD dosDate = 0, dosTime = 0, dosAttribs = 0;
    bool targetWasEmpty = false;
    std::wstring target, source;
    UINT win32Error = 0;
};

// A callback that extracts into a folder unless told otherwise per member.
struct Recorder {
    std::wstring targetFolder = L"C:\\out";
    std::map<std::wstring, UINT> operation;    // by NameInCabinet; DOIT when absent
    std::map<std::wstring, std::wstring> targetFor;  // by NameInCabinet; folder + name when absent
    DWORD abortError = NO_ERROR;                // written into Win32Error with FILEOP_ABORT
    UINT extractedAnswer = NO_ERROR;
    std::vector<Seen> seen;

    static UINT CALLBACK Callback(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2) {
        return static_cast<Recorder *>(context)->On(notification, param1, param2);
    }

    UINT On(UINT notification, UINT_PTR param1, UINT_PTR param2) {
        Seen entry;
        entry.notification = notification;
        if (notification == SPFILENOTIFY_CABINETINFO) {
            auto *info = reinterpret_cast<CABINET_INFO_W *>(param1);
            entry.name = info->CabinetFile;
            entry.path = info->CabinetPath;
            seen.push_back(entry);
            return NO_ERROR;
        }
        if (notification == SPFILENOTIFY_FILEINCABINET) {
            auto *info = reinterpret_cast<FILE_IN_CABINET_INFO_W *>(param1);
            entry.name = info->NameInCabinet;
            entry.path = reinterpret_cast<PCWSTR>(param2);
            entry.fileSize = info->FileSize;
            entry.dosDate = info->DosDate;
            entry.dosTime = info->DosTime;
            entry.dosAttribs = info->DosAttribs;
            entry.targetWasEmpty = info->FullTargetName[0] == L'\0';
            entry.win32Error = info->Win32Error;
            seen.push_back(entry);
            auto chosen = operation.find(entry.name);
            UINT answer = chosen == operation.end() ? FILEOP_DOIT : chosen->second;
            if (answer == FILEOP_ABORT) info->Win32Error = abortError;
            auto fixed = targetFor.find(entry.name);
            std::wstring target = fixed != targetFor.end() ? fixed->second : targetFolder + L"\\" + entry.name;
            wcsncpy_s(info->FullTargetName, MAX_PATH, target.c_str(), target.size());
            return answer;
        }
        if (notification == SPFILENOTIFY_FILEEXTRACTED) {
            auto *paths = reinterpret_cast<FILEPATHS_W *>(param1);
            entry.target = paths->Target;
            entry.source = paths->Source;
            entry.win32Error = paths->Win32Error;
            seen.push_back(entry);
            return extractedAnswer;
        }
        return NO_ERROR;
    }

    std::vector<UINT> Notifications() const {
        std::vector<UINT> kinds;
        for (const Seen &entry : seen) kinds.push_back(entry.notification);
        return kinds;
    }
};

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
        std::tm local{};
        local.tm_year = 2021 - 1900;
        local.tm_mon = 2;
        local.tm_mday = 4;
        local.tm_hour = 5;
        local.tm_min = 6;
        local.tm_sec = 8;
        local.tm_isdst = -1;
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

class CabinetExtractTest : public CabinetTest, public testing::WithParamInterface<bool> {};

TEST_P(CabinetExtractTest, ReportsEveryMemberAndExtractsItsContent) {
    std::wstring cabinet = MakeStandardCabinet(GetParam());
    Recorder recorder;
    ASSERT_TRUE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder)) << GetLastError();

    EXPECT_EQ(recorder.Notifications(),
              (std::vector<UINT>{SPFILENOTIFY_CABINETINFO, SPFILENOTIFY_FILEINCABINET, SPFILENOTIFY_FILEEXTRACTED,
                                 SPFILENOTIFY_FILEINCABINET, SPFILENOTIFY_FILEEXTRACTED}));
    ASSERT_EQ(recorder.seen.size(), 5u);
    EXPECT_EQ(recorder.seen[0].path, L"C:\\cabs\\");
    EXPECT_EQ(recorder.seen[0].name, L"t.cab");

    const Seen &first = recorder.seen[1];
    EXPECT_EQ(first.name, L"a.txt");
    EXPECT_EQ(first.path, cabinet);
    EXPECT_EQ(first.fileSize, 6u);
    EXPECT_EQ(first.dosDate, kMemberDosDate);
    EXPECT_EQ(first.dosTime, kMemberDosTime);
    EXPECT_EQ(first.win32Error, 0u);
    EXPECT_TRUE(first.targetWasEmpty);
    EXPECT_EQ(recorder.seen[2].target, L"C:\\out\\a.txt");
    EXPECT_EQ(recorder.seen[2].source, cabinet);
    EXPECT_EQ(recorder.seen[2].win32Error, 0u);

    // Folder separators inside the cabinet stay as the cabinet has them.
    EXPECT_EQ(recorder.seen[3].name, L"sub\\b.dat");
    EXPECT_EQ(recorder.seen[3].fileSize, 100000u);
    EXPECT_EQ(recorder.seen[4].target, L"C:\\out\\sub\\b.dat");

    EXPECT_EQ(ReadHostFile(HostPath(L"C:\\out\\a.txt")), "hello\n");
    EXPECT_EQ(ReadHostFile(HostPath(L"C:\\out\\sub\\b.dat")), Noise(100000));
}

INSTANTIATE_TEST_SUITE_P(CabinetCompression, CabinetExtractTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Mszip" : "Stored");
                         });

TEST_F(CabinetTest, SkippedMemberIsNotWrittenNorReported) {
    std::wstring cabinet = MakeStandardCabinet(true);
    Recorder recorder;
    recorder.operation[L"a.txt"] = FILEOP_SKIP;
    ASSERT_TRUE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder)) << GetLastError();

    EXPECT_EQ(recorder.Notifications(), (std::vector<UINT>{SPFILENOTIFY_CABINETINFO, SPFILENOTIFY_FILEINCABINET,
                                                           SPFILENOTIFY_FILEINCABINET, SPFILENOTIFY_FILEEXTRACTED}));
    EXPECT_FALSE(fs::exists(HostPath(L"C:\\out\\a.txt")));
    EXPECT_TRUE(fs::exists(HostPath(L"C:\\out\\sub\\b.dat")));
}

struct AbortCase {
    DWORD reason;    // what the callback puts in Win32Error
    DWORD expected;  // the last error after the FALSE
};

void PrintTo(const AbortCase &c, std::ostream *out) { *out << (c.reason == NO_ERROR ? "NoReason" : "WithReason"); }

class CabinetAbortTest : public CabinetTest, public testing::WithParamInterface<AbortCase> {};

TEST_P(CabinetAbortTest, AbortEndsTheWholeIteration) {
    std::wstring cabinet = MakeStandardCabinet(true);
    Recorder recorder;
    recorder.operation[L"a.txt"] = FILEOP_ABORT;
    recorder.abortError = GetParam().reason;
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), GetParam().expected);
    EXPECT_EQ(recorder.Notifications(), (std::vector<UINT>{SPFILENOTIFY_CABINETINFO, SPFILENOTIFY_FILEINCABINET}));
    EXPECT_FALSE(fs::exists(HostPath(L"C:\\out\\a.txt")));
    EXPECT_FALSE(fs::exists(HostPath(L"C:\\out\\sub\\b.dat")));
}

INSTANTIATE_TEST_SUITE_P(CabinetAbortReasons, CabinetAbortTest,
                         testing::Values(AbortCase{NO_ERROR, ERROR_CANCELLED}, AbortCase{ERROR_DISK_FULL, ERROR_DISK_FULL}),
                         [](const testing::TestParamInfo<AbortCase> &info) {
                             return testing::PrintToString(info.param);
                         });

TEST_F(CabinetTest, NonZeroAnswerToExtractedStopsWithThatError) {
    std::wstring cabinet = MakeStandardCabinet(true);
    Recorder recorder;
    recorder.extractedAnswer = ERROR_WRITE_FAULT;
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
    EXPECT_EQ(recorder.Notifications(), (std::vector<UINT>{SPFILENOTIFY_CABINETINFO, SPFILENOTIFY_FILEINCABINET,
                                                           SPFILENOTIFY_FILEEXTRACTED}));
    EXPECT_EQ(ReadHostFile(HostPath(L"C:\\out\\a.txt")), "hello\n");
    EXPECT_FALSE(fs::exists(HostPath(L"C:\\out\\sub\\b.dat")));
}

struct TargetCase {
    const char *name;
    const wchar_t *target;
    DWORD expected;
};

void PrintTo(const TargetCase &c, std::ostream *out) { *out << c.name; }

class CabinetTargetTest : public CabinetTest, public testing::WithParamInterface<TargetCase> {};

TEST_P(CabinetTargetTest, UnusableTargetFailsTheIterationAndIsReported) {
    std::wstring cabinet = MakeStandardCabinet(true);
    Recorder recorder;
    recorder.targetFor[L"a.txt"] = GetParam().target;
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), GetParam().expected);
    ASSERT_EQ(recorder.seen.size(), 3u);
    EXPECT_EQ(recorder.seen[2].notification, static_cast<UINT>(SPFILENOTIFY_FILEEXTRACTED));
    EXPECT_EQ(recorder.seen[2].win32Error, GetParam().expected);
    EXPECT_EQ(recorder.seen[2].target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(CabinetTargets, CabinetTargetTest,
                         testing::Values(TargetCase{"FolderMissing", L"C:\\out\\nofolder\\a.txt", ERROR_PATH_NOT_FOUND},
                                         TargetCase{"IsAFolder", L"C:\\out\\sub", ERROR_ACCESS_DENIED}),
                         [](const testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });

TEST_F(CabinetTest, ProgramFilesTakesAdministratorRights) {
    std::wstring cabinet = MakeCabinet("one.cab", {{"a.txt", "hello\n"}}, true);
    Recorder recorder;
    recorder.targetFolder = L"C:\\Program Files";
    KvSetAdministrator(FALSE);
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    DWORD error = GetLastError();
    KvSetAdministrator(TRUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(fs::exists(HostPath(L"C:\\Program Files\\a.txt")));

    recorder.seen.clear();
    EXPECT_TRUE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder)) << GetLastError();
    EXPECT_EQ(ReadHostFile(HostPath(L"C:\\Program Files\\a.txt")), "hello\n");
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

struct MissingCase {
    const char *name;
    const wchar_t *cabinet;
    DWORD expected;
};

void PrintTo(const MissingCase &c, std::ostream *out) { *out << c.name; }

class CabinetMissingTest : public CabinetTest, public testing::WithParamInterface<MissingCase> {};

TEST_P(CabinetMissingTest, MissingCabinetFailsBeforeAnyNotification) {
    Recorder recorder;
    EXPECT_FALSE(SetupIterateCabinetW(GetParam().cabinet, 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), GetParam().expected);
    EXPECT_TRUE(recorder.seen.empty());
}

INSTANTIATE_TEST_SUITE_P(
    CabinetMissing, CabinetMissingTest,
    testing::Values(MissingCase{"File", L"C:\\cabs\\none.cab", ERROR_FILE_NOT_FOUND},
                    MissingCase{"Folder", L"C:\\nofolder\\none.cab", ERROR_PATH_NOT_FOUND}),
    [](const testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.name); });

enum class Damage { Garbage, Empty, CutHeader, CutData };

struct DamageCase {
    const char *name;
    Damage damage;
};

void PrintTo(const DamageCase &c, std::ostream *out) { *out << c.name; }

class CabinetDamageTest : public CabinetTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(CabinetDamageTest, DamagedCabinetFailsWithInvalidDataAndLeavesNoMember) {
    std::wstring cabinet = MakeCabinet("whole.cab", {{"big.bin", Noise(200000)}}, false);
    std::string whole = ReadHostFile(HostPath(cabinet));
    ASSERT_GT(whole.size(), 200000u);
    std::string bytes;
    switch (GetParam().damage) {
    case Damage::Garbage:
        bytes = "This is a text file that someone named like a cabinet.\r\n";
        break;
    case Damage::Empty:
        break;
    case Damage::CutHeader:
        bytes = whole.substr(0, 20);
        break;
    case Damage::CutData:
        bytes = whole.substr(0, whole.size() / 2);
        break;
    }
    WriteHostFile(HostPath(L"C:\\cabs\\damaged.cab"), bytes);

    Recorder recorder;
    EXPECT_FALSE(SetupIterateCabinetW(L"C:\\cabs\\damaged.cab", 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_FALSE(fs::exists(HostPath(L"C:\\out\\big.bin")));
    if (GetParam().damage == Damage::CutData) {
        // The header is whole, so the member is offered; its data are not.
        ASSERT_FALSE(recorder.seen.empty());
        EXPECT_EQ(recorder.seen.back().notification, static_cast<UINT>(SPFILENOTIFY_FILEEXTRACTED));
        EXPECT_EQ(recorder.seen.back().win32Error, static_cast<UINT>(ERROR_INVALID_DATA));
    }
}

INSTANTIATE_TEST_SUITE_P(CabinetDamage, CabinetDamageTest,
                         testing::Values(DamageCase{"Garbage", Damage::Garbage}, DamageCase{"Empty", Damage::Empty},
                                         DamageCase{"CutHeader", Damage::CutHeader},
                                         DamageCase{"CutData", Damage::CutData}),
                         [](const testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

TEST_F(CabinetTest, ArmedFaultFailsBeforeTheCallbackIsCalled) {
    std::wstring cabinet = MakeStandardCabinet(true);
    Recorder recorder;
    kvtest::FaultScope fault(KV_FAULT(SetupIterateCabinetW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(recorder.seen.empty());
}

}  // namespace
