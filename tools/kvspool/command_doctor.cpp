// kvspool doctor PRINTER: why a printer's configuration calls fail. It walks
// the path a call takes through the dispatcher (the driver and its
// configuration file, the "DriverPackage" printer data, the install folder
// and the configuration module in it, the module's load with its folder on
// PATH and its sixteen entry points), then what the set-up left (the port's
// "DisableTLSCert"), the log masks and the dispatcher's last Error records.
// Each finding says what to do about it. The module is loaded in a child
// process, so that a module that crashes on load cannot take kvspool down.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/dispatcher_records.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/monitor_ports.h"
#include "tools/kvspool/sample_package.h"
#include "tools/kvspool/self_process.h"
#include "tools/kvspool/spooler_calls.h"
#include "tools/kvspool/win32_errors.h"

namespace kvspool {

namespace {

// The configuration module's entry points, as the dispatcher resolves them.
constexpr const char *kModuleEntryPoints[] = {"DevQueryPrintEx",
                                              "DrvDocumentEvent",
                                              "DrvPrinterEvent",
                                              "DrvUpgradePrinter",
                                              "DrvConvertDevMode",
                                              "DrvDevicePropertySheets",
                                              "DrvDocumentPropertySheets",
                                              "DrvDeviceCapabilities",
                                              "PT_GetSupportedVersions",
                                              "PT_BindPrinter",
                                              "PT_QueryDeviceNamespace",
                                              "PT_GetPrintCapabilities",
                                              "PT_ConvertDevModeToPrintTicket",
                                              "PT_ConvertPrintTicketToDevMode",
                                              "PT_ValidatePrintTicket",
                                              "PT_ReleaseContext"};

// The longest "DriverPackage" the dispatcher reads (bytes, with the terminator).
constexpr size_t kDriverPackageLimitBytes = 4096;
// The longest value an environment variable holds, in characters.
constexpr size_t kEnvironmentValueLimit = 32767;
// The key is opened under HKEY_LOCAL_MACHINE, and the same constant builds the "kvspool reg set"
// advice, so the key that is read and the key the user is told to write cannot drift apart.
constexpr const wchar_t *kMaskKey = L"SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks";
constexpr size_t kErrorRecordsShown = 5;

// How a finding is rated. RunDoctor turns the exit code into a failure for kProblem alone;
// warnings and infos are printed but leave the command successful, so a script that tests the exit
// code sees nothing of them.
enum class Verdict { kOk, kInfo, kWarning, kProblem };

// These words appear in both the text report and the JSON "verdict" member, so scripts may depend
// on their spelling. The switch names each enumerator and has no default; "?" is reached only by a
// value outside the enum, and a new verdict needs its own case here.
const char *VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::kOk: return "ok";
        case Verdict::kInfo: return "info";
        case Verdict::kWarning: return "warning";
        case Verdict::kProblem: return "problem";
    }
    return "?";
}

// One line of the report. A finding with empty advice gets no "->" line in the text output, while
// the JSON output writes the member even then, so its readers can rely on all four keys.
struct Finding {
    std::string check;
    Verdict verdict = Verdict::kOk;
    std::string detail;
    std::string advice;  // what to do; empty when nothing is to be done
};

// Carries the results through the checks. The Check functions append to the one list and print
// nothing, so the findings come out in the order the checks ran, and the text and JSON reports are
// made from the same data.
struct Doctor {
    std::wstring printerName;
    std::vector<Finding> findings;

    void Add(std::string check, Verdict verdict, std::string detail, std::string advice = {}) {
        findings.push_back({std::move(check), verdict, std::move(detail), std::move(advice)});
    }
};

// The kind must match as well as the name: a plain file called like the install folder gives false
// when folder is true, and a folder called like the module gives false when it is false. An empty
// path, or one whose attributes cannot be read, also counts as absent.
bool FileExists(const std::wstring &path, bool folder) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

// "C:\..." or "\\server\share\...": a path that does not depend on the
// current folder of the process that loads the module.
bool IsFullPath(const std::wstring &path) {
    // The separator after the colon is what matters: "C:\Pkg" passes, but "C:Pkg" is relative to
    // the current folder of drive C and is refused. "\Pkg" fails both tests, since it depends on
    // the current drive.
    if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
    return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
}

