// Cabinets: SetupIterateCabinetW over a real Microsoft cabinet, read with
// libmspack.
//
// The caller's callback sees the cabinet once (SPFILENOTIFY_CABINETINFO) and
// then every member in the cabinet's own order (SPFILENOTIFY_FILEINCABINET).
// It answers FILEOP_DOIT after writing the member's destination into
// FullTargetName, FILEOP_SKIP, or FILEOP_ABORT. A member that was extracted
// is reported back (SPFILENOTIFY_FILEEXTRACTED). Nothing is written anywhere
// but to the destinations the callback names.
//
// Errors: a cabinet that is not there gives ERROR_FILE_NOT_FOUND (or
// ERROR_PATH_NOT_FOUND when its folder is missing); a file that is not a
// cabinet, a damaged header and damaged member data all give
// ERROR_INVALID_DATA. Cabinet sets that span several files are not followed:
// a member continued in another cabinet fails as damaged data.
#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "entry.h"
#include "machine.h"
#include "paths.h"
#include "text.h"

namespace {

struct DecompressorDeleter {
    void operator()(mscab_decompressor *decompressor) const { mspack_destroy_cab_decompressor(decompressor); }
};
using unique_decompressor = std::unique_ptr<mscab_decompressor, DecompressorDeleter>;

// An open cabinet, closed through the decompressor that opened it.
class OpenCabinet {
public:
    OpenCabinet(mscab_decompressor *decompressor, mscabd_cabinet *cabinet)
        : decompressor_(decompressor), cabinet_(cabinet) {}
    OpenCabinet(const OpenCabinet &) = delete;
    OpenCabinet &operator=(const OpenCabinet &) = delete;
    ~OpenCabinet() {
        if (cabinet_ != nullptr) decompressor_->close(decompressor_, cabinet_);
    }
    mscabd_cabinet *get() const { return cabinet_; }

private:
    mscab_decompressor *decompressor_;
    mscabd_cabinet *cabinet_;
};

DWORD MspackErrorToWin32(int error, int savedErrno) {
    switch (error) {
        case MSPACK_ERR_OK: return NO_ERROR;
        case MSPACK_ERR_NOMEMORY: return ERROR_NOT_ENOUGH_MEMORY;
        case MSPACK_ERR_OPEN: return savedErrno != 0 ? kvp::ErrnoToWin32(savedErrno) : ERROR_ACCESS_DENIED;
        case MSPACK_ERR_WRITE: return savedErrno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
        case MSPACK_ERR_ARGS: return ERROR_INVALID_PARAMETER;
        default:  // READ, SEEK, SIGNATURE, DATAFORMAT, CHECKSUM, DECRUNCH: a damaged cabinet
            return ERROR_INVALID_DATA;
    }
}

bool IsFolder(const std::string &hostPath) {
    struct stat info {};
    return stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Why a cabinet cannot be opened, before libmspack is asked to.
DWORD CheckCabinetFile(const std::string &hostPath) {
    struct stat info {};
    if (stat(hostPath.c_str(), &info) != 0) return kvp::MissingPathError(hostPath);
    return S_ISDIR(info.st_mode) ? ERROR_ACCESS_DENIED : NO_ERROR;
}

// Member names are UTF-8 when the cabinet says so, else one byte a character.
std::wstring MemberName(const mscabd_file &member) {
    if (member.attribs & MSCAB_ATTRIB_UTF_NAME) return kvp::FromUtf8(member.filename);
    std::wstring name;
    for (const char *c = member.filename; *c != '\0'; ++c) name.push_back(static_cast<unsigned char>(*c));
    return name;
}

WORD DosDate(const mscabd_file &member) {
    int year = member.date_y < 1980 ? 0 : member.date_y - 1980;
    return static_cast<WORD>((year << 9) | ((member.date_m & 0x0F) << 5) | (member.date_d & 0x1F));
}

WORD DosTime(const mscabd_file &member) {
    return static_cast<WORD>(((member.time_h & 0x1F) << 11) | ((member.time_m & 0x3F) << 5) |
                             ((member.time_s / 2) & 0x1F));
}

// A cabinet keeps local times, as the file times of an extracted member are.
// The C library's mktime reads the zone again on every call (a look at
// /etc/localtime for each member); the zone is read once per cabinet
// instead (tzset, in IterateCabinet) and each time converted with
// localtime_r, which uses the zone as last read. The offset is the one in
// force at the moment found, as mktime takes it for a time given without
// its daylight-saving flag.
std::time_t MemberSeconds(const mscabd_file &member) {
    std::tm given{};
    given.tm_year = member.date_y - 1900;
    given.tm_mon = member.date_m - 1;
    given.tm_mday = member.date_d;
    given.tm_hour = member.time_h;
    given.tm_min = member.time_m;
    given.tm_sec = member.time_s;
    const std::time_t asUtc = timegm(&given);
    if (asUtc == static_cast<std::time_t>(-1)) return asUtc;
    // The offset at the guess, then at the moment it gives, until they agree
    // (they differ only next to a change of offset).
    std::time_t when = asUtc;
    for (int round = 0; round < 3; ++round) {
        std::tm local{};
        if (localtime_r(&when, &local) == nullptr) return static_cast<std::time_t>(-1);
        const std::time_t next = asUtc - local.tm_gmtoff;
        if (next == when) break;
        when = next;
    }
    return when;
}

void SetMemberTime(const std::string &hostPath, const mscabd_file &member) {
    const std::time_t when = MemberSeconds(member);
    if (when == static_cast<std::time_t>(-1)) return;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, hostPath.c_str(), times, 0);
}

// Extracts one member to the Windows path the callback chose.
DWORD ExtractMember(mscab_decompressor *decompressor, mscabd_file *member, std::wstring_view target) {
    std::string hostPath;
    DWORD error = NO_ERROR;
    // A target the mapping saw absent from a folder reached through no link
    // is neither a link, nor in a missing folder, nor a file to keep.
    bool absent = false;
    if (!kvp::MapPathNotingAbsence(target, &hostPath, &error, &absent)) return error;
    // A link at the target that leads out of the machine is not written through.
    if (!absent && (error = kvp::CheckLinkAtPath(hostPath)) != NO_ERROR) return error;
    if (!absent && !IsFolder(std::filesystem::path(hostPath).parent_path().string())) return ERROR_PATH_NOT_FOUND;
    // Only administrators change what lies under Program Files and Windows.
    if (kvp::IsProtectedPath(target) && !kvp::IsAdministrator()) return ERROR_ACCESS_DENIED;
    struct stat info {};
    if (!absent && stat(hostPath.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || (info.st_mode & S_IWUSR) == 0)) {
        return ERROR_ACCESS_DENIED;
    }
    errno = 0;
    int result = decompressor->extract(decompressor, member, hostPath.c_str());
    int savedErrno = errno;
    if (result != MSPACK_ERR_OK) {
        // A member cut short is no member: do not leave half of it behind.
        if (result != MSPACK_ERR_OPEN) unlink(hostPath.c_str());
        return MspackErrorToWin32(result, savedErrno);
    }
    SetMemberTime(hostPath, *member);
    return NO_ERROR;
}

std::wstring_view TargetName(const FILE_IN_CABINET_INFO_W &info) {
    size_t length = 0;
    while (length < MAX_PATH && info.FullTargetName[length] != L'\0') ++length;
    return std::wstring_view(info.FullTargetName, length);
}

// Returns the Windows error that ends the iteration, NO_ERROR when it ran
// through.
DWORD IterateCabinet(PCWSTR cabinetFile, PSP_FILE_CALLBACK_W callback, PVOID context) {
    std::string hostPath;
    DWORD error = NO_ERROR;
    if (!kvp::MapPath(cabinetFile, &hostPath, &error)) return error;
    if ((error = kvp::CheckLinkAtPath(hostPath)) != NO_ERROR) return error;
    if ((error = CheckCabinetFile(hostPath)) != NO_ERROR) return error;
    // The zone the members' local times are taken in, as it is now.
    tzset();

    unique_decompressor decompressor(mspack_create_cab_decompressor(nullptr));
    if (!decompressor) return ERROR_NOT_ENOUGH_MEMORY;
    errno = 0;
    OpenCabinet cabinet(decompressor.get(), decompressor->open(decompressor.get(), hostPath.c_str()));
    if (cabinet.get() == nullptr) return MspackErrorToWin32(decompressor->last_error(decompressor.get()), errno);

    // CabinetPath is the folder with its trailing separator, so that it and
    // CabinetFile together give the cabinet's path.
    std::wstring_view path = cabinetFile;
    size_t slash = path.find_last_of(L"\\/");
    std::wstring folder(slash == std::wstring_view::npos ? std::wstring_view{} : path.substr(0, slash + 1));
    std::wstring fileName(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
    CABINET_INFO_W cabinetInfo{};
    cabinetInfo.CabinetPath = folder.c_str();
    cabinetInfo.CabinetFile = fileName.c_str();
    cabinetInfo.DiskName = L"";
    cabinetInfo.SetId = cabinet.get()->set_id;
    cabinetInfo.CabinetNumber = cabinet.get()->set_index;
    UINT answer = callback(context, SPFILENOTIFY_CABINETINFO, reinterpret_cast<UINT_PTR>(&cabinetInfo), 0);
    if (answer != NO_ERROR) return answer;

    for (mscabd_file *member = cabinet.get()->files; member != nullptr; member = member->next) {
        std::wstring name = MemberName(*member);
        FILE_IN_CABINET_INFO_W info{};
        info.NameInCabinet = name.c_str();
        info.FileSize = member->length;
        info.Win32Error = NO_ERROR;
        info.DosDate = DosDate(*member);
        info.DosTime = DosTime(*member);
        info.DosAttribs = static_cast<WORD>(
            member->attribs & (MSCAB_ATTRIB_RDONLY | MSCAB_ATTRIB_HIDDEN | MSCAB_ATTRIB_SYSTEM | MSCAB_ATTRIB_ARCH));
        UINT operation = callback(context, SPFILENOTIFY_FILEINCABINET, reinterpret_cast<UINT_PTR>(&info),
                                  reinterpret_cast<UINT_PTR>(cabinetFile));
        // An abort ends the whole iteration. The callback may say why in
        // Win32Error; when it does not, the caller still learns that the
        // iteration did not complete, so the failure is ERROR_CANCELLED
        // rather than a FALSE without a reason.
        if (operation == FILEOP_ABORT) return info.Win32Error != NO_ERROR ? info.Win32Error : ERROR_CANCELLED;
        // FILEOP_SKIP, and any answer this notification does not define,
        // leave the member where it is.
        if (operation != FILEOP_DOIT) continue;

        std::wstring target(TargetName(info));
        DWORD extractError = ExtractMember(decompressor.get(), member, target);
        FILEPATHS_W paths{};
        paths.Target = target.c_str();
        paths.Source = cabinetFile;
        paths.Win32Error = extractError;
        paths.Flags = 0;
        answer = callback(context, SPFILENOTIFY_FILEEXTRACTED, reinterpret_cast<UINT_PTR>(&paths), 0);
        // A member that could not be extracted ends the iteration with its
        // error, whatever the callback answered: the caller's deployment is
        // incomplete and must learn so.
        if (extractError != NO_ERROR) return extractError;
        if (answer != NO_ERROR) return answer;
    }
    return NO_ERROR;
}

}  // namespace

KV_PLATFORM_API BOOL WINAPI SetupIterateCabinetW(PCWSTR CabinetFile, DWORD Reserved, PSP_FILE_CALLBACK_W MsgHandler,
                                                 PVOID Context) try {
    KVP_ENTRY(SetupIterateCabinetW);
    if (CabinetFile == nullptr || MsgHandler == nullptr || Reserved != 0) {
        return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    DWORD error = IterateCabinet(CabinetFile, MsgHandler, Context);
    if (error != NO_ERROR) return kvp::Fail(error, FALSE);
    SetLastError(NO_ERROR);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}
