// The print spooler of the machine, shared by its source files: where it
// keeps printers and drivers in the registry, the records it reads back, the
// packing of information structures into callers' buffers, and the calls it
// makes into a driver's configuration file.
//
// The spooler runs as the system: it reads and writes the machine store
// directly, so its own work is subject neither to the caller's rights nor to
// the caller's registry fault points.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../win32.h"
#include "handles.h"
#include "store.h"

namespace kvp::spooler {

// Registry keys under HKEY_LOCAL_MACHINE, where Windows keeps them.
inline constexpr const wchar_t *kPrintersKey = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
inline constexpr const wchar_t *kDriversKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Drivers\\Version-3";
inline constexpr const wchar_t *kPrinterDataKey = L"PrinterDriverData";
inline constexpr const wchar_t *kEnvironment = L"Windows x64";
inline constexpr DWORD kDriverVersion = 3;

// The own name of a printer that handles of this process have open: every
// handle on the printer shares one, so that a rename reaches them all.
struct PrinterIdentity {
    // Moved on by every rename, after the name changed under `lock`. Read
    // by every call on a handle and written by nothing else, so it sits on
    // a cache line of its own, apart from the lock and the identity's
    // reference counts.
    alignas(64) std::atomic<uint64_t> renames{0};
    alignas(64) std::mutex lock;
    std::wstring name;
};
// What a handle takes from its printer's identity when it is opened: the
// identity, and its name and rename count as they were together.
struct IdentitySeen {
    std::shared_ptr<PrinterIdentity> identity;
    std::wstring name;
    uint64_t renames = 0;
};
// The identity of the printer of that own name (any case), made on first use.
IdentitySeen IdentityOf(const std::wstring &ownName);
// Moves the identity of `from`, when handles have one, to its new name.
void RenameIdentity(const std::wstring &from, const std::wstring &to);

// An open printer handle: the printer it names (by its own name), the name the
// caller used to open it, and the access it was granted.
struct PrinterHandle : HandleObject {
    HandleKind Kind() const override { return HandleKind::Printer; }
    // The printer's own name: the one it had when the handle was opened
    // while no rename has moved its identity since (no lock, no copy: the
    // handle's own), else the identity's, copied into *renamed.
    std::wstring_view OwnName(std::wstring *renamed) const {
        if (identity->renames.load(std::memory_order_acquire) == renamesAtOpen) return nameAtOpen;
        std::lock_guard<std::mutex> hold(identity->lock);
        *renamed = identity->name;
        return *renamed;
    }
    std::wstring OwnName() const {
        std::wstring renamed;
        return std::wstring(OwnName(&renamed));
    }
    // Sets the identity and the own name it has now.
    void Identify(const std::wstring &ownName) {
        IdentitySeen seen = IdentityOf(ownName);
        identity = std::move(seen.identity);
        nameAtOpen = std::move(seen.name);
        renamesAtOpen = seen.renames;
    }
    std::shared_ptr<PrinterIdentity> identity;
    std::wstring nameAtOpen;
    uint64_t renamesAtOpen = 0;
    std::wstring openedName;
    ACCESS_MASK access = 0;
};

// A printer as its registry key holds it.
struct PrinterRecord {
    std::wstring name;
    std::wstring shareName;
    std::wstring port;
    std::wstring driver;
    std::wstring comment;
    std::wstring location;
    std::wstring sepFile;
    std::wstring printProcessor;
    std::wstring datatype;
    std::wstring parameters;
    DWORD attributes = 0;
    DWORD priority = 0;
    DWORD defaultPriority = 0;
    DWORD startTime = 0;
    DWORD untilTime = 0;
    std::vector<BYTE> devMode;  // the printer's default DEVMODEW ("Default DevMode"); empty: none yet
};

// A version-3 driver as its registry key holds it: bare file names of files
// in the driver directory's "\3" folder.
struct DriverRecord {
    std::wstring name;
    DWORD version = kDriverVersion;
    std::wstring driverFile;
    std::wstring dataFile;
    std::wstring configFile;
    std::wstring helpFile;
    std::vector<std::wstring> dependentFiles;
    std::wstring monitor;
    std::wstring datatype;
};

// A text field of an information structure that the caller filled in.
inline bool IsGiven(LPCWSTR text) { return text != nullptr && text[0] != L'\0'; }

// Registry access of the spooler. All return Windows error codes.
DWORD OpenPrinterKey(std::wstring_view printerName, store::KeyId *key);  // ERROR_INVALID_PRINTER_NAME
// What of a printer to read: all of it, or only what level 4 tells (its
// name and attributes; the other fields are left as they are).
enum class PrinterFields { All, NameAndAttributes };
DWORD ReadPrinter(std::wstring_view printerName, PrinterRecord *printer, PrinterFields fields = PrinterFields::All);
DWORD OpenDriverKey(std::wstring_view driverName, store::KeyId *key);  // ERROR_UNKNOWN_PRINTER_DRIVER
DWORD ReadDriver(std::wstring_view driverName, DriverRecord *driver);
// Own names of the printers, in the order they were added.
DWORD PrinterNames(std::vector<std::wstring> *names);
DWORD DriverNames(std::vector<std::wstring> *names);
// Own names of the printers that use the driver.
DWORD PrintersOfDriver(std::wstring_view driverName, std::vector<std::wstring> *names);

// The version-3 folder of the driver directory, as a Windows path and as the
// host folder it maps to.
std::wstring VersionDirectory();
// Full Windows path of a file of the version-3 folder ("" stays "").
std::wstring DriverFilePath(const std::wstring &fileName);

// Whether a port of that name exists (a port of the local monitor or of any
// monitor under the Monitors key), and a print processor of that name.
bool IsKnownPort(std::wstring_view name);
bool IsKnownPrintProcessor(std::wstring_view name);

// The value that keeps a printer's default DEVMODEW, and whether bytes are
// one: at least a DEVMODEW's public part, as long as it says it is.
inline constexpr const wchar_t *kDefaultDevModeValue = L"Default DevMode";
bool IsDevMode(const void *bytes, size_t size);
size_t DevModeBytes(const DEVMODEW *devMode);

// Names the spooler accepts for the local machine: NULL, "", "\\KVMACHINE"
// and "\\localhost" (letter case ignored).
bool IsLocalServerName(LPCWSTR name);
// NULL or the machine's own environment.
bool IsOwnEnvironment(LPCWSTR environment);

// Text of a value's data, cut at the first terminator.
std::wstring TextOf(const store::Value &value);
std::vector<std::wstring> MultiTextOf(const store::Value &value);
DWORD SetText(store::KeyId key, std::wstring_view name, const std::wstring &text);
DWORD SetMultiText(store::KeyId key, std::wstring_view name, const std::vector<std::wstring> &texts);
DWORD SetDword(store::KeyId key, std::wstring_view name, DWORD value);

// Packs strings after the structures in a caller's buffer. Built without a
// buffer it only counts, so one fill routine both measures and writes.
class StringPacker {
public:
    StringPacker(LPBYTE buffer, size_t offset) : buffer_(buffer), next_(offset) {}

