// Windows paths of every form through the layer's file calls: the input
// picks a form (drive, drive-relative, rooted, relative, UNC with "\" or
// "/", "\\?\", "\\?\UNC\", "\\.\", "//?/", a host path spelled as a Windows
// one), a current folder (on the drive or on a share) and a call
// (CreateFileW, CreateDirectoryW, CopyFileW onto the path); the rest of the
// input is the path's text, drawn mostly from separators, dots, blanks and
// the characters Windows refuses. Whatever the text, what the layer maps it
// to lies below the machine root and names no "." or ".." there, a file it
// creates is where that mapping says, and nothing appears in the host folder
// the process runs in nor behind the links to it that the machine holds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_entry.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

struct Place {
    fs::path root;     // the machine root
    fs::path outside;  // a host folder beside it: the process's host folder
};

// The machine's folders for this target: a folder on the drive and a share,
// each with a link to the outside folder and one that stays inside.
const Place &Prepare() {
    static const Place place = [] {
        Place made;
        char root[4096];
        DWORD length = KvMachineRoot(root, sizeof root);
        KV_FUZZ_CHECK(length > 0 && length < sizeof root);
        made.root = fs::path(std::string(root, length));
        made.outside = made.root.parent_path() / (made.root.filename().string() + "-outside");
        fs::create_directories(made.outside);
        static const std::string *removed = new std::string(made.outside.string());
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(*removed, ignored);
        });
        for (const fs::path &folder :
             {made.root / "drive_c" / "Fuzz" / "Sub", made.root / "network" / "srv" / "share" / "Sub"}) {
            fs::create_directories(folder);
            std::error_code ignored;
            fs::create_directory_symlink(made.outside, folder.parent_path() / "Out", ignored);
            fs::create_symlink(made.outside / "file.txt", folder.parent_path() / "OutFile.txt", ignored);
            fs::create_directory_symlink("Sub", folder.parent_path() / "In", ignored);
        }
        return made;
    }();
    return place;
}

bool IsBelow(const std::string &path, const std::string &folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// No name of the mapped path is "." or "..": the host would climb with it.
bool HasRelativeName(const std::string &path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        if (name == "." || name == "..") return true;
        start = end + 1;
    }
    return false;
}

constexpr const wchar_t *kForms[] = {
    L"C:\\Fuzz\\",
    L"c:/fuzz/",
    L"C:",
    L"\\",
    L"",
    L"..\\",
    L"\\\\srv\\share\\",
    L"//srv/share/",
    L"\\\\",
    L"//",
    L"\\\\?\\C:\\Fuzz\\",
    L"\\\\?\\",
    L"\\\\?\\UNC\\srv\\share\\",
    L"\\\\?\\UNC\\",
    L"\\\\.\\C:\\Fuzz\\",
    L"\\\\.\\",
    L"//?/C:/Fuzz/",
    L"//./UNC/srv/share/",
    L"C:\\Fuzz\\Out\\",
    L"\\\\srv\\share\\In\\",
    L"D:\\",
};
constexpr const wchar_t *kCurrentFolders[] = {L"C:\\Fuzz", L"C:\\Fuzz\\Sub", L"\\\\srv\\share", L"\\\\srv\\share\\Sub",
                                              L"C:\\"};
// What the path's text is mostly made of.
constexpr wchar_t kAlphabet[] = L"\\/.. :?*<>|\"aB~$\t";

std::wstring PathText(const uint8_t *data, size_t size) {
    std::wstring text;
    for (size_t i = 0; i < size; ++i) {
        uint8_t byte = data[i];
        if (byte < 0xC0) {
            text += kAlphabet[byte % (sizeof kAlphabet / sizeof kAlphabet[0] - 1)];
        } else if (byte < 0xF0 || i + 1 >= size) {
            text += static_cast<wchar_t>(L'a' + (byte & 0x0F));
        } else {
            // Any other character, non-ASCII and long names included.
            text += static_cast<wchar_t>(((byte & 0x0F) << 8 | data[++i]) + 1);
        }
    }
    return text;
}

bool OutsideIsEmpty(const Place &place) {
    std::error_code ignored;
    return fs::is_empty(place.outside, ignored);
}

}  // namespace

namespace kvfuzz {

int RunPaths(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const Place &place = Prepare();
    const std::wstring form = kForms[data[0] % (sizeof kForms / sizeof kForms[0])];
    const std::wstring folder = kCurrentFolders[data[1] % (sizeof kCurrentFolders / sizeof kCurrentFolders[0])];
    const unsigned call = data[2] % 3;
    std::wstring path = form + PathText(data + 3, size - 3);
    if (data[0] & 0x80) {
        // The machine's own host path, spelled as a Windows one.
        path = fs::path(place.root / "drive_c" / "Fuzz").wstring() + L"/" + path;
    }

    const fs::path hostFolder = fs::current_path();
    fs::current_path(place.outside);
    wchar_t before[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, before);
    KV_FUZZ_CHECK(SetCurrentDirectoryW(folder.c_str()));

    char mapped[8192];
    DWORD length = KvHostPath(path.c_str(), mapped, sizeof mapped);
    std::string host(mapped, length < sizeof mapped ? length : 0);
    if (!host.empty()) {
        KV_FUZZ_CHECK(IsBelow(host, (place.root / "drive_c").string()) ||
                      IsBelow(host, (place.root / "network").string()) ||
                      host == (place.root / "drive_c").string() + "/");
        KV_FUZZ_CHECK(!HasRelativeName(host));
    }

    bool made = false;
    if (call == 0) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        made = file != INVALID_HANDLE_VALUE;
        if (made) CloseHandle(file);
    } else if (call == 1) {
        made = CreateDirectoryW(path.c_str(), nullptr) != FALSE;
    } else {
        std::ofstream(place.root / "drive_c" / "Fuzz" / "Source.txt") << "source";
        made = CopyFileW(L"C:\\Fuzz\\Source.txt", path.c_str(), TRUE) != FALSE;
    }
    if (made) {
        // What was made is where the mapping said, inside the machine.
        KV_FUZZ_CHECK(!host.empty());
        std::error_code ignored;
        KV_FUZZ_CHECK(fs::exists(fs::symlink_status(host, ignored)) || fs::exists(host, ignored));
        if (call == 1)
            RemoveDirectoryW(path.c_str());
        else
            DeleteFileW(path.c_str());
    }
    if (!OutsideIsEmpty(place)) {
        for (const fs::directory_entry &entry : fs::directory_iterator(place.outside))
            std::fprintf(stderr, "kvfuzz: made outside the machine: %s\n", entry.path().c_str());
        KV_FUZZ_CHECK(!"a path led outside the machine");
    }
    SetCurrentDirectoryW(before);
    fs::current_path(hostFolder);
    return 0;
}

}  // namespace kvfuzz

KV_FUZZ_TARGET(kvfuzz::RunPaths)
