// A printer's life through kvspool as a user runs it: attributes, the print
// server's upgrade sequence, ports of the port monitor, the print-ticket
// provider, the --json listings and the progress line, each run as a process
// on a machine of the test's own.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

namespace fs = std::filesystem;
using kvhost::ProcessRun;

// The printer and driver that the demo command sets up, by exact name. Several tests also spell
// these names out inside the output they expect, for example in the "[2/3] Replace the driver"
// line, so changing a constant alone breaks those checks.
constexpr const char *kPrinter = "Kovrane Label 1";
constexpr const char *kDriver = "Kovrane V3 Label Printer";

// ---------------------------------------------------------------------------
// A tiny JSON reader, enough to take the listings apart the way a script
// would: a document that does not parse fails the test.
struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json>;
// One value of a parsed document. Arrays and objects sit behind shared_ptr because Json is still
// incomplete where the variant names them, and a copied Json therefore shares its children with
// the original. A default-constructed Json holds nullptr, the first alternative, and so is null.
struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>>
        value;
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
    // The accessors do not convert. Asking for a type the value does not hold throws
    // std::bad_variant_access, so a listing with a string where a number belongs ends the test
    // instead of reading as 0.
    const std::string &str() const { return std::get<std::string>(value); }
    double number() const { return std::get<double>(value); }
    const JsonArray &array() const { return *std::get<std::shared_ptr<JsonArray>>(value); }
    const JsonObject &object() const { return *std::get<std::shared_ptr<JsonObject>>(value); }
    // Throws std::out_of_range when the key is absent, and std::bad_variant_access when the value
    // is no object. A misspelt or dropped field thus fails the test rather than yielding a null.
    const Json &operator[](const std::string &key) const { return object().at(key); }
};

// A recursive-descent reader: Value looks at the next character that is not blank and calls
// String, Word or itself. at_ is the one cursor they share; it moves forward and stays within
// text_.size(). After a false result it may stand in the middle of a value, so a reader is good
// for one Read.
class JsonReader {
public:
    explicit JsonReader(const std::string &text) : text_(text) {}