// The text takes ten characters and a terminator, 11 of the 16 bytes. The zero padding keeps masks
// the same width: 0x1F becomes "0x0000001F". The cast matches the argument to %lX.
std::string Hex32(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

// Tells whether the printer's configuration calls reach the dispatcher at all. An unreadable
// driver or an absent configuration file ends this check, but RunDoctor still goes on to the
// package and the port, which are read from the printer and do not need the driver summary.
void CheckDriver(HANDLE printer, Doctor *doctor) {
    DriverSummary driver;
    if (Outcome read = DescribePrinterDriver(printer, &driver); !read) {
        doctor->Add("driver", Verdict::kProblem, "cannot read the printer's driver: " + read.Describe(),
                    "kvspool driver list shows the installed drivers");
        return;
    }
    doctor->Add("driver", Verdict::kOk, Quoted(driver.name) + ", version " + std::to_string(driver.version));
    if (!FileExists(driver.configFile, false)) {
        doctor->Add("configuration file", Verdict::kProblem, Narrow(driver.configFile) + " does not exist",
                    "install the driver again: kvspool driver install --name " + Quoted(driver.name));
        return;
    }
    // With no separator in the path, find_last_of gives npos, and npos + 1 wraps to 0, so the
    // whole string is taken as the file name. The comparison below ignores case, as Windows file
    // names do.
    std::wstring fileName = driver.configFile.substr(driver.configFile.find_last_of(L"\\/") + 1);
    const bool dispatcher = _wcsicmp(fileName.c_str(), kDispatcherFile) == 0;
    doctor->Add("configuration file", dispatcher ? Verdict::kOk : Verdict::kWarning,
                Narrow(driver.configFile) + (dispatcher ? " (the dispatcher)" : " (not the dispatcher)"),
                dispatcher ? ""
                           : "the checks below are the dispatcher's; this driver's configuration file is "
                             "another module");
}

// The child's answer: "loaded" and one "export NAME yes|no" line per entry
// point, or "not-loaded CODE".
void CheckModuleLoad(const std::wstring &folder, const std::wstring &module, Doctor *doctor) {
    std::string output;
    int exitCode = 0;
    std::string problem;
    // The argument order must match the positional options of "module-probe": folder first, then
    // module. If the child cannot be run, nothing is known about the module, so the finding is a
    // warning and not a problem.
    if (!RunSelf({"module-probe", Narrow(folder), Narrow(module)}, &output, &exitCode, &problem)) {
        doctor->Add("module load", Verdict::kWarning, "not checked: " + problem);
        return;
    }
    std::istringstream lines(output);
    std::string word;
    lines >> word;
    // This answer is tested before the exit code, because the child also ends with a failure code
    // after reporting a failed load. In the other order, an ordinary missing DLL would be reported
    // as a crash.
    if (word == "not-loaded") {
        unsigned long code = 0;
        lines >> code;
        doctor->Add("module load", Verdict::kProblem,
                    "LoadLibraryW failed in a child process: " + DescribeWin32Error(static_cast<DWORD>(code)) + ": " +
                        Win32ErrorMeaning(static_cast<DWORD>(code)),
                    "the module or a DLL it needs is missing or not a 64-bit Windows module; every "
                    "configuration call of the printer fails until it loads");
        return;
    }
    // A child that dies during the load leaves no "loaded" in its output, so word is empty. One
    // that prints "loaded" and then ends with a nonzero code, for instance while the module is
    // unloaded, is caught by the second half of the test.
    if (word != "loaded" || exitCode != 0) {
        doctor->Add("module load", Verdict::kProblem,
                    "the child process that loaded the module ended with code " + std::to_string(exitCode) +
                        " (the module's start-up crashed it)",
                    "the module's DllMain fails or crashes; the spooler that loads it would fare no better");
        return;
    }
    std::vector<std::string> missing;
    size_t exported = 0;
    // Each pass takes three words, such as "export PT_BindPrinter yes", and the loop ends at the
    // first line that is not complete. Any answer other than "yes" puts the name in the missing
    // list.
    for (std::string name, answer; lines >> word >> name >> answer;) {
        if (answer == "yes") {
            ++exported;
        } else {
            missing.push_back(name);
        }
    }
    doctor->Add("module load", Verdict::kOk, "LoadLibraryW succeeded in a child process");
    std::string missingList;
    for (const std::string &name : missing) missingList += (missingList.empty() ? "" : ", ") + name;
    doctor->Add("entry points", missing.empty() ? Verdict::kOk : Verdict::kWarning,
                std::to_string(exported) + " of " + std::to_string(std::size(kModuleEntryPoints)) + " exported" +
                    (missing.empty() ? "" : "; missing: " + missingList),
                missing.empty() ? ""
                                : "the dispatcher answers a call to a missing entry point with its failure "
                                  "value");
}

// The dispatcher appends "<folder>\" to PATH before it loads the module,
// unless PATH is unset, holds it already, or the folder has a ";".
void CheckPath(const std::wstring &folder, Doctor *doctor) {
    // The entry is compared and measured in the form it has on PATH: "C:\Pkg" becomes "C:\Pkg\",
    // and a folder that already ends in a backslash gets no second one. The semicolon test comes
    // first because ";" separates PATH entries, and such a folder would be split in two.
    std::wstring entry = folder;
    if (entry.empty() || entry.back() != L'\\') entry += L'\\';
    if (entry.find(L';') != std::wstring::npos) {
        doctor->Add("PATH", Verdict::kWarning, "the folder holds a \";\", so it is not added to PATH",
                    "DLLs beside the module are not found through PATH; move the package to a folder without \";\"");
        return;
    }
    // This reads the PATH of the kvspool process, not that of the spooler. With no buffer the call
    // returns the size needed including the terminator, so 0 means that the variable is not set,
    // while a PATH set to nothing gives 1.
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) {
        doctor->Add("PATH", Verdict::kWarning, "PATH is not set, so the folder is not added to it",
                    "the module's own DLLs are found only beside it or in the system folders");
        return;
    }
    std::wstring path(size, L'\0');
    DWORD length = GetEnvironmentVariableW(L"PATH", path.data(), size);
    // On success the second call returns the length without the terminator, so a PATH of 12
    // characters gives size 13 and length 12, and the resize drops the terminator. A length not
    // below size means the value grew between the calls and was not copied; the string is then
    // emptied, not used half filled.
    path.resize(length < size ? length : 0);
    if (path.find(entry) != std::wstring::npos) {
        doctor->Add("PATH", Verdict::kOk, "PATH holds " + Narrow(entry) + " already");
        return;
    }
    // The 1 is the ";" between the old value and the new entry. A PATH of 1200 characters and
    // "C:\Pkg\" (7 characters) make 1208. A total of exactly 32767 still passes.
    const size_t total = path.size() + 1 + entry.size();
    if (total > kEnvironmentValueLimit) {
        doctor->Add("PATH", Verdict::kProblem,
                    "PATH with the folder would be " + std::to_string(total) + " characters, more than " +
                        std::to_string(kEnvironmentValueLimit),
                    "shorten the spooler's PATH");
        return;
    }
    doctor->Add("PATH", Verdict::kOk,
                "the dispatcher adds " + Narrow(entry) + " to PATH (" + std::to_string(total) + " characters then)");
}