    LPWSTR Put(const std::wstring &text) {
        Align(alignof(WCHAR));
        size_t bytes = (text.size() + 1) * sizeof(WCHAR);
        LPWSTR placed = nullptr;
        if (buffer_ != nullptr) {
            placed = reinterpret_cast<LPWSTR>(buffer_ + next_);
            std::memcpy(placed, text.c_str(), bytes);
        }
        next_ += bytes;
        return placed;
    }
    // A MULTI_SZ: each text with its terminator, then one more.
    LPWSTR PutMulti(const std::vector<std::wstring> &texts) {
        std::wstring joined;
        for (const auto &text : texts) {
            joined += text;
            joined.push_back(L'\0');
        }
        if (texts.empty()) joined.push_back(L'\0');
        return Put(joined);
    }
    // Bytes of a structure (a DEVMODEW), placed at a pointer's alignment.
    void *PutBytes(const std::vector<BYTE> &bytes) {
        Align(alignof(void *));
        void *placed = nullptr;
        if (buffer_ != nullptr) {
            placed = buffer_ + next_;
            if (!bytes.empty()) std::memcpy(placed, bytes.data(), bytes.size());
        }
        next_ += bytes.size();
        return placed;
    }
    size_t End() const { return next_; }

private:
    void Align(size_t alignment) { next_ = (next_ + alignment - 1) / alignment * alignment; }

    LPBYTE buffer_;
    size_t next_;
};

// ---------------------------------------------------------------------------
// Calls into the configuration file of a printer's driver, made as the Windows
// spooler makes them. Each runs outside any store transaction, so the driver
// may use the spooler, the registry and child processes freely.

// After a printer was added; an answer other than ERROR_SUCCESS makes the add
// fail with that error (the printer is then removed again).
DWORD SendPrinterInitialize(const std::wstring &printerName);
// Before a printer is removed.
void SendPrinterDelete(const std::wstring &printerName);
// After a printer's attributes changed.
void SendAttributesChanged(const std::wstring &printerName, DWORD oldAttributes, DWORD newAttributes);
// After the printer's driver was replaced; the old files were in
// oldDriverDirectory.
void UpgradePrinter(const std::wstring &printerName, const std::wstring &oldDriverDirectory);
// The driver's default DEVMODEW for the printer (DrvConvertDevMode with
// CDM_DRIVER_DEFAULT); false when the driver gives none.
bool DriverDefaultDevMode(const std::wstring &printerName, std::vector<BYTE> *devMode);

}  // namespace kvp::spooler
