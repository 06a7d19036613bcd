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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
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

// libmspack's file calls. A cabinet is read through a buffered stream (its
// headers are read a few bytes at a time); a member is written with plain
// writes of the decompressed blocks, given its time before it is closed.
// Both are opened so that no link leads them out of the machine, whatever
// was put on the way since the path was mapped.
struct CabinetSystem : mspack_system {
    std::time_t memberTime = static_cast<std::time_t>(-1);  // for the next member written
    int closeErrno = 0;                                     // a member's close that failed
};

struct CabinetFile {
    CabinetSystem *system = nullptr;
    std::FILE *stream = nullptr;  // a cabinet being read
    int fd = -1;                  // a member being written
    std::time_t time = static_cast<std::time_t>(-1);
};

CabinetFile *FileOf(mspack_file *file) { return reinterpret_cast<CabinetFile *>(file); }

mspack_file *OpenFile(mspack_system *self, const char *name, int mode) {
    auto *system = static_cast<CabinetSystem *>(self);
    const bool writing = mode == MSPACK_SYS_OPEN_WRITE;
    if (!writing && mode != MSPACK_SYS_OPEN_READ) {
        errno = EINVAL;
        return nullptr;
    }
    bool outside = false;
    const int flags = writing ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
    const int fd = kvp::OpenInsideMachine(name, flags, 0666, &outside);
    if (fd < 0) {
        if (outside) errno = EACCES;
        return nullptr;
    }
    auto *file = new (std::nothrow) CabinetFile;
    if (file == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    file->system = system;
    if (writing) {
        file->fd = fd;
        file->time = system->memberTime;
    } else if ((file->stream = fdopen(fd, "rb")) == nullptr) {
        const int failure = errno;
        close(fd);
        delete file;
        errno = failure;
        return nullptr;
    }
    return reinterpret_cast<mspack_file *>(file);
}

void CloseFile(mspack_file *handle) {
    CabinetFile *file = FileOf(handle);
    if (file == nullptr) return;
    if (file->stream != nullptr) std::fclose(file->stream);
    if (file->fd >= 0) {
        if (file->time != static_cast<std::time_t>(-1)) {
            const struct timespec times[2] = {{file->time, 0}, {file->time, 0}};
            futimens(file->fd, times);
        }
        // A write the file system reports only at the close fails the member.
        if (close(file->fd) != 0 && errno != EINTR) file->system->closeErrno = errno != 0 ? errno : EIO;
    }
    delete file;
}

int ReadFile(mspack_file *handle, void *buffer, int bytes) {
    CabinetFile *file = FileOf(handle);
    if (file->stream == nullptr || bytes < 0) return -1;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(bytes), file->stream);
    return got == 0 && std::ferror(file->stream) ? -1 : static_cast<int>(got);
}

int WriteFile(mspack_file *handle, void *buffer, int bytes) {
    CabinetFile *file = FileOf(handle);
    if (file->fd < 0 || bytes < 0) return -1;
    const auto *data = static_cast<const char *>(buffer);
    size_t left = static_cast<size_t>(bytes);
    while (left > 0) {
        const ssize_t written = write(file->fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return -1;
        data += written;
        left -= static_cast<size_t>(written);
    }
    return bytes;
}

int SeekFile(mspack_file *handle, off_t offset, int mode) {
    CabinetFile *file = FileOf(handle);
    if (mode != MSPACK_SYS_SEEK_START && mode != MSPACK_SYS_SEEK_CUR && mode != MSPACK_SYS_SEEK_END) return -1;
    const int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    if (file->stream != nullptr) return fseeko(file->stream, offset, whence) == 0 ? 0 : -1;
    return lseek(file->fd, offset, whence) < 0 ? -1 : 0;
}

off_t TellFile(mspack_file *handle) {
    CabinetFile *file = FileOf(handle);
    return file->stream != nullptr ? ftello(file->stream) : lseek(file->fd, 0, SEEK_CUR);
}

// libmspack's warnings about a cabinet (bytes past its end and the like)
// go to the process's error output, as they always have.
void Message(mspack_file *, const char *format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

void *Allocate(mspack_system *, size_t bytes) { return std::malloc(bytes); }
void Release(void *block) { std::free(block); }
void CopyBytes(void *from, void *to, size_t bytes) { std::memmove(to, from, bytes); }

CabinetSystem MakeCabinetSystem() {
    CabinetSystem system;
    system.open = OpenFile;
    system.close = CloseFile;
    system.read = ReadFile;
    system.write = WriteFile;
    system.seek = SeekFile;
    system.tell = TellFile;
    system.message = Message;
    system.alloc = Allocate;
    system.free = Release;
    system.copy = CopyBytes;
    system.null_ptr = nullptr;
    return system;
}

// Extracts one member to the Windows path the callback chose.
DWORD ExtractMember(mscab_decompressor *decompressor, CabinetSystem &system, mscabd_file *member,
                    std::wstring_view target) {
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
    system.memberTime = MemberSeconds(*member);
    system.closeErrno = 0;
    errno = 0;
    int result = decompressor->extract(decompressor, member, hostPath.c_str());
    int savedErrno = errno;
    if (result == MSPACK_ERR_OK && system.closeErrno != 0) {
        result = MSPACK_ERR_WRITE;
        savedErrno = system.closeErrno;
    }
    if (result != MSPACK_ERR_OK) {
        // A member cut short is no member: do not leave half of it behind.
        if (result != MSPACK_ERR_OPEN) unlink(hostPath.c_str());
        return MspackErrorToWin32(result, savedErrno);
    }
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

    CabinetSystem system = MakeCabinetSystem();
    unique_decompressor decompressor(mspack_create_cab_decompressor(&system));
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
        DWORD extractError = ExtractMember(decompressor.get(), system, member, target);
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