// Follows "DriverPackage" from the stored value to the module file. Each step relies on the one
// before it: the data must exist, have the right type and size and hold a full path before the
// disk is looked at, and the module must be there before a child is started to load it. The first
// failure is recorded and ends the chain, so one cause does not produce a row of findings.
void CheckPackage(HANDLE printer, Doctor *doctor) {
    PrinterDataValue package;
    if (Outcome read = ReadPrinterData(printer, kDriverPackageValue, &package); !read) {
        doctor->Add("DriverPackage", Verdict::kProblem,
                    "no \"DriverPackage\" printer data (" + read.Describe() +
                        "): the driver environment was never "
                        "set up, so the dispatcher finds no configuration module",
                    "the spooler sets it up when it sends PRINTER_EVENT_INITIALIZE as the printer is added: delete "
                    "the printer and add it again, and look at kvspool events for the set-up's Error records");
        return;
    }
    const std::string typeName = RegistryTypeName(package.type);
    if (package.type != REG_SZ) {
        doctor->Add("DriverPackage", Verdict::kProblem,
                    "\"DriverPackage\" is " + typeName + "; the dispatcher reads only REG_SZ",
                    "set it up again (delete and add the printer), or write it as REG_SZ: kvspool printer data set " +
                        Quoted(doctor->printerName) + " DriverPackage \"C:\\...\"");
        return;
    }
    // The length is passed explicitly because registry strings need not end with a terminator. It
    // is counted in characters, so 14 bytes give 7, and an odd last byte is dropped by the
    // division.
    std::wstring folder = FromBuffer(reinterpret_cast<const WCHAR *>(package.data.data()),
                                     package.data.size() / sizeof(WCHAR));
    const size_t bytes = package.data.size();
    // The limit is in bytes of stored data, not in characters: 2047 characters with their
    // terminator take exactly 4096 bytes and pass, while one character more makes 4098 and is
    // refused.
    if (bytes > kDriverPackageLimitBytes) {
        doctor->Add("DriverPackage", Verdict::kProblem,
                    "\"DriverPackage\" is " + std::to_string(bytes) + " bytes; the dispatcher reads at most " +
                        std::to_string(kDriverPackageLimitBytes),
                    "the package's install folder must have a shorter path");
        return;
    }
    if (!IsFullPath(folder)) {
        doctor->Add("DriverPackage", Verdict::kProblem,
                    "\"DriverPackage\" = " + Quoted(folder) +
                        " is not a full path; the dispatcher loads no module "
                        "from it",
                    "it must name the install folder from its drive (C:\\...)");
        return;
    }
    doctor->Add("DriverPackage", Verdict::kOk,
                "REG_SZ, " + std::to_string(folder.size()) + " characters (" + std::to_string(bytes) +
                    " bytes), a full path: " + Quoted(folder));
    if (!FileExists(folder, true)) {
        doctor->Add("install folder", Verdict::kProblem, Narrow(folder) + " does not exist",
                    "set the environment up again: delete the printer and add it again");
        return;
    }
    const std::wstring module = folder + L"\\" + kConfigModuleFile;
    if (!FileExists(module, false)) {
        doctor->Add("install folder", Verdict::kProblem,
                    Narrow(folder) + " exists, but " + Narrow(kConfigModuleFile) + " is not in it",
                    "the package's files were not deployed: look at kvspool events for the set-up's Error records");
        return;
    }
    doctor->Add("install folder", Verdict::kOk, Narrow(folder) + " holds " + Narrow(kConfigModuleFile));
    CheckModuleLoad(folder, module, doctor);
    CheckPath(folder, doctor);
}