    // False when `text` is not one JSON document (blanks around it allowed).
    bool Read(Json *out) {
        // Value stops right after the first value, so what follows has to be checked here. "[] "
        // passes because the blank is skipped, while "[] x" leaves at_ short of the end and is
        // refused.
        if (!Value(out)) return false;
        Blanks();
        return at_ == text_.size();
    }

private:
    void Blanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // Skips blanks, then consumes c if it comes next. On a mismatch the blanks stay consumed but
    // the character does not, which lets callers try one character after another, such as ',' and
    // then the closing bracket.
    bool Take(char c) {
        Blanks();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // Skips no blanks of its own; Value has already done that. compare() clamps the length at the
    // end of the text, so a cut-off "tru" is a mismatch and not an overrun. at_ moves only on a
    // match.
    bool Word(const char *word) {
        std::string w = word;
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    // Reads a quoted string and leaves at_ just past the closing quote. Escapes are decoded into
    // *out, which may hold a partial string when the result is false. Reaching the end of the text
    // without a closing quote is a failure.
    bool String(std::string *out) {
        if (!Take('"')) return false;
        out->clear();
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;  // control characters must be escaped
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            // The text ended on a backslash, so there is no escape letter to read.
            if (at_ >= text_.size()) return false;
            char e = text_[at_++];
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'n': out->push_back('\n'); break;
                case 't': out->push_back('\t'); break;
                case 'r': out->push_back('\r'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'u': {
                    // Four characters have to remain after the "u" before they are cut out and at_
                    // is moved past them.
                    if (at_ + 4 > text_.size()) return false;
                    unsigned long code = std::strtoul(text_.substr(at_, 4).c_str(), nullptr, 16);
                    at_ += 4;
                    if (code >= 0x80) return false;  // the listings escape only control characters
                    // A code below 0x80 is a single byte in UTF-8, so one char is enough here.
                    out->push_back(static_cast<char>(code));
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    // Parses one value of any kind, chosen by its first character, and leaves at_ just past it.
    // *out is assigned only once the whole value has been read, so a broken array or object leaves
    // it as it was.
    bool Value(Json *out) {
        Blanks();
        if (at_ >= text_.size()) return false;
        char c = text_[at_];
        if (c == '{') {
            ++at_;
            auto object = std::make_shared<JsonObject>();
            // The empty object is settled first because the loop below demands at least one
            // member. After a comma another key has to follow, so {"a":1,} fails when String meets
            // the closing brace. A key that occurs twice keeps its last value.
            if (!Take('}')) {
                do {
                    std::string key;
                    Json member;
                    if (!String(&key) || !Take(':') || !Value(&member)) return false;
                    (*object)[key] = member;
                } while (Take(','));
                if (!Take('}')) return false;
            }
            out->value = object;
            return true;
        }
        if (c == '[') {
            ++at_;
            auto array = std::make_shared<JsonArray>();
            // Same shape as the object: "[]" is taken at once, otherwise a value is required
            // before the first comma and after each one, so "[1,]" is refused.
            if (!Take(']')) {
                do {
                    Json item;
                    if (!Value(&item)) return false;
                    array->push_back(item);
                } while (Take(','));
                if (!Take(']')) return false;
            }
            out->value = array;
            return true;
        }
        if (c == '"') {
            std::string text;
            if (!String(&text)) return false;
            out->value = text;
            return true;
        }
        // The comma operator stores the value and then returns true whatever was stored; without
        // it, the false and null lines would not report success.
        if (Word("true")) return out->value = true, true;
        if (Word("false")) return out->value = false, true;
        if (Word("null")) return out->value = nullptr, true;
        char *end = nullptr;
        // What is left has to be a number. strtod stops at the first character that cannot belong
        // to one and reports the place through end; if end has not moved, there was no number.
        // Otherwise the distance from the start of the text is the new cursor.
        double number = std::strtod(text_.c_str() + at_, &end);
        if (end == text_.c_str() + at_) return false;
        at_ = static_cast<size_t>(end - text_.c_str());
        out->value = number;
        return true;
    }

    // A reference, not a copy: the text has to outlive the reader. ParseJson keeps to this by
    // using a temporary reader on its own parameter.
    const std::string &text_;
    size_t at_ = 0;
};

// EXPECT is used because the ASSERT macros can only return from void functions. When nothing could
// be read the test is marked failed and the caller gets a null Json, on which array() or object()
// then throws.
Json ParseJson(const std::string &text) {
    Json document;
    EXPECT_TRUE(JsonReader(text).Read(&document)) << "not one JSON document:\n" << text;
    return document;
}

// The entry of a listing whose "name" is `name`; null when there is none.
const Json *Named(const Json &listing, const std::string &name) {
    // A document that is no array, such as the null left by a failed parse, gives nullptr here
    // instead of an exception, so the caller's ASSERT_NE can print the output.
    if (!std::holds_alternative<std::shared_ptr<JsonArray>>(listing.value)) return nullptr;
    for (const Json &entry : listing.array()) {
        // The comparison is exact, case included. The pointer returned goes into the listing's own
        // array, so the listing has to stay alive while the caller uses it.
        if (entry["name"].str() == name) return &entry;
    }
    return nullptr;
}

// Keeps the order of the array, so comparing the result with an expected vector checks the order
// as well as the contents. An item that is no string throws.
std::vector<std::string> Strings(const Json &array) {
    std::vector<std::string> items;
    for (const Json &item : array.array()) items.push_back(item.str());
    return items;
}

// ---------------------------------------------------------------------------
// kvspool as a process.

class PrinterLifeTest : public kvhost::HostTest {
protected:
    PrinterLifeTest() : HostTest("kvlife") {}

    // kvspool with stdout and stderr on one pseudo-terminal, as a user
    // sees it; `out` holds everything the terminal received.
    ProcessRun KvspoolOnTerminal(const std::vector<std::string> &args) {
        // The strings are named locals so that they live until execve, whatever pointers argv and
        // envp hold into them. All of this is built before the fork, leaving the child nothing to
        // do but change folder and execute.
        std::vector<std::string> argText = KvspoolArguments(args);
        std::vector<std::string> envText = kvhost::EnvironmentWith(KvspoolEnvironment({}));
        std::vector<char *> argv = kvhost::Pointers(argText);
        std::vector<char *> envp = kvhost::Pointers(envText);
        ProcessRun run;
        int terminal = -1;
        // forkpty makes the new terminal the child's stdin, stdout and stderr, which is why one
        // stream collects both outputs. A terminal with default settings may turn "\n" into
        // "\r\n", so text searched for in this output should not span a line end.
        pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid < 0) {
            run.err = "forkpty failed";
            return run;
        }
        if (pid == 0) {
            // The child leaves through _exit so that the exit handlers and unflushed buffers it
            // copied from the test process do not run a second time. 126 and 127 tell a folder
            // that could not be entered from a program that could not be executed.
            if (chdir(work_.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        char buffer[4096];
        // The output is drained before waitpid. In the other order, a child that filled the
        // terminal's buffer would block while writing and never exit, and the test would hang.
        for (;;) {
            ssize_t got = read(terminal, buffer, sizeof buffer);
            if (got > 0) {
                run.out.append(buffer, static_cast<size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // EIO: the child's side of the terminal has closed
            }
        }
        close(terminal);
        int status = 0;
        // Collects the exit status and also frees the child's process entry, which would otherwise
        // remain as a zombie.
        waitpid(pid, &status, 0);
        run.exitCode = kvhost::ExitCodeOf(status);
        return run;
    }

    // An ASSERT leaves only the function it stands in, so tests wrap this call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. Afterwards the machine has the printer kPrinter
    // with attributes 0x40 (LOCAL) and kDriver as its single driver, a state the tests below rely
    // on.
    void RunDemo() {
        ProcessRun demo = Kvspool({"demo"});
        ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
    }

    // The attributes line of `printer attributes NAME`.
    std::string AttributesOf(const std::string &printer) {
        ProcessRun shown = Kvspool({"printer", "attributes", printer});
        // This function returns a value, so the check cannot be an ASSERT. On failure the caller
        // still gets whatever was printed and its own search fails too.
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return shown.out;
    }

    // Looks beside the kvspool executable named at build time, so the sample modules and the GPD
    // file have to be in that same folder for the tests to use them.
    static fs::path BuiltFile(const std::string &name) { return fs::path(KV_KVSPOOL_PATH).parent_path() / name; }

    // Files named `name` in a version-3 driver folder of the machine.
    bool InDriverDirectory(const std::string &name) {
        std::error_code error;
        // The error_code forms keep the walk from throwing: a machine without a drive_c gives the
        // end iterator and the answer false. An error on the way ends the walk, also with false.
        for (fs::recursive_directory_iterator it(machine_ / "drive_c", error), end; !error && it != end;
             it.increment(error)) {
            // The parent folder has to be called "3", so a copy of the same file elsewhere on the
            // drive, such as in the install folder, does not count.
            if (it->path().filename() == name && it->path().parent_path().filename() == "3") return true;
        }
        return false;
    }
};

// ---------------------------------------------------------------------------
// Attributes.

TEST_F(PrinterLifeTest, AttributesSetAndClearedAreNamedAndKeptForTheNextProcess) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ProcessRun set = Kvspool({"printer", "attributes", kPrinter, "--set", "hidden,offline"});
    // HIDDEN is 0x20 and WORK_OFFLINE 0x400. Added to the LOCAL bit 0x40 that was already there,
    // they give 0x460, so --set adds bits and does not replace the value.
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_NE(set.out.find("before  0x00000040 (LOCAL)\n"), std::string::npos) << set.out;
    EXPECT_NE(set.out.find("after   0x00000460 (HIDDEN | LOCAL | WORK_OFFLINE)\n"), std::string::npos) << set.out;

    // Another process sees the change, in the listing a script reads too.
    EXPECT_NE(AttributesOf(kPrinter).find("attributes 0x00000460 (HIDDEN | LOCAL | WORK_OFFLINE)"), std::string::npos);
    ProcessRun list = Kvspool({"printer", "list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    Json printers = ParseJson(list.out);
    const Json *printer = Named(printers, kPrinter);
    ASSERT_NE(printer, nullptr) << list.out;
    // The JSON listing carries the attributes as a plain number: 0x460 is 1120, which a double
    // holds exactly, so comparing for equality is sound.
    EXPECT_EQ((*printer)["attributes"].number(), 0x460);
    EXPECT_EQ(Strings((*printer)["attributeNames"]), (std::vector<std::string>{"HIDDEN", "LOCAL", "WORK_OFFLINE"}));

    // Full names and repeated options clear as well.
    ProcessRun clear = Kvspool(
        {"printer", "attributes", kPrinter, "--clear", "PRINTER_ATTRIBUTE_HIDDEN", "--clear", "work_offline"});
    // Clearing takes 0x20 and 0x400 out of 0x460 and leaves 0x40. The two arguments also cover the
    // full constant name and a short name in lower case, each with a --clear of its own instead of
    // a comma list.
    ASSERT_EQ(clear.exitCode, 0) << clear.err;
    EXPECT_NE(clear.out.find("after   0x00000040 (LOCAL)\n"), std::string::npos) << clear.out;
    EXPECT_NE(AttributesOf(kPrinter).find("attributes 0x00000040 (LOCAL)\n"), std::string::npos);
}

TEST_F(PrinterLifeTest, AnUnknownAttributeNameChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ProcessRun set = Kvspool({"printer", "attributes", kPrinter, "--set", "hidden,invisible"});
    // A refused argument exits with 2, whereas a Windows call that fails exits with 1.
    EXPECT_EQ(set.exitCode, 2);
    EXPECT_NE(set.err.find("unknown printer attribute \"invisible\""), std::string::npos) << set.err;
    // "hidden" is a valid name and stands first in the list, yet it must not be applied: one bad
    // name rejects the whole request.
    EXPECT_NE(AttributesOf(kPrinter).find("(LOCAL)\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The upgrade sequence.

TEST_F(PrinterLifeTest, UpgradeTellsItsThreeStepsAndBringsThePrinterBack) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ProcessRun upgrade = Kvspool(
        {"printer", "upgrade", kPrinter, "--config", BuiltFile("Kovrane_V3_Dispatch.dll").string()});
    ASSERT_EQ(upgrade.exitCode, 0) << upgrade.out << upgrade.err;
    const std::string &out = upgrade.out;
    size_t hide = out.find("[1/3] Hide the printer and take it offline");
    size_t replace = out.find("[2/3] Replace the driver \"Kovrane V3 Label Printer\"");
    size_t back = out.find("[3/3] Bring the printer back");
    // The three positions have to be real before they are used to cut the output, since substr
    // throws on a start of npos.
    ASSERT_NE(hide, std::string::npos) << out;
    ASSERT_NE(replace, std::string::npos) << out;
    ASSERT_NE(back, std::string::npos) << out;
    EXPECT_LT(hide, replace);
    EXPECT_LT(replace, back);
    // Each step's account is the attributes it went through.
    std::string stepOne = out.substr(hide, replace - hide);
    EXPECT_NE(stepOne.find("0x00000040 (LOCAL) -> 0x00000460 (HIDDEN | LOCAL | WORK_OFFLINE)"), std::string::npos)
        << stepOne;
    std::string stepTwo = out.substr(replace, back - replace);
    EXPECT_NE(stepTwo.find("DrvUpgradePrinter for the driver's printers: \"Kovrane Label 1\""), std::string::npos)
        << stepTwo;
    std::string stepThree = out.substr(back);
    EXPECT_NE(stepThree.find("0x00000460 (HIDDEN | LOCAL | WORK_OFFLINE) -> 0x00000040 (LOCAL)"), std::string::npos)
        << stepThree;

    EXPECT_NE(AttributesOf(kPrinter).find("attributes 0x00000040 (LOCAL)\n"), std::string::npos);
    ProcessRun drivers = Kvspool({"driver", "list", "--json"});
    ASSERT_EQ(drivers.exitCode, 0) << drivers.err;
    Json driverList = ParseJson(drivers.out);
    // Still one driver: the upgrade replaces the entry and adds no second one.
    ASSERT_EQ(driverList.array().size(), 1u) << drivers.out;
    const std::string configFile = driverList.array()[0]["configFile"].str();
    // rfind with position 0 tests whether the string starts with the text. The path has to be that
    // of the copy in the version-3 folder under C:\Windows, not the build folder's path given to
    // --config.
    EXPECT_EQ(configFile.rfind("C:\\Windows\\", 0), 0u) << configFile;
    EXPECT_NE(configFile.find("\\3\\Kovrane_V3_Dispatch.dll"), std::string::npos) << configFile;
}

TEST_F(PrinterLifeTest, UpgradeFromAPackageFolderInstallsItsOtherFilesAsDependentFiles) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    fs::path package = work_ / "package v2";
    fs::create_directories(package);
    // The data file is what makes the folder count as a package; without a *.GPD the command
    // refuses it.
    fs::copy_file(BuiltFile("KV3LABEL.GPD"), package / "KV3LABEL.GPD");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // kvspool reads the folder.
    std::ofstream(package / "ReleaseNotes_v2.txt") << "version 2\n";
    // Shows that the file was absent beforehand, so finding it later can only come from the
    // upgrade.
    ASSERT_FALSE(InDriverDirectory("ReleaseNotes_v2.txt"));

    ProcessRun upgrade = Kvspool({"printer", "upgrade", kPrinter, "--driver-package", package.string()});
    ASSERT_EQ(upgrade.exitCode, 0) << upgrade.out << upgrade.err;
    EXPECT_NE(upgrade.out.find("[3/3]"), std::string::npos) << upgrade.out;
    EXPECT_TRUE(InDriverDirectory("ReleaseNotes_v2.txt"));
    // The folder held no dispatcher: the installed one stays the
    // configuration file, and the printer's exports still answer.
    ProcessRun call = Kvspool({"call", "DrvDeviceCapabilities", kPrinter, "version"});
    EXPECT_EQ(call.exitCode, 0) << call.out << call.err;
}

TEST_F(PrinterLifeTest, AFailedReplacementStillBringsThePrinterBack) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    // The file is named but never created, so the command gets past its arguments and fails in
    // step 2, when step 1 has already hidden the printer and taken it offline.
    ProcessRun upgrade = Kvspool({"printer", "upgrade", kPrinter, "--config", (work_ / "missing.dll").string()});
    EXPECT_EQ(upgrade.exitCode, 1);
    EXPECT_NE(upgrade.err.find("step 2, replacing the driver"), std::string::npos) << upgrade.err;
    EXPECT_NE(upgrade.err.find("ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << upgrade.err;
    EXPECT_NE(upgrade.err.find((work_ / "missing.dll").string() + " does not exist"), std::string::npos) << upgrade.err;
    // Back to 0x40 from the 0x460 that step 1 sets: the attributes are restored even though the
    // replacement failed and the command exits with 1.
    EXPECT_NE(AttributesOf(kPrinter).find("attributes 0x00000040 (LOCAL)\n"), std::string::npos);
}

TEST_F(PrinterLifeTest, AFolderWithoutADataFileIsNoPackage) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    fs::create_directories(work_ / "empty");
    ProcessRun upgrade = Kvspool({"printer", "upgrade", kPrinter, "--driver-package", (work_ / "empty").string()});
    // The folder is checked before the first step, hence the argument exit code 2 and no "[1/3]"
    // in the output.
    EXPECT_EQ(upgrade.exitCode, 2);
    EXPECT_NE(upgrade.err.find("holds no data file (*.GPD)"), std::string::npos) << upgrade.err;
    EXPECT_EQ(upgrade.out.find("[1/3]"), std::string::npos) << "the printer was hidden for nothing:\n" << upgrade.out;
}

// ---------------------------------------------------------------------------
// printer show and the driver's removal.

TEST_F(PrinterLifeTest, ShowListsTheInstallFolderAndItsFiles) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ProcessRun show = Kvspool({"printer", "show", kPrinter});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    EXPECT_NE(show.out.find("install folder      C:\\Program Files\\Kovrane\\Label Printer (\"DriverPackage\")"),
              std::string::npos)
        << show.out;
    // The module the package put there, listed with its size on disk.
    size_t at = show.out.find("Kovrane_V3_Config.dll");
    ASSERT_NE(at, std::string::npos) << show.out;
    // Cuts out the single line that starts with the module's name, so a size printed for another
    // file cannot satisfy the check.
    std::string line = show.out.substr(at, show.out.find('\n', at) - at);
    // The blank before the number rules out a match on its last digits: a size of 512 would
    // otherwise be found in "1512 bytes".
    EXPECT_NE(line.find(" " + std::to_string(fs::file_size(BuiltFile("Kovrane_V3_Config.dll"))) + " bytes"),
              std::string::npos)
        << line;
}

// One way of removing the driver: extra is appended to "driver remove NAME", and filesStay says
// whether the dispatcher should still be in the version-3 folder afterwards.
struct DriverRemoval {
    const char *name;
    std::vector<std::string> extra;
    bool filesStay;
};

// GoogleTest finds this overload by argument type and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const DriverRemoval &removal, std::ostream *out) { *out << removal.name; }

class DriverRemovalTest : public PrinterLifeTest, public testing::WithParamInterface<DriverRemoval> {};

TEST_P(DriverRemovalTest, RemovesTheDriverOnceNoPrinterUsesIt) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    // The demo's printer still uses the driver at this point, so the first attempt has to be
    // refused. Deleting the printer below is what makes the second attempt succeed.
    ProcessRun inUse = Kvspool({"driver", "remove", kDriver});
    EXPECT_EQ(inUse.exitCode, 1);
    EXPECT_NE(inUse.err.find("DeletePrinterDriverExW failed: ERROR_PRINTER_DRIVER_IN_USE (3001)"), std::string::npos)
        << inUse.err;

    ASSERT_EQ(Kvspool({"printer", "delete", kPrinter}).exitCode, 0);
    std::vector<std::string> args = {"driver", "remove", kDriver};
    args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
    ProcessRun removed = Kvspool(args);
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    ProcessRun list = Kvspool({"driver", "list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_TRUE(ParseJson(list.out).array().empty()) << list.out;
    // The driver has left the list in both cases; only the files differ. Without options the
    // dispatcher is gone from the driver folder, with --keep-files it is still there.
    EXPECT_EQ(InDriverDirectory("Kovrane_V3_Dispatch.dll"), GetParam().filesStay);
}

INSTANTIATE_TEST_SUITE_P(Files, DriverRemovalTest,
                         testing::Values(DriverRemoval{"UnusedFilesGo", {}, false},
                                         DriverRemoval{"KeepFiles", {"--keep-files"}, true}),
                         [](const testing::TestParamInfo<DriverRemoval> &info) {
                             // The name becomes part of the test's name, so it has to be unique
                             // within the suite and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Ports of the port monitor.

TEST_F(PrinterLifeTest, PortsAreAddedChangedListedWithTheirPrintersAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    const std::string quoted = "KVX \"back room\"";  // a name that JSON must escape
    ASSERT_EQ(Kvspool({"port", "add", "KVX_1", "--disable-tls-cert", "1"}).exitCode, 0);
    // Added without the option, so that the listing below can show the default, DisableTLSCert 0.
    ASSERT_EQ(Kvspool({"port", "add", quoted}).exitCode, 0);
    ProcessRun added = Kvspool({"printer", "add", "Label on KVX", "--port", "KVX_1"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_NE(added.out.find("port KVX_1 (port of the \"Kovranex Port\" monitor, DisableTLSCert 1)"), std::string::npos)
        << added.out;

    ProcessRun list = Kvspool({"port", "list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    Json ports = ParseJson(list.out);
    // Exactly the two ports added above; the demo brings none of this monitor.
    ASSERT_EQ(ports.array().size(), 2u) << list.out;
    const Json *first = Named(ports, "KVX_1");
    const Json *second = Named(ports, quoted);
    ASSERT_NE(first, nullptr) << list.out;
    ASSERT_NE(second, nullptr) << list.out;
    EXPECT_EQ((*first)["monitor"].str(), "Kovranex Port");
    EXPECT_EQ((*first)["disableTlsCert"].number(), 1);
    EXPECT_EQ(Strings((*first)["printers"]), std::vector<std::string>{"Label on KVX"});
    EXPECT_EQ((*second)["disableTlsCert"].number(), 0);
    EXPECT_TRUE((*second)["printers"].array().empty());

    // Port names are case-insensitive, as registry keys are.
    ProcessRun set = Kvspool({"port", "set", "kvx_1", "--disable-tls-cert", "0"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_NE(set.out.find("DisableTLSCert 1 -> DisableTLSCert 0"), std::string::npos) << set.out;
    EXPECT_NE(set.out.find("\"Label on KVX\""), std::string::npos) << set.out;

    // A port a printer prints through stays; an unused one goes.
    ProcessRun busy = Kvspool({"port", "remove", "KVX_1"});
    EXPECT_NE(busy.exitCode, 0);
    EXPECT_NE(busy.err.find("\"Label on KVX\""), std::string::npos) << busy.err;
    // No printer uses this port, so it can be removed. That leaves the refused KVX_1 as the single
    // entry of the last listing.
    ASSERT_EQ(Kvspool({"port", "remove", quoted}).exitCode, 0);

    ProcessRun after = Kvspool({"port", "list", "--json"});
    ASSERT_EQ(after.exitCode, 0) << after.err;
    Json left = ParseJson(after.out);
    ASSERT_EQ(left.array().size(), 1u) << after.out;
    EXPECT_EQ(left.array()[0]["name"].str(), "KVX_1");
    EXPECT_EQ(left.array()[0]["disableTlsCert"].number(), 0);
}

TEST_F(PrinterLifeTest, AMachineWithoutTheMonitorListsNoPorts) {
    // Runs without the demo, on a machine where the monitor was never installed. That is an empty
    // result and no error: exit 0, a sentence for people and an empty array for scripts.
    ProcessRun text = Kvspool({"port", "list"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("No ports of the \"Kovranex Port\" monitor."), std::string::npos) << text.out;
    ProcessRun json = Kvspool({"port", "list", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_TRUE(ParseJson(json.out).array().empty()) << json.out;
}

TEST_F(PrinterLifeTest, APortNameIsOneKey) {
    // In a registry path a backslash separates keys, so this name would mean a key within a key.
    // It is refused as a bad argument, and the listing shows that nothing was created under either
    // name.
    ProcessRun nested = Kvspool({"port", "add", "KVX\\Nested"});
    EXPECT_EQ(nested.exitCode, 2);
    EXPECT_NE(nested.err.find("holds no backslash"), std::string::npos) << nested.err;
    ProcessRun list = Kvspool({"port", "list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_TRUE(ParseJson(list.out).array().empty()) << list.out;
}

TEST_F(PrinterLifeTest, APortIsAddedOnce) {
    // Adding a port needs neither the demo nor an installed monitor. The value 1 is chosen because
    // it differs from the default: had the second add overwritten the port, the listing would show
    // 0.
    ASSERT_EQ(Kvspool({"port", "add", "KVX_1", "--disable-tls-cert", "1"}).exitCode, 0);
    ProcessRun again = Kvspool({"port", "add", "KVX_1"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("ERROR_ALREADY_EXISTS (183)"), std::string::npos) << again.err;
    // The first setting is kept.
    ProcessRun list = Kvspool({"port", "list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(ParseJson(list.out).array()[0]["disableTlsCert"].number(), 1) << list.out;
}

// ---------------------------------------------------------------------------
// The print-ticket provider through the dispatcher.

struct TicketCase {
    const char *name;
    // Appended after "ticket" and the printer's name: the method, then any options.
    std::vector<std::string> args;
    // 0 when the provider's calls succeed, 3 when one of them returns a failure code or the
    // provider could not be bound.
    int exitCode;
    std::vector<std::string> lines;  // in this order in the account
};

void PrintTo(const TicketCase &ticket, std::ostream *out) { *out << ticket.name; }

class TicketTest : public PrinterLifeTest, public testing::WithParamInterface<TicketCase> {};

TEST_P(TicketTest, ReachesTheSampleModulesProviderThroughTheDispatcher) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    const TicketCase &ticket = GetParam();
    std::vector<std::string> args = {"ticket", kPrinter};
    args.insert(args.end(), ticket.args.begin(), ticket.args.end());
    ProcessRun run = Kvspool(args);
    EXPECT_EQ(run.exitCode, ticket.exitCode) << run.out << run.err;
    // The provider's class object has to be obtained before any of its methods can run, so the
    // search for the expected lines starts at this one.
    size_t at = run.out.find("DllGetClassObject(CLSID of the provider, IID_IClassFactory): S_OK (0x00000000)");
    ASSERT_NE(at, std::string::npos) << run.out;
    for (const std::string &line : ticket.lines) {
        size_t found = run.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after the lines before it: " << line << "\n" << run.out;
        // The search resumes after the match, which enforces the order and lets the same text be
        // expected twice. The DevMode case needs this: its "device" line has to appear once before
        // the two conversions and again after them.
        at = found + line.size();
    }
}

// The exit code follows the sign bit of the HRESULT. S_NO_CONFLICT (0x00040001) has it clear and
// is a success, so Validate exits with 0; 0x80004001 and 0x80040001 have it set and exit with 3.
// Version 2 fails to bind, so the last case expects the method to be skipped and reported as not
// called.
INSTANTIATE_TEST_SUITE_P(
    Methods, TicketTest,
    testing::Values(
        TicketCase{"Versions", {"versions"}, 0, {"GetSupportedVersions: S_OK (0x00000000)", "versions: 1\n"}},
        TicketCase{"Bind", {"bind"}, 0, {"BindPrinter version 1: S_OK (0x00000000)", "0 private namespaces"}},
        TicketCase{"Namespace",
                   {"namespace"},
                   0,
                   {"BindPrinter version 1: S_OK", "QueryDeviceNamespace: S_OK (0x00000000)",
                    "\"http://schemas.kovrane.example/printing/2024/labelprinter\""}},
        TicketCase{"Validate", {"validate"}, 0, {"BindPrinter version 1: S_OK", "S_NO_CONFLICT (0x00040001)"}},
        TicketCase{"DevMode",
                   {"devmode"},
                   0,
                   {"DrvConvertDevMode CDM_DRIVER_DEFAULT", "device \"Kovrane Label 1\"",
                    "ConvertDevModeToPrintTicket (into a placeholder ticket): S_OK",
                    "ConvertPrintTicketToDevMode (placeholder ticket, the default DEVMODE): S_OK",
                    "device \"Kovrane Label 1\""}},
        // The sample module builds no capabilities document.
        TicketCase{"Capabilities", {"capabilities"}, 3, {"GetPrintCapabilities (no ticket): E_NOTIMPL (0x80004001)"}},
        TicketCase{"UnsupportedVersion",
                   {"bind", "--version", "2"},
                   3,
                   {"BindPrinter version 2: E_VERSION_NOT_SUPPORTED (0x80040001)"}},
        TicketCase{"UnboundMethodsAreNotCalled",
                   {"namespace", "--version", "2"},
                   3,
                   {"E_VERSION_NOT_SUPPORTED", "namespace: not called: the provider is not bound to the printer"}}),
    [](const testing::TestParamInfo<TicketCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failing paths: the call that failed, its Windows error by name, exit 1.

struct FailingStep {
    const char *name;
    std::vector<std::string> args;
    // Variables for the failing command alone; the setup commands before it run without them.
    std::map<std::string, std::string> environment;
    // A part of what stderr has to contain, in most cases the failing call together with the
    // error's name and number.
    const char *error;
};

void PrintTo(const FailingStep &step, std::ostream *out) { *out << step.name; }

class PrinterLifeFailureTest : public PrinterLifeTest, public testing::WithParamInterface<FailingStep> {};

TEST_P(PrinterLifeFailureTest, ExitsWithTheWindowsErrorByName) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    // Together with the demo, this gives the cases an existing printer, driver and port, so a
    // command without rights fails for its missing rights and not because its target is absent.
    ASSERT_EQ(Kvspool({"port", "add", "KVX_1"}).exitCode, 0);
    const FailingStep &step = GetParam();
    ProcessRun run = Kvspool(step.args, step.environment);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.err.find(step.error), std::string::npos) << run.err;
}

// With this variable a command is refused with ERROR_ACCESS_DENIED where it would otherwise change
// the machine.
const std::map<std::string, std::string> kNoRights = {{"KV_ADMIN", "0"}};

// Some cases also fix which check comes first. The upgrades name a configuration file such as
// "x.dll" but have to fail in OpenPrinterW, before the file matters. The driver removal without
// rights has to report the access error although the demo's printer still uses the driver.
INSTANTIATE_TEST_SUITE_P(
    Commands, PrinterLifeFailureTest,
    testing::Values(FailingStep{"TicketUnknownPrinter",
                                {"ticket", "No Such Printer", "namespace"},
                                {},
                                "OpenPrinterW failed: ERROR_INVALID_PRINTER_NAME (1801)"},
                    FailingStep{"AttributesUnknownPrinter",
                                {"printer", "attributes", "No Such Printer"},
                                {},
                                "OpenPrinterW failed: ERROR_INVALID_PRINTER_NAME (1801)"},
                    FailingStep{"UpgradeUnknownPrinter",
                                {"printer", "upgrade", "No Such Printer", "--config", "x.dll"},
                                {},
                                "OpenPrinterW failed: ERROR_INVALID_PRINTER_NAME (1801)"},
                    FailingStep{"SetUnknownPort",
                                {"port", "set", "KVX_9", "--disable-tls-cert", "1"},
                                {},
                                "RegOpenKeyExW failed: ERROR_FILE_NOT_FOUND (2)"},
                    FailingStep{"RemoveUnknownPort",
                                {"port", "remove", "KVX_9"},
                                {},
                                "RegOpenKeyExW failed: ERROR_FILE_NOT_FOUND (2)"},
                    FailingStep{"RemoveUnknownDriver",
                                {"driver", "remove", "No Such Driver"},
                                {},
                                "DeletePrinterDriverExW failed: ERROR_UNKNOWN_PRINTER_DRIVER (1797)"},
                    FailingStep{"AddPortWithoutRights",
                                {"port", "add", "KVX_2"},
                                kNoRights,
                                "RegCreateKeyExW failed: ERROR_ACCESS_DENIED (5)"},
                    FailingStep{"SetPortWithoutRights",
                                {"port", "set", "KVX_1", "--disable-tls-cert", "1"},
                                kNoRights,
                                "ERROR_ACCESS_DENIED (5)"},
                    FailingStep{"AttributesWithoutRights",
                                {"printer", "attributes", kPrinter, "--set", "hidden"},
                                kNoRights,
                                "OpenPrinterW failed: ERROR_ACCESS_DENIED (5)"},
                    FailingStep{"UpgradeWithoutRights",
                                {"printer", "upgrade", kPrinter, "--config", "Kovrane_V3_Dispatch.dll"},
                                kNoRights,
                                "OpenPrinterW failed: ERROR_ACCESS_DENIED (5)"},
                    FailingStep{"RemoveDriverWithoutRights",
                                {"driver", "remove", kDriver},
                                kNoRights,
                                "DeletePrinterDriverExW failed: ERROR_ACCESS_DENIED (5)"}),
    [](const testing::TestParamInfo<FailingStep> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Progress and help.

TEST_F(PrinterLifeTest, NoProgressTextWhenTheOutputIsNoTerminal) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ProcessRun added = Kvspool({"printer", "add", "Kovrane Label 2"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.err, "");
    // The progress line is redrawn with carriage returns, so a single '\r' in captured output
    // would mean that it leaked into a file or pipe.
    EXPECT_EQ(added.out.find('\r'), std::string::npos) << added.out;
    // The account has to be the very first thing on stdout, with nothing printed ahead of it.
    EXPECT_EQ(added.out.rfind("Added the printer \"Kovrane Label 2\"", 0), 0u) << added.out;
    ProcessRun upgrade = Kvspool(
        {"printer", "upgrade", "Kovrane Label 2", "--config", BuiltFile("Kovrane_V3_Dispatch.dll").string()});
    ASSERT_EQ(upgrade.exitCode, 0) << upgrade.err;
    EXPECT_EQ(upgrade.err, "");
    EXPECT_EQ(upgrade.out.find('\r'), std::string::npos) << upgrade.out;
}

TEST_F(PrinterLifeTest, OnATerminalTheProgressLineIsShownAndClearedBeforeTheAccount) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ProcessRun added = KvspoolOnTerminal({"printer", "add", "Kovrane Label 2"});
    ASSERT_EQ(added.exitCode, 0) << added.out;
    size_t progress = added.out.find("Adding the printer \"Kovrane Label 2\"");
    size_t account = added.out.find("Added the printer \"Kovrane Label 2\"");
    ASSERT_NE(progress, std::string::npos) << added.out;
    ASSERT_NE(account, std::string::npos) << added.out;
    // Fatal, because the lengths below are computed by subtraction and would wrap around if the
    // account came first.
    ASSERT_LT(progress, account);
    // Between the two: the line overwritten by blanks, back at its start.
    std::string between = added.out.substr(progress, account - progress);
    // The text between ends with the '\r' that returns to the start of the line. Searching from
    // the character before it finds the '\r' that begins the blanks. For "ab\r   \r", of size 7,
    // the search starts at 5 and finds 2; the blanks are then the 7 - 2 - 2 = 3 characters from
    // index 3.
    size_t clearing = between.rfind('\r', between.size() - 2);
    ASSERT_NE(clearing, std::string::npos) << between;
    EXPECT_EQ(between.back(), '\r');
    std::string blanks = between.substr(clearing + 1, between.size() - clearing - 2);
    // The line on screen is two characters longer than the text searched for, as a mark and a
    // blank stand in front of it. At least 38 blanks are needed here, or the end of the progress
    // line would stay visible behind the account.
    EXPECT_GE(blanks.size(), std::string("| Adding the printer \"Kovrane Label 2\"").size());
    EXPECT_EQ(blanks.find_first_not_of(' '), std::string::npos) << between;
}

TEST_F(PrinterLifeTest, EveryNewCommandsHelpShowsAnExample) {
    // Each command is taken by value because "--help" is appended to it. No demo is run, so the
    // help has to work on a machine with nothing installed.
    for (std::vector<std::string> command : std::vector<std::vector<std::string>>{{"printer", "attributes"},
                                                                                  {"printer", "upgrade"},
                                                                                  {"printer", "list"},
                                                                                  {"driver", "list"},
                                                                                  {"driver", "remove"},
                                                                                  {"port"},
                                                                                  {"port", "add"},
                                                                                  {"port", "list"},
                                                                                  {"port", "set"},
                                                                                  {"port", "remove"},
                                                                                  {"ticket"}}) {
        command.push_back("--help");
        ProcessRun help = Kvspool(command);
        // command[1] exists even for the one-word commands, where it is the "--help" just
        // appended.
        EXPECT_EQ(help.exitCode, 0) << command[0] << " " << command[1];
        EXPECT_NE(help.out.find("Example"), std::string::npos) << help.out;
    }
}

}  // namespace
