// The module search order and the imports of an ELF module.
#include "module_search.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>

#include "environment.h"
#include "machine.h"
#include "paths.h"
#include "text.h"

namespace kvp {

namespace {

constexpr DWORD kKnownLoadFlags = DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE |
                                  LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_IGNORE_CODE_AUTHZ_LEVEL |
                                  LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                                  LOAD_LIBRARY_REQUIRE_SIGNED_TARGET | kSearchFlags | LOAD_LIBRARY_SAFE_CURRENT_DIRS;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A path that names its folder from a root: "C:\...", "\\server\..." or a
// host path.
bool IsFullPath(std::wstring_view name) {
    if (name.size() >= 3 && name[1] == L':' && IsSeparator(name[2])) return true;
    if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) return true;
    return !name.empty() && name[0] == L'/';
}

std::wstring FolderOf(std::wstring_view path) {
    size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring_view::npos) return {};
    // "C:\x.dll" lies in "C:\", "/x.dll" in "/".
    if (slash == 0 || (slash == 2 && path[1] == L':')) return std::wstring(path.substr(0, slash + 1));
    return std::wstring(path.substr(0, slash));
}

void AddPathFolders(std::vector<std::wstring> *folders) {
    std::wstring path;
    if (!GetEnvironmentValue(L"PATH", &path)) return;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        if (end > start) folders->push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

// ---------------------------------------------------------------------------
// Reading an ELF module's dynamic section.

bool ReadAt(int fd, off_t offset, void *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, static_cast<char *>(buffer) + done, size - done, offset + static_cast<off_t>(done));
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

struct FileDescriptor {
    int fd;
    explicit FileDescriptor(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
};

// The host's own shared objects: "libc.so.6", "libkvplatform.so", ...
bool IsHostLibraryName(std::string_view name) {
    size_t at = name.find(".so");
    while (at != std::string_view::npos) {
        size_t after = at + 3;
        if (after == name.size() || name[after] == '.') return true;
        at = name.find(".so", at + 1);
    }
    return false;
}

// A module file of any size is read only as far as its headers, its dynamic
// section and its string table, each bounded by the file's own size.
constexpr uint64_t kLongestStringTable = 16u << 20;
constexpr size_t kMostProgramHeaders = 4096;
constexpr size_t kMostDynamicEntries = 1u << 16;

}  // namespace

bool IsBareModuleName(std::wstring_view name) { return name.find_first_of(L"\\/") == std::wstring_view::npos; }

bool LoadFlagsValid(std::wstring_view name, DWORD flags) {
    if ((flags & ~kKnownLoadFlags) != 0) return false;
    if ((flags & LOAD_WITH_ALTERED_SEARCH_PATH) && (flags & kSearchFlags)) return false;
    if ((flags & LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) && !IsFullPath(name)) return false;
    return true;
}

std::vector<std::wstring> ModuleSearchFolders(std::wstring_view name, DWORD flags) {
    std::vector<std::wstring> folders;
    std::wstring programFolder = FolderOf(ProgramPath());
    if (flags & kSearchFlags) {
        bool defaults = (flags & LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0;
        if (flags & LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) folders.push_back(FolderOf(name));
        if (defaults || (flags & LOAD_LIBRARY_SEARCH_APPLICATION_DIR)) folders.push_back(programFolder);
        if (defaults || (flags & LOAD_LIBRARY_SEARCH_SYSTEM32)) folders.push_back(kSystemFolder);
    } else {
        bool altered = (flags & LOAD_WITH_ALTERED_SEARCH_PATH) && IsFullPath(name);
        folders.push_back(altered ? FolderOf(name) : programFolder);
        folders.push_back(kSystemFolder);
        folders.push_back(std::wstring(kWindowsFolder) + L"\\System");
        folders.push_back(kWindowsFolder);
        folders.push_back(CurrentFolder());  // the process's own, on the machine
        AddPathFolders(&folders);
    }
    std::vector<std::wstring> kept;
    for (std::wstring &folder : folders) {
        if (!folder.empty()) kept.push_back(std::move(folder));
    }
    return kept;
}

std::wstring InFolder(const std::wstring &folder, std::wstring_view file) {
    if (folder.empty() || IsSeparator(folder.back())) return folder + std::wstring(file);
    return folder + (folder[0] == L'/' ? L"/" : L"\\") + std::wstring(file);
}

std::vector<std::wstring> WindowsImportsOf(const std::string &hostPath) {
    std::vector<std::wstring> imports;
    FileDescriptor file(hostPath);
    struct stat info {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0) return imports;
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);

    Elf64_Ehdr header{};
    if (!ReadAt(file.fd, 0, &header, sizeof header)) return imports;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
        header.e_phnum > kMostProgramHeaders || header.e_phoff >= fileSize ||
        fileSize - header.e_phoff < uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))
        return imports;
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!ReadAt(file.fd, static_cast<off_t>(header.e_phoff), segments.data(), segments.size() * sizeof(Elf64_Phdr)))
        return imports;

    const Elf64_Phdr *dynamic = nullptr;
    for (const Elf64_Phdr &segment : segments) {
        if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
    }
    if (dynamic == nullptr || dynamic->p_offset >= fileSize || dynamic->p_filesz > fileSize - dynamic->p_offset)
        return imports;
    size_t count = static_cast<size_t>(dynamic->p_filesz / sizeof(Elf64_Dyn));
    if (count > kMostDynamicEntries) count = kMostDynamicEntries;
    std::vector<Elf64_Dyn> entries(count);
    if (!ReadAt(file.fd, static_cast<off_t>(dynamic->p_offset), entries.data(), count * sizeof(Elf64_Dyn)))
        return imports;

    uint64_t tableAddress = 0, tableSize = 0;
    std::vector<uint64_t> needed;
    for (const Elf64_Dyn &entry : entries) {
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
        if (entry.d_tag == DT_STRTAB) tableAddress = entry.d_un.d_ptr;
        if (entry.d_tag == DT_STRSZ) tableSize = entry.d_un.d_val;
    }
    if (needed.empty() || tableSize == 0 || tableSize > kLongestStringTable) return imports;

    // The string table's address is where it is mapped: the loadable
    // segment that holds it gives its place in the file.
    uint64_t tableOffset = UINT64_MAX;
    for (const Elf64_Phdr &segment : segments) {
        if (segment.p_type != PT_LOAD || tableAddress < segment.p_vaddr) continue;
        uint64_t into = tableAddress - segment.p_vaddr;
        if (into < segment.p_filesz && tableSize <= segment.p_filesz - into) tableOffset = segment.p_offset + into;
    }
    if (tableOffset == UINT64_MAX || tableOffset >= fileSize || tableSize > fileSize - tableOffset) return imports;
    std::string table(static_cast<size_t>(tableSize), '\0');
    if (!ReadAt(file.fd, static_cast<off_t>(tableOffset), table.data(), table.size())) return imports;

    for (uint64_t at : needed) {
        if (at >= table.size()) continue;
        size_t end = table.find('\0', static_cast<size_t>(at));
        if (end == std::string::npos) continue;
        std::string_view name(table.data() + at, end - static_cast<size_t>(at));
        if (name.empty() || IsHostLibraryName(name)) continue;
        imports.push_back(FromUtf8(name));
    }
    return imports;
}

}  // namespace kvp