// Compares the port's "DisableTLSCert" with the copy in the printer data. A port of another
// monitor has nothing to copy, so that is information only; a missing or different value is a
// warning. No outcome here is a problem, so this check alone does not make the command fail.
void CheckPort(HANDLE printer, Doctor *doctor) {
    PrinterSummary summary;
    if (Outcome read = DescribePrinter(printer, &summary); !read) {
        doctor->Add("port", Verdict::kWarning, "cannot read the printer: " + read.Describe());
        return;
    }
    PrinterDataValue copied;
    // The copy counts only if it is a REG_DWORD of exactly four bytes, which also makes the memcpy
    // below stay within the data. The bytes are copied out because a byte buffer should not be
    // read through a DWORD pointer.
    const bool hasCopy = static_cast<bool>(ReadPrinterData(printer, kDisableTlsCertValue, &copied)) &&
                         copied.type == REG_DWORD && copied.data.size() == sizeof(DWORD);
    DWORD copy = 0;
    if (hasCopy) std::memcpy(&copy, copied.data.data(), sizeof copy);
    MonitorPort port;
    if (!ReadMonitorPort(summary.port, &port)) {
        doctor->Add("port", Verdict::kInfo,
                    Narrow(summary.port) + " is not a port of the " + Quoted(kPortMonitorName) +
                        " monitor: there is no \"DisableTLSCert\" to copy" +
                        (hasCopy ? "; the printer data hold " + std::to_string(copy) : ""));
        return;
    }
    if (!port.disableTlsCert) {
        doctor->Add(
            "port", Verdict::kWarning,
            Narrow(summary.port) + " of the " + Quoted(kPortMonitorName) + " monitor has no 4-byte \"DisableTLSCert\"",
            "kvspool port set " + Narrow(summary.port) + " --disable-tls-cert 0|1");
        return;
    }
    const DWORD setting = *port.disableTlsCert;
    // hasCopy is tested separately because copy is 0 when nothing was read. With a port setting of
    // 0 and no printer data the two numbers are equal, yet the copy is missing and the warning
    // must still be given.
    if (!hasCopy || copy != setting) {
        doctor->Add("port", Verdict::kWarning,
                    Narrow(summary.port) + " has \"DisableTLSCert\" " + std::to_string(setting) +
                        ", the printer data " + (hasCopy ? std::to_string(copy) : std::string("none")),
                    "the set-up copies it: bring the printer back from an upgrade, or add it again");
        return;
    }
    doctor->Add("port", Verdict::kOk,
                Narrow(summary.port) + " has \"DisableTLSCert\" " + std::to_string(setting) + ", as the printer data");
}

void CheckLogMasks(Doctor *doctor) {
    kv::unique_hkey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMaskKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        doctor->Add("log masks", Verdict::kInfo,
                    "no values under HKLM\\" + Narrow(kMaskKey) + ": every logger has its built-in mask (no log file)",
                    "kvspool reg set \"HKLM\\" + Narrow(kMaskKey) + "\" \"" + Narrow(kDispatcherSourceName) +
                        "\" --type dword --data 0xf4000000 turns on the log file");
        return;
    }
    std::string masks;
    // A registry value name has at most 16383 characters, so this buffer holds the longest one
    // with its terminator.
    WCHAR name[16384];
    for (DWORD index = 0;; ++index) {
        // RegEnumValueW overwrites the sizes with what it found, so they are set afresh for each
        // value. Without that, a short name would shrink the room offered to the next one.
        DWORD chars = static_cast<DWORD>(std::size(name));
        DWORD type = REG_NONE;
        DWORD value = 0;
        DWORD bytes = sizeof value;
        LSTATUS status = RegEnumValueW(key.get(), index, name, &chars, nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                                       &bytes);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // ERROR_MORE_DATA means a value larger than the four bytes offered. It does not end the
        // walk; the value is listed as "(not a dword)". Any other error ends the loop, and the
        // masks gathered so far are still reported.
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) break;
        masks += (masks.empty() ? "" : ", ") + Quoted(std::wstring(name, chars)) + " " +
                 (status == ERROR_SUCCESS && type == REG_DWORD && bytes == sizeof value ? Hex32(value)
                                                                                        : std::string("(not a dword)"));
    }
    doctor->Add("log masks", Verdict::kInfo, masks.empty() ? "none set: every logger has its built-in mask" : masks);
}

void CheckErrorRecords(Doctor *doctor) {
    std::vector<DispatcherRecord> records;
    if (!DispatcherRecordsSince(0, &records)) {
        doctor->Add("Error records", Verdict::kInfo, "the event log cannot be read here");
        return;
    }
    // The pointers refer to elements of records, so that vector must stay unchanged for as long as
    // errors is used.
    std::vector<const DispatcherRecord *> errors;
    for (const DispatcherRecord &record : records) {
        if (record.type == EVENTLOG_ERROR_TYPE) errors.push_back(&record);
    }
    if (errors.empty()) {
        doctor->Add("Error records", Verdict::kOk, "none of the source " + Quoted(kDispatcherSourceName));
        return;
    }
    // Keeps the tail of the list: with 8 errors first is 3, and indexes 3 to 7 are shown; with 5
    // or fewer it is 0 and all are shown. The pointer to the full list is attached to the last one
    // only, so it is not repeated.
    const size_t first = errors.size() > kErrorRecordsShown ? errors.size() - kErrorRecordsShown : 0;
    for (size_t i = first; i < errors.size(); ++i)
        doctor->Add("Error record", Verdict::kWarning, Narrow(errors[i]->text),
                    i + 1 == errors.size() ? "kvspool events --type error shows them all, with their times" : "");
}

void Print(const Doctor &doctor, bool json) {
    if (json) {
        JsonWriter out;
        out.BeginObject().Member("printer", Narrow(doctor.printerName)).Key("findings").BeginArray();
        for (const Finding &finding : doctor.findings) {
            out.BeginObject()
                .Member("check", finding.check)
                .Member("verdict", VerdictName(finding.verdict))
                .Member("detail", finding.detail)
                .Member("advice", finding.advice)
                .EndObject();
        }
        out.EndArray().EndObject().Print();
        return;
    }
    std::printf("Doctor for the printer %s\n", Quoted(doctor.printerName).c_str());
    for (const Finding &finding : doctor.findings) {
        // The columns are wide enough for the longest verdict, "problem", and for check names up
        // to 20 characters, such as "configuration file". The advice line below fills the same
        // widths with blanks, so its arrow stands under the detail.
        std::printf("  %-8s %-20s %s\n", VerdictName(finding.verdict), finding.check.c_str(), finding.detail.c_str());
        if (!finding.advice.empty()) std::printf("  %-8s %-20s -> %s\n", "", "", finding.advice.c_str());
    }
}

// Runs the checks in report order and prints once at the end. If the printer cannot be opened, the
// three checks that need its handle are skipped, but the log masks and Error records concern the
// whole machine and are still reported.
int RunDoctor(const std::string &printerName, bool json) {
    Doctor doctor;
    doctor.printerName = Widen(printerName);
    kv::unique_hprinter printer;
    // Only the right to use the printer is asked for, not to administer it, as the checks just
    // read.
    if (Outcome opened = OpenPrinterByName(doctor.printerName, PRINTER_ACCESS_USE, &printer); opened) {
        doctor.Add("printer", Verdict::kOk, "OpenPrinterW succeeded");
        CheckDriver(printer.get(), &doctor);
        CheckPackage(printer.get(), &doctor);
        CheckPort(printer.get(), &doctor);
    } else {
        doctor.Add("printer", Verdict::kProblem, opened.Describe(),
                   "kvspool printer list shows the printers of this machine");
    }
    CheckLogMasks(&doctor);
    CheckErrorRecords(&doctor);
    Print(doctor, json);
    for (const Finding &finding : doctor.findings) {
        if (finding.verdict == Verdict::kProblem) return kExitWindowsFailure;
    }
    return kExitOk;
}

// The child's side of the module check: the folder on PATH as the
// dispatcher puts it there, the module loaded, its entry points looked up.
int ProbeModule(const std::string &folder, const std::string &module) {
    std::wstring entry = Widen(folder) + L"\\";
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(size, L'\0');
    // When PATH is not set, size is 0 and the second call is skipped; path stays empty, and the
    // test below then leaves the variable alone.
    DWORD length = size == 0 ? 0 : GetEnvironmentVariableW(L"PATH", path.data(), size);
    path.resize(length < size ? length : 0);
    if (!path.empty() && entry.find(L';') == std::wstring::npos)
        SetEnvironmentVariableW(L"PATH", (path + L";" + entry).c_str());
    // PATH must be changed before this call, because the loader searches it for the DLLs the
    // module depends on. The change affects this child process alone and ends with it.
    kv::unique_hmodule loaded(LoadLibraryW(Widen(module).c_str()));
    if (!loaded) {
        std::printf("not-loaded %lu\n", static_cast<unsigned long>(GetLastError()));
        return kExitWindowsFailure;
    }
    std::printf("loaded\n");
    for (const char *name : kModuleEntryPoints)
        std::printf("export %s %s\n", name, GetProcAddress(loaded.get(), name) != nullptr ? "yes" : "no");
    // Output to a pipe is buffered, so it is flushed while the module is still loaded. If the
    // module then crashed as it is unloaded, the parent would still receive the answers, together
    // with the bad exit code.
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace

void AddDoctorCommand(CLI::App &app, SelectedCommand *selected) {
    struct DoctorOptions {
        std::string printer;
        bool json = false;
        std::string folder;
        std::string module;
    };
    // The options are bound by reference and filled during parsing, but the selected command runs
    // after this function has returned. The lambdas hold the shared pointer by value to keep the
    // object alive until then. Both subcommands share the one object, each using its own fields.
    auto options = std::make_shared<DoctorOptions>();
    CLI::App *doctor = app.add_subcommand(
        "doctor",
        "Tell why a printer's configuration calls fail: its driver and configuration file, its "
        "\"DriverPackage\", the install folder and the module in it, whether the module loads (in a "
        "child process) and which of its sixteen entry points it exports, PATH, the port's "
        "\"DisableTLSCert\", the log masks and the dispatcher's last Error records; each finding with what "
        "to do. Exits 1 when it found a problem.");
    doctor->add_option("printer", options->printer, "The printer's name")->required();
    doctor->add_flag("--json", options->json,
                     "Print one JSON object: printer, findings (check, verdict, detail, advice)");
    doctor->footer(Examples({"kvspool doctor \"Kovrane Label 1\"", "kvspool doctor \"Kovrane Label 1\" --json"}));
    doctor->callback(
        [selected, options] { selected->run = [options] { return RunDoctor(options->printer, options->json); }; });

    // The child of the module check; not for users, so not in the help.
    CLI::App *probe = app.add_subcommand("module-probe", "");
    // In CLI11 an empty group name hides a subcommand from the help, though it can still be called
    // by name.
    probe->group("");
    probe->add_option("folder", options->folder)->required();
    probe->add_option("module", options->module)->required();
    probe->callback(
        [selected, options] { selected->run = [options] { return ProbeModule(options->folder, options->module); }; });
}

}  // namespace kvspool
