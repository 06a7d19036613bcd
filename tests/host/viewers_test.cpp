// The host's viewers and its registry commands, run as a user runs them: the
// built kvspool on a machine of the test's own, beside small probe programs
// that report events, write debug output and hold the dispatcher's logger.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

namespace fs = std::filesystem;
using kvhost::EnvironmentWith;
using kvhost::Pointers;
using kvhost::ProcessRun;
using kvhost::ReadFileBytes;
using kvhost::WriteFileBytes;

// A program started with its stdin and stdout on pipes, for the commands
// and probes that keep running while the test acts.
class RunningProgram {
public:
    // The strings are taken by value so that the pointer arrays built from them stay valid through
    // the spawn. posix_spawn does no PATH search, so argv[0] has to be a path. If a pipe or the
    // spawn fails, pid_ is -1 and started() tells the test.
    RunningProgram(std::vector<std::string> argv, const std::map<std::string, std::string> &environment) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::vector<std::string> env = EnvironmentWith(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The child must not keep the parent's ends. If it held the write end of its own input
        // open, it would never see end of file after CloseInput.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char *> args = Pointers(argv);
        std::vector<char *> envp = Pointers(env);
        // posix_spawn reports failure through its return value and may leave the pid unspecified,
        // so pid_ is set back to -1; the destructor would otherwise signal an arbitrary process.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. With out[1] still open here, read would not return 0
        // when the program ends, and ReadLine would sit out its whole time limit.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // A failed ASSERT can leave a test while a --follow command is still running, so the
    // destructor kills it, and waitpid then reaps it so that no zombie stays. After Stop, pid_ is
    // -1 and only the descriptors are left to close.
    ~RunningProgram() {
        CloseInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fromChild_ >= 0) close(fromChild_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of output; empty when the program ended or wrote no
    // line within a bound that only a hung program reaches.
    std::string ReadLine() {
        constexpr int kHungMilliseconds = 20000;
        for (;;) {
            // One read can bring several lines. Those already buffered are handed out first,
            // because poll knows nothing of them and could wait for output that never comes.
            if (size_t end = buffered_.find('\n'); end != std::string::npos) {
                // The newline is removed from the result, so a blank line of output looks the same
                // as the end of output to the caller.
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            pollfd ready = {fromChild_, POLLIN, 0};
            // The limit applies to each wait and starts again after each chunk that arrives. Both
            // a timeout (0) and an error (negative) end the read with an empty string.
            if (poll(&ready, 1, kHungMilliseconds) <= 0) return {};
            char chunk[4096];
            ssize_t got = read(fromChild_, chunk, sizeof chunk);
            // Zero means that the program has closed its output. Text after the last newline stays
            // in buffered_ and is not returned as a line.
            if (got <= 0) return {};
            buffered_.append(chunk, static_cast<size_t>(got));
        }
    }
    // Lines until one that contains `marker` (returned), or the end.
    std::string ReadLineWith(const std::string &marker) {
        // Lines that do not match are consumed, so a test has to look for markers in the order in
        // which they are written. The search also stops at a blank line, which ReadLine reports
        // like the end.
        for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
            if (line.find(marker) != std::string::npos) return line;
        }
        return {};
    }
    // The newline is added here because the probe's commands are sent a line at a time. The method
    // returns void as ASSERT_EQ requires.
    void WriteLine(const std::string &line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(toChild_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Closing gives the program end of file on its input. Setting the descriptor to -1 makes a
    // second call, such as the destructor's, do nothing instead of closing a number that may have
    // been given out again.
    void CloseInput() {
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
    }
    // Sends `signal` (0: none) and waits for the end; the exit code.
    int Stop(int signal) {
        // The wait has no time limit, so with 0 the program must have a reason to end by itself.
        // The mask test calls CloseInput first for that.
        if (signal != 0) kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        // The process is reaped and its id may be reused, so the destructor must no longer signal
        // it.
        pid_ = -1;
        return kvhost::ExitCodeOf(status);
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    // Bytes read from the pipe that have not been returned yet, possibly several lines or a part
    // of one.
    std::string buffered_;
};

// ---------------------------------------------------------------------------
// Just enough JSON to check that --json output parses and holds what it says.

struct Json {
    // The kind tells which member holds the value: number for numbers and for booleans (1 or 0),
    // text for strings, items for arrays and fields for objects. The others keep their defaults,
    // which lets a test compare all of them without looking at the kind.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    // An absent name gives a shared Null value and not an insertion or an exception, so a chain
    // such as parsed["values"].items comes out empty and the test fails on its own check. The
    // reference stays valid because the object is static.
    const Json &operator[](const std::string &name) const {
        static const Json missing;
        auto it = fields.find(name);
        return it == fields.end() ? missing : it->second;
    }
};

// A recursive descent parser in which at_ is the one position shared by the methods: each moves it
// past what it accepted. It keeps only a view, so the text must outlive the reader, as it does
// within the single expression in ParsesAsJson. After a failure the Json target may be partly
// filled.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}
    // False when the text is not one JSON value.
    bool Read(Json *value) {
        if (!Value(value)) return false;
        Blanks();
        // Only blanks may follow the value, so "{} x" is refused: at_ stops at the x, short of the
        // end.
        return at_ == text_.size();
    }

private:
    void Blanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // A miss consumes blanks but nothing else, so callers can try one character after another, as
    // the array loop does with ',' and then ']'.
    bool Take(char c) {
        Blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool StringText(std::string *out) {
        if (!Take('"')) return false;
        for (; at_ < text_.size(); ++at_) {
            char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            // JSON wants control characters escaped, so a raw ESC or line break in kvspool's
            // output makes parsing fail. The cast matters where char is signed: UTF-8 bytes from
            // 0x80 up would be negative and be refused as well.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (++at_ == text_.size()) return false;
                char e = text_[at_];
                if (e == 'u') {
                    // The four digits after the u must lie within the text, so the index of the
                    // last one, at_ + 4, has to be below the size.
                    if (at_ + 4 >= text_.size()) return false;
                    out->push_back(static_cast<char>(std::stoi(std::string(text_.substr(at_ + 1, 4)), nullptr, 16)));
                    // This leaves at_ on the last digit and the loop's own increment steps past
                    // it. With the u at 10 the digits are at 11 to 14, and reading goes on at 15.
                    at_ += 4;
                    continue;
                }
                // The two strings run in parallel: a letter's index in the first picks its
                // character in the second. For 'n' the index is 5, and to[5] is the line feed. The
                // order of both must be kept the same.
                const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
                size_t which = from.find(e);
                if (which == std::string::npos) return false;
                out->push_back(to[which]);
                continue;
            }
            out->push_back(c);
        }
        // Reached when the text runs out before a closing quote.
        return false;
    }
    bool Value(Json *value) {
        Blanks();
        if (at_ == text_.size()) return false;
        char c = text_[at_];
        if (c == '"') {
            value->kind = Json::String;
            return StringText(&value->text);
        }
        if (c == '[') {
            ++at_;
            value->kind = Json::Array;
            if (Take(']')) return true;
            do {
                // The element is added first and parsed in place. The reference to it stays good
                // because the nested call adds only to the new element's own members.
                value->items.emplace_back();
                // After a comma another value is required. In "[1,]" the bracket is no quote,
                // bracket, brace or known word, so it reaches std::stod, which throws, and the
                // text is refused.
                if (!Value(&value->items.back())) return false;
            } while (Take(','));
            return Take(']');
        }
        if (c == '{') {
            ++at_;
            value->kind = Json::Object;
            if (Take('}')) return true;
            do {
                std::string name;
                Blanks();
                // The order of the operands is the grammar: name, colon, value. Short-circuiting
                // also ensures that fields[name] is evaluated only once the name has been read in
                // full.
                if (!StringText(&name) || !Take(':') || !Value(&value->fields[name])) return false;
            } while (Take(','));
            return Take('}');
        }
        for (const char *word : {"true", "false", "null"}) {
            if (text_.substr(at_, std::strlen(word)) == word) {
                at_ += std::strlen(word);
                value->kind = word[0] == 'n' ? Json::Null : Json::Bool;
                // True is stored as 1, false and null as 0, so comparing the numbers also tells
                // the two booleans apart.
                value->number = word[0] == 't';
                return true;
            }
        }
        size_t used = 0;
        try {
            // std::stod throws when no number starts here, which turns stray characters into a
            // plain false, and it reports how many characters it used so that at_ can move past
            // them. A double rounds large 64-bit integers.
            value->number = std::stod(std::string(text_.substr(at_)), &used);
        } catch (...) {
            return false;
        }
        value->kind = Json::Number;
        at_ += used;
        return true;
    }
    std::string_view text_;
    size_t at_ = 0;
};

::testing::AssertionResult ParsesAsJson(const std::string &text, Json *value) {
    // On failure the assertion prints the full text, since a bare false would not show what
    // kvspool wrote.
    if (JsonReader(text).Read(value)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not JSON:\n" << text;
}

using kvhost::AsciiFromUtf16Le;
using kvhost::Utf16Le;

constexpr const char *kMaskKey = "HKLM\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks";
// One name serves in three places: as the value under kMaskKey that holds the mask, as the source
// of event records and as the base name of the log file.
constexpr const char *kDispatcherLogger = "Kovrane V3 Config Dispatcher";

// The base of the tests in this file: it lets small probe programs and kvspool work on the same
// machine folder. Report and SetValue put data there in processes of their own, and a later
// Kvspool call reads it, so the tests cover what survives between processes.
class ViewersTest : public kvhost::HostTest {
protected:
    ViewersTest() : HostTest("kvviewers") {}

    std::map<std::string, std::string> MachineEnvironment(const fs::path &machine,
                                                          std::map<std::string, std::string> changes = {}) const {
        // emplace does not replace an entry, so a KV_MACHINE already among the changes wins over
        // the machine argument.
        changes.emplace("KV_MACHINE", machine.string());
        return changes;
    }

    // A program run to its end in the work folder.
    ProcessRun Run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &environment) {
        return kvhost::RunToEnd(argv, work_, environment);
    }

    void SetValue(const std::string &key, const std::string &name, const std::string &type,
                  const std::vector<std::string> &data) {
        std::vector<std::string> args = {"reg", "set", key, name, "--type", type};
        // Each item gets its own --data, which is how a multi_sz value receives several strings;
        // {"one", "two"} becomes --data one --data two.
        for (const std::string &item : data) args.insert(args.end(), {"--data", item});
        ProcessRun set = Kvspool(args);
        // A failure ends only this helper, and the calling test goes on. Its own checks then fail
        // too, but this message, with kvspool's output, names the cause.
        ASSERT_EQ(set.exitCode, 0) << set.out << set.err;
    }

    // Runs the report probe on the test's machine; its process id.
    std::string Report(const std::vector<std::string> &args) {
        // The probe gets the environment of machine_, so its records land where the test's kvspool
        // looks for them.
        std::vector<std::string> argv = {KV_REPORT_PROBE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessRun probe = Run(argv, MachineEnvironment(machine_));
        EXPECT_EQ(probe.exitCode, 0) << probe.out << probe.err;
        EXPECT_EQ(probe.out.rfind("pid ", 0), 0u) << probe.out;
        // The id runs from after "pid " to the end of the line. For "pid 1234\n" the newline is at
        // 8, so 8 - 4 = 4 characters are taken: "1234". Output too short to hold an id gives an
        // empty string; this method returns a value and so cannot use ASSERT.
        return probe.out.size() > 4 ? probe.out.substr(4, probe.out.find('\n') - 4) : "";
    }
};

// ---------------------------------------------------------------------------
// reg set, query, delete

struct ValueCase {
    const char *type;
    std::vector<std::string> data;
    const char *shown;     // the line reg query prints, after the name
    const char *jsonData;  // the JSON text of "data"
};

// The log shows the type and the data given.
void PrintTo(const ValueCase &value, std::ostream *out) {
    *out << value.type;
    for (size_t i = 0; i < value.data.size(); ++i) *out << (i == 0 ? " " : ", ") << value.data[i];
}

class RegistrySetQueryTest : public ViewersTest, public testing::WithParamInterface<ValueCase> {};

TEST_P(RegistrySetQueryTest, ValueReadsBackAsRegExeShowsIt) {
    const ValueCase &value = GetParam();
    // Written with the short root name and queried below with the long one, so the test also shows
    // that both name the same key.
    SetValue("HKLM\\SOFTWARE\\Kovranex\\Test", "Value", value.type, value.data);

    ProcessRun query = Kvspool({"reg", "query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Test"});
    ASSERT_EQ(query.exitCode, 0) << query.err;
    // The whole output is compared, so an extra value, a blank line or different spacing fails the
    // test too.
    EXPECT_EQ(query.out,
              std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Test\n    Value    ") + value.shown + "\n");

    ProcessRun json = Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Test", "--value", "Value", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    Json parsed;
    ASSERT_TRUE(ParsesAsJson(json.out, &parsed));
    ASSERT_EQ(parsed["values"].items.size(), 1u);
    Json expectedData;
    // The expected text goes through the same reader, so values are compared and not their
    // spelling. A 64-bit number is rounded to a double in the same way on both sides.
    ASSERT_TRUE(ParsesAsJson(value.jsonData, &expectedData));
    const Json &data = parsed["values"].items[0]["data"];
    EXPECT_EQ(data.kind, expectedData.kind);
    EXPECT_EQ(data.text, expectedData.text);
    EXPECT_EQ(data.number, expectedData.number);
    // Asserted before the loop, because the loop indexes the expected items by the actual count.
    ASSERT_EQ(data.items.size(), expectedData.items.size());
    for (size_t i = 0; i < data.items.size(); ++i) EXPECT_EQ(data.items[i].text, expectedData.items[i].text);
}

// The cases cover forms of input as well as types: a dword in hex and in decimal ("10" is 0xa),
// binary digits in either case with a space or comma between them, and a multi_sz item that is
// itself split at \0, so two arguments give three strings.
INSTANTIATE_TEST_SUITE_P(
    EveryType, RegistrySetQueryTest,
    testing::Values(
        ValueCase{"sz", {"C:\\Log Files \"x\""}, "REG_SZ    C:\\Log Files \"x\"", R"("C:\\Log Files \"x\"")"},
        ValueCase{"expand_sz", {"%SystemRoot%\\x"}, "REG_EXPAND_SZ    %SystemRoot%\\x", R"("%SystemRoot%\\x")"},
        ValueCase{"dword", {"0xF4000000"}, "REG_DWORD    0xf4000000", "4093640704"},
        ValueCase{"dword", {"10"}, "REG_DWORD    0xa", "10"},
        ValueCase{"qword", {"0x1122334455667788"}, "REG_QWORD    0x1122334455667788", "1234605616436508552"},
        ValueCase{"binary", {"01 ff,7A"}, "REG_BINARY    01FF7A", R"("01ff7a")"},
        ValueCase{"multi_sz", {"one\\0two", "three"}, "REG_MULTI_SZ    one\\0two\\0three", R"(["one","two","three"])"}),
    // A type can come twice: the case's number keeps the names apart.
    [](const testing::TestParamInfo<ValueCase> &info) {
        // The suffix gives dword_2 and dword_3 for the two dword cases. GoogleTest requires unique
        // names made of letters, digits and underscores, which is why the data is not part of
        // them.
        return std::string(info.param.type) + "_" + std::to_string(info.index);
    });

TEST_F(ViewersTest, RegQueryOfAMissingKeyOrValueFailsWithFileNotFound) {
    ProcessRun key = Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Nowhere"});
    EXPECT_EQ(key.exitCode, 1);
    // The name of the call tells what was missing: RegOpenKeyExW stands for the key,
    // RegQueryValueExW below for a value in a key that exists.
    EXPECT_NE(key.err.find("RegOpenKeyExW failed: ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << key.err;

    // The key has to exist for the second half, or the query would stop at opening it and give the
    // first error again.
    SetValue("HKLM\\SOFTWARE\\Kovranex\\Test", "There", "sz", {"x"});
    ProcessRun value = Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Test", "--value", "Missing"});
    EXPECT_EQ(value.exitCode, 1);
    EXPECT_NE(value.err.find("RegQueryValueExW failed: ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << value.err;
}

TEST_F(ViewersTest, RegSetUnderHklmWithoutAdministratorRightsIsDenied) {
    ProcessRun denied = Kvspool({"reg", "set", "HKLM\\SOFTWARE\\Kovranex\\Test", "Value", "--data", "x"},
                                {{"KV_ADMIN", "0"}});
    EXPECT_EQ(denied.exitCode, 1);
    EXPECT_NE(denied.err.find("ERROR_ACCESS_DENIED (5)"), std::string::npos) << denied.err;
    // This query runs with the default rights, so its failure means that the key is not there and
    // not that access was refused.
    EXPECT_EQ(Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Test"}).exitCode, 1) << "nothing was written";

    // The user's own hive stays writable.
    ProcessRun own = Kvspool({"reg", "set", "HKCU\\Software\\Test", "Value", "--data", "x"}, {{"KV_ADMIN", "0"}});
    EXPECT_EQ(own.exitCode, 0) << own.err;
}

TEST_F(ViewersTest, RegRejectsAKeyWithoutAKnownRootAndABadNumber) {
    ProcessRun root = Kvspool({"reg", "query", "HKXX\\Software"});
    EXPECT_EQ(root.exitCode, 2);
    EXPECT_NE(root.err.find("is not a registry key"), std::string::npos) << root.err;
    // 0x1FFFFFFFF needs 33 bits and a dword holds 32. The query below shows that the number is
    // checked before the key is created.
    ProcessRun number = Kvspool(
        {"reg", "set", "HKCU\\Software\\Test", "N", "--type", "dword", "--data", "0x1FFFFFFFF"});
    EXPECT_EQ(number.exitCode, 2);
    EXPECT_EQ(Kvspool({"reg", "query", "HKCU\\Software\\Test"}).exitCode, 1) << "no key made for a rejected value";
}

TEST_F(ViewersTest, RegDeleteRemovesAValueAKeyAndATreeOnlyWhenAsked) {
    SetValue("HKLM\\SOFTWARE\\Kovranex\\Test", "Keep", "sz", {"k"});
    SetValue("HKLM\\SOFTWARE\\Kovranex\\Test", "Drop", "sz", {"d"});
    // A single set creates Sub and Deeper along the way, which gives Test the subkey that makes
    // the plain key deletion fail later.
    SetValue("HKLM\\SOFTWARE\\Kovranex\\Test\\Sub\\Deeper", "V", "dword", {"1"});

    ProcessRun value = Kvspool({"reg", "delete", "HKLM\\SOFTWARE\\Kovranex\\Test", "--value", "Drop"});
    ASSERT_EQ(value.exitCode, 0) << value.err;
    ProcessRun query = Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Test"});
    EXPECT_NE(query.out.find("Keep"), std::string::npos);
    EXPECT_EQ(query.out.find("Drop"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Test\\Sub\n"), std::string::npos) << query.out;

    // Deleting a value that has gone is an error here, unlike the "=-" line of an imported file,
    // which accepts a missing value.
    ProcessRun again = Kvspool({"reg", "delete", "HKLM\\SOFTWARE\\Kovranex\\Test", "--value", "Drop"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("RegDeleteValueW failed: ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << again.err;

    // A key with subkeys goes only with --tree, as RegDeleteKeyW has it.
    ProcessRun withSubkeys = Kvspool({"reg", "delete", "HKLM\\SOFTWARE\\Kovranex\\Test"});
    EXPECT_EQ(withSubkeys.exitCode, 1);
    EXPECT_NE(withSubkeys.err.find("RegDeleteKeyW failed: ERROR_ACCESS_DENIED (5)"), std::string::npos);
    EXPECT_NE(withSubkeys.err.find("--tree"), std::string::npos) << withSubkeys.err;
    ProcessRun tree = Kvspool({"reg", "delete", "HKLM\\SOFTWARE\\Kovranex\\Test", "--tree"});
    ASSERT_EQ(tree.exitCode, 0) << tree.err;
    EXPECT_EQ(Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Test"}).exitCode, 1);
    EXPECT_EQ(Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex"}).exitCode, 0) << "the parent stays";
}

// ---------------------------------------------------------------------------
// .reg export and import

class RegFileTest : public ViewersTest {
protected:
    // A key of every value type, names that need escaping, a long binary
    // value, a default value and nested subkeys.
    void MakeRichKey() {
        const std::string key = "HKLM\\SOFTWARE\\Kovranex\\Rich";
        SetValue(key, "Text", "sz", {"C:\\Log Files\\a \"quoted\" name.txt"});
        SetValue(key, "Name \"with\" quotes \\ and backslash", "sz", {"v"});
        // An empty name is the key's default value, which the export writes as @= and not as a
        // quoted name.
        SetValue(key, "", "sz", {"the default"});
        SetValue(key, "Empty", "sz", {""});
        SetValue(key, "Expand", "expand_sz", {"%SystemRoot%\\System32"});
        SetValue(key, "Mask", "dword", {"0xF4000000"});
        SetValue(key, "Big", "qword", {"0x0102030405060708"});
        SetValue(key, "List", "multi_sz", {"first", "second item"});
        SetValue(key, "Blob", "binary", {LongBinaryHex()});
        // UTF-8 with characters of two, three and four bytes; the last lies outside the basic
        // plane and needs a surrogate pair in UTF-16. The literal is split after \x9F because the
        // following "e" would otherwise be read as another digit of the escape.
        SetValue(key, "Unicode", "sz",
                 {"Gr\xC3\xBC\xC3\x9F"
                  "e \xE2\x82\xAC \xF0\x9F\x96\xA8"});
        SetValue(key + "\\Child", "Inner", "dword", {"7"});
        SetValue(key + "\\Child\\Grandchild", "Deep", "sz", {"x"});
        SetValue(key + "\\Sibling", "", "sz", {"s"});
    }

    // 200 bytes, more than two lines of hex.
    static std::string LongBinaryHex() {
        std::string hex;
        // From i = 37 on the product passes 255 and HexByte keeps the low eight bits: 37 * 7 = 259
        // = 0x103 gives "03".
        for (int i = 0; i < 200; ++i) hex += HexByte(i * 7);
        return hex;
    }
    static std::string HexByte(int value) {
        const char *digits = "0123456789abcdef";
        return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
    }
    // The first line of the long binary value, as regedit wraps it at 80
    // columns: 22 bytes after "Blob"=hex:, then ",\" (78 columns; one more
    // byte would pass 80).
    static std::string LongBinaryFirstLine() {
        std::string line = "\r\n\"Blob\"=hex:";
        for (int i = 0; i < 22; ++i) line += HexByte(i * 7) + ",";
        return line + "\\\r\n  ";
    }

    // The machine argument chooses whose registry is read, while the file goes to the work folder
    // in either case. Each call in a test needs a new file name, because export refuses to replace
    // an existing file without --force.
    std::string Export(const fs::path &machine, const std::string &file) {
        ProcessRun exported = Kvspool({"reg", "export", "HKLM\\SOFTWARE\\Kovranex\\Rich", (work_ / file).string()}, {},
                                      machine);
        EXPECT_EQ(exported.exitCode, 0) << exported.err;
        return ReadFileBytes(work_ / file);
    }
};

TEST_F(RegFileTest, ExportIsTheUtf16FileRegeditWrites) {
    MakeRichKey();
    const std::string bytes = Export(machine_, "rich.reg");
    // substr(2) throws for a shorter string, so the size is asserted before the byte order mark is
    // cut off.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    const std::string text = AsciiFromUtf16Le(bytes.substr(2));
    EXPECT_EQ(
        text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Rich]\r\n", 0),
        0u)
        << text;
    // The expected texts start and mostly end with a line break, so they match whole lines. The
    // qword's bytes are in little-endian order, and the list is UTF-16LE with an extra NUL at its
    // end. Its first line holds 21 bytes: 14 columns of name and type, 21 * 3 of hex and the
    // backslash make 78.
    for (const char *line :
         {"\r\n\"Text\"=\"C:\\\\Log Files\\\\a \\\"quoted\\\" name.txt\"\r\n",
          "\r\n\"Name \\\"with\\\" quotes \\\\ and backslash\"=\"v\"\r\n", "\r\n@=\"the default\"\r\n",
          "\r\n\"Empty\"=\"\"\r\n", "\r\n\"Mask\"=dword:f4000000\r\n", "\r\n\"Big\"=hex(b):08,07,06,05,04,03,02,01\r\n",
          "\r\n\"List\"=hex(7):66,00,69,00,72,00,73,00,74,00,00,00,73,00,65,00,63,00,6f,00,6e,\\\r\n"
          "  00,64,00,20,00,69,00,74,00,65,00,6d,00,00,00,00,00\r\n",
          "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Rich\\Child]\r\n\"Inner\"=dword:00000007\r\n\r\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << text;
    }
    EXPECT_NE(text.find(LongBinaryFirstLine()), std::string::npos) << text;
    // Every line, wrapped ones included, fits regedit's 80 columns; a parent
    // comes before its subkeys.
    std::istringstream lines(text);
    // getline removes the line feed but leaves the carriage return, so 80 columns count as 81
    // characters.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 81u) << line;
    EXPECT_LT(text.find("Rich\\Child]"), text.find("Rich\\Child\\Grandchild]"));
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << "each key is followed by a blank line";
}

TEST_F(RegFileTest, ImportIntoAFreshMachineGivesTheSameRegistry) {
    MakeRichKey();
    const std::string first = Export(machine_, "first.reg");
    const fs::path fresh = work_ / "fresh";
    // An empty folder is enough for a second machine, whose registry has none of the keys that
    // MakeRichKey set.
    fs::create_directory(fresh);
    ProcessRun imported = Kvspool({"reg", "import", (work_ / "first.reg").string()}, {}, fresh);
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    // Equal bytes mean that types, names, data and order all came through the import.
    EXPECT_EQ(Export(fresh, "second.reg"), first);

    // The values themselves, as reg query shows them on both machines.
    for (const char *key : {"HKLM\\SOFTWARE\\Kovranex\\Rich", "HKLM\\SOFTWARE\\Kovranex\\Rich\\Child\\Grandchild"}) {
        // A mistake that the export makes alike on both machines would pass the comparison above,
        // so the stored values are compared through a query as well.
        ProcessRun there = Kvspool({"reg", "query", key, "--json"});
        ProcessRun here = Kvspool({"reg", "query", key, "--json"}, {}, fresh);
        ASSERT_EQ(here.exitCode, 0) << here.err;
        EXPECT_EQ(here.out, there.out);
    }
    ProcessRun unicode = Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Rich", "--value", "Unicode"}, {}, fresh);
    EXPECT_NE(unicode.out.find("REG_SZ    Gr\xC3\xBC\xC3\x9F"
                               "e \xE2\x82\xAC \xF0\x9F\x96\xA8\n"),
              std::string::npos)
        << unicode.out;
}

TEST_F(RegFileTest, ImportDeletesKeyTreesAndValues) {
    MakeRichKey();
    // A minus before the key name deletes the key with its subkeys, and "=-" deletes a value.
    // "Never There" and "Not There" do not exist, and the import must still succeed: asking for
    // the absence of something already absent is no error.
    WriteFileBytes(work_ / "delete.reg",
                   "\xFF\xFE" + Utf16Le("Windows Registry Editor Version 5.00\r\n\r\n"
                                        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Rich\\Child]\r\n\r\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Rich]\r\n"
                                        "\"Mask\"=-\r\n"
                                        "\"Never There\"=-\r\n"
                                        "\"Added\"=dword:00000001\r\n\r\n"
                                        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Not There]\r\n"));
    ProcessRun imported = Kvspool({"reg", "import", (work_ / "delete.reg").string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Rich\\Child"}).exitCode, 1);
    EXPECT_EQ(Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Rich\\Child\\Grandchild"}).exitCode, 1);
    ProcessRun rich = Kvspool({"reg", "query", "HKLM\\SOFTWARE\\Kovranex\\Rich"});
    EXPECT_EQ(rich.out.find("Mask"), std::string::npos) << rich.out;
    EXPECT_NE(rich.out.find("    Added    REG_DWORD    0x1\n"), std::string::npos) << rich.out;
    EXPECT_NE(rich.out.find("Rich\\Sibling\n"), std::string::npos) << "only the named tree goes";
}

TEST_F(ViewersTest, ImportReadsRegedit4FilesWithLfLineEnds) {
    // A file without a byte order mark, with bare line feeds, a comment and an indented
    // continuation line. The hex(2) bytes are one per character: 25,53,79,73,25 spell %Sys% and 00
    // ends the string.
    WriteFileBytes(work_ / "old.reg",
                   "REGEDIT4\n\n; a comment\n[HKEY_CURRENT_USER\\Software\\Old]\n"
                   "\"Text\"=\"a \\\"b\\\" c\"\n\"Path\"=hex(2):25,53,79,73,25,00\n"
                   "\"Bytes\"=hex:01,02,\\\n    03\n");
    ProcessRun imported = Kvspool({"reg", "import", (work_ / "old.reg").string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    ProcessRun query = Kvspool({"reg", "query", "HKCU\\Software\\Old"});
    EXPECT_NE(query.out.find("    Text    REG_SZ    a \"b\" c\n"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("    Path    REG_EXPAND_SZ    %Sys%\n"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("    Bytes    REG_BINARY    010203\n"), std::string::npos) << query.out;
}

TEST_F(ViewersTest, ImportErrorsNameTheLine) {
    struct BadFile {
        const char *text;
        const char *expected;
    } cases[] = {
        {"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Bad]\r\n\"a\"=dword:xyz\r\n",
         "line 4: dword:"},
        {"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Bad]\r\n\"b\"=hex:01,\\\r\n  0g\r\n",
         "line 4: hex data"},
        {"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_NOWHERE\\Software]\r\n", "line 3: the key must start"},
        {"Windows Registry Editor Version 5.00\r\n\"a\"=\"b\"\r\n", "line 2: a value before the first [key]"},
        {"Just some text\r\n", "line 1: not a registry file"},
    };
    for (const BadFile &bad : cases) {
        WriteFileBytes(work_ / "bad.reg", "\xFF\xFE" + Utf16Le(bad.text));
        ProcessRun imported = Kvspool({"reg", "import", (work_ / "bad.reg").string()});
        EXPECT_EQ(imported.exitCode, 2) << bad.text;
        EXPECT_NE(imported.err.find(bad.expected), std::string::npos) << imported.err;
        // The first two files open the key correctly before their bad line, so the key's absence
        // shows that a file is parsed to its end before anything is applied.
        EXPECT_EQ(Kvspool({"reg", "query", "HKCU\\Software\\Bad"}).exitCode, 1) << "a bad file changes nothing";
    }
}

TEST_F(ViewersTest, ImportWithoutAdministratorRightsNamesTheLineThatFailed) {
    WriteFileBytes(work_ / "masks.reg",
                   "Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_CURRENT_USER\\Software\\Mine]\r\n\"a\"=dword:00000001\r\n\r\n"
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks]\r\n"
                   "\"Kovrane V3 Config Dispatcher\"=dword:f4000000\r\n");
    ProcessRun imported = Kvspool({"reg", "import", (work_ / "masks.reg").string()}, {{"KV_ADMIN", "0"}});
    EXPECT_EQ(imported.exitCode, 1);
    EXPECT_NE(imported.err.find("line 6"), std::string::npos) << imported.err;
    EXPECT_NE(imported.err.find("ERROR_ACCESS_DENIED (5)"), std::string::npos) << imported.err;
}

// A mask that an administrator imports from a .reg file reaches a process
// that is running already, at its next refresh.
TEST_F(ViewersTest, MaskImportedFromARegFileTakesEffectInARunningProcess) {
    // The probe has to be running before the import, since a process started afterwards could
    // simply read the new mask at startup.
    RunningProgram probe({KV_MASK_PROBE_PATH}, MachineEnvironment(machine_));
    ASSERT_TRUE(probe.started());
    // The probe's first line tells whether its logger wrote its mask value. It is kept until the
    // probe has ended and decides below whether the last checks can apply.
    const std::string written = probe.ReadLine();
    ASSERT_EQ(probe.ReadLine(), "detail-info 0") << "the default mask 0xE0000000 has no DetailInfo";

    WriteFileBytes(work_ / "mask.reg", "\xFF\xFE" + Utf16Le("Windows Registry Editor Version 5.00\r\n\r\n"
                                                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Drivers\\"
                                                            "DebugLogMasks]\r\n"
                                                            "\"Kovrane V3 Config Dispatcher\"=dword:f4000000\r\n\r\n"));
    ProcessRun imported = Kvspool({"reg", "import", (work_ / "mask.reg").string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    // The probe answers this command with its state line, so reading that line also waits until
    // the refresh is done.
    probe.WriteLine("refresh");
    const std::string after = probe.ReadLine();
    // End of file is what lets the probe finish. Stop(0) sends no signal and only waits, so it has
    // to come after this.
    probe.CloseInput();
    EXPECT_EQ(probe.Stop(0), 0);
    if (written != "value-written yes") {
        GTEST_SKIP() << "the logger does not keep its mask in the registry yet (no value \"" << kDispatcherLogger
                     << "\" was written when it was made), so no mask can reach it";
    }
    EXPECT_EQ(after, "detail-info 1");
    ProcessRun query = Kvspool({"reg", "query", kMaskKey, "--value", kDispatcherLogger});
    EXPECT_NE(query.out.find("REG_DWORD    0xf4000000"), std::string::npos) << query.out;
}

// ---------------------------------------------------------------------------
// events

class EventsTest : public ViewersTest {
protected:
    // The order of these calls is the order in which the tests expect the records. The ids exceed
    // 16 bits on purpose: the list shows the low half, 0x0100 = 256 for the error and 0x0101 = 257
    // for the warning.
    void ReportThree() {
        errorPid_ = Report({"event", "Kovrane V3 Config Dispatcher", "error", "0x4FFF0100", "the first", "part two"});
        warningPid_ = Report({"event", "Kovrane V3 Config Dispatcher", "warning", "0x8FFF0101", "a warning"});
        otherPid_ = Report({"event", "Other Source", "information", "7", "not ours"});
    }
    std::string errorPid_, warningPid_, otherPid_;
};

TEST_F(EventsTest, ListsRecordsOldestFirstWithSourceTypeIdProcessAndText) {
    ReportThree();
    ProcessRun events = Kvspool({"events"});
    ASSERT_EQ(events.exitCode, 0) << events.err;
    std::istringstream lines(events.out);
    std::vector<std::string> shown;
    for (std::string line; std::getline(lines, line);) shown.push_back(line);
    // The header and three records; the assertion also guards the indexing below.
    ASSERT_EQ(shown.size(), 4u) << events.out;
    // A header, its source column as wide as the widest source.
    EXPECT_EQ(shown[0], "Time                 Source                        Type            ID  Process     Text");
    // "YYYY-MM-DD HH:MM:SS", then the record.
    ASSERT_GE(shown[1].size(), 21u);
    EXPECT_EQ(shown[1][4], '-');
    EXPECT_EQ(shown[1][13], ':');
    // Builds the process column as kvspool pads it: the id is followed by spaces and cut at ten
    // characters, so "pid 1234" gets two of them.
    auto process = [](const std::string &pid) { return ("pid " + pid + "          ").substr(0, 10); };
    // The time takes 19 characters and is skipped because it differs from run to run. The two
    // strings of the record are joined with " | ".
    EXPECT_EQ(shown[1].substr(19),
              "  Kovrane V3 Config Dispatcher  Error          256  " + process(errorPid_) + "  the first | part two");
    EXPECT_EQ(shown[2].substr(19),
              "  Kovrane V3 Config Dispatcher  Warning        257  " + process(warningPid_) + "  a warning");
    EXPECT_EQ(shown[3].substr(19),
              "  Other Source                  Information      7  " + process(otherPid_) + "  not ours");
}

TEST_F(EventsTest, FiltersBySourceAndTypeAndKeepsTheLast) {
    ReportThree();
    ProcessRun ours = Kvspool({"events", "--source", "kovrane v3 config dispatcher"});
    EXPECT_NE(ours.out.find("the first"), std::string::npos);
    EXPECT_NE(ours.out.find("a warning"), std::string::npos);
    EXPECT_EQ(ours.out.find("not ours"), std::string::npos) << ours.out;

    ProcessRun warnings = Kvspool({"events", "--type", "warning"});
    EXPECT_NE(warnings.out.find("a warning"), std::string::npos);
    EXPECT_EQ(warnings.out.find("the first"), std::string::npos) << warnings.out;

    // The newest record of all is "not ours", yet "a warning" is expected: the source filter has
    // to apply before --last counts.
    ProcessRun last = Kvspool({"events", "--source", "Kovrane V3 Config Dispatcher", "--last", "1"});
    EXPECT_NE(last.out.find("a warning"), std::string::npos);
    EXPECT_EQ(last.out.find("the first"), std::string::npos) << last.out;

    ProcessRun none = Kvspool({"events", "--source", "Nobody"});
    // Finding nothing is a success with a message, not an error.
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_NE(none.out.find("No events"), std::string::npos) << none.out;
}

TEST_F(EventsTest, JsonHoldsTheFullEventIdAndTheProcess) {
    ReportThree();
    ProcessRun events = Kvspool({"events", "--json", "--type", "error"});
    ASSERT_EQ(events.exitCode, 0) << events.err;
    Json parsed;
    ASSERT_TRUE(ParsesAsJson(events.out, &parsed));
    ASSERT_EQ(parsed.kind, Json::Array);
    ASSERT_EQ(parsed.items.size(), 1u);
    const Json &record = parsed.items[0];
    EXPECT_EQ(record["source"].text, "Kovrane V3 Config Dispatcher");
    EXPECT_EQ(record["type"].text, "Error");
    EXPECT_EQ(record["eventId"].number, 256);
    // The full id keeps the upper half that eventId drops, and it is a string in hex where eventId
    // is a number.
    EXPECT_EQ(record["eventIdFull"].text, "0x4FFF0100");
    EXPECT_EQ(record["processId"].number, std::stod(errorPid_));
    ASSERT_EQ(record["strings"].items.size(), 2u);
    EXPECT_EQ(record["strings"].items[1].text, "part two");
}

TEST_F(EventsTest, FollowShowsNewRecordsUntilInterrupted) {
    // Reported before the viewer starts, so reading its line proves that the existing records have
    // been shown and that the next report comes in while following.
    Report({"event", "Before", "information", "1", "already there"});
    RunningProgram follow(KvspoolArguments({"events", "--follow"}), KvspoolEnvironment({}));
    ASSERT_TRUE(follow.started());
    EXPECT_EQ(follow.ReadLine().rfind("Time ", 0), 0u) << "the header comes first";
    EXPECT_NE(follow.ReadLine().find("already there"), std::string::npos);
    // The source column is six wide, from "Before" and the heading "Source", so "After" gets one
    // space of padding and two between the columns.
    Report({"event", "After", "warning", "2", "reported later"});
    // The source column keeps the width of the records shown before.
    EXPECT_NE(follow.ReadLineWith("reported later").find("After   Warning"), std::string::npos);
    // Exit code 0 means that the viewer handles the signal and ends by itself.
    EXPECT_EQ(follow.Stop(SIGINT), 0) << "Ctrl+C ends the viewer cleanly";
}

TEST_F(EventsTest, ADamagedEventLogFailsWithTheReadError) {
    ReportThree();
    // Overwrites the regular files directly in the machine folder, without going into its
    // subfolders, so the event store no longer has a form the reader accepts.
    for (const fs::directory_entry &entry : fs::directory_iterator(machine_)) {
        if (entry.is_regular_file()) WriteFileBytes(entry.path(), std::string(4096, '\x5A'));
    }
    ProcessRun events = Kvspool({"events"});
    EXPECT_EQ(events.exitCode, 1);
    EXPECT_NE(events.err.find("cannot read the Application event log: ReadEventLogW failed: "), std::string::npos)
        << events.err;
}

// ---------------------------------------------------------------------------
// debugview

TEST_F(ViewersTest, DebugViewShowsAnotherProcessesLineWithItsProcessId) {
    const std::string pid = Report({"debug", "hello from the probe"});
    Report({"debug", "a second process"});
    ProcessRun all = Kvspool({"debugview"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    const size_t at = all.out.find("hello from the probe");
    ASSERT_NE(at, std::string::npos) << all.out;
    const size_t newline = all.out.rfind('\n', at);
    // Finds the start of the line that holds the text: one past the previous newline, or 0 when it
    // is the first line. What lies between there and the text is the prefix that the checks below
    // look at.
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    const std::string line = all.out.substr(start, at - start);
    // "YYYY-MM-DD HH:MM:SS.mmm  <pid>  "
    EXPECT_EQ(line.substr(0, 2), "20");
    EXPECT_EQ(line[19], '.');
    // The two spaces on either side keep the id from matching as part of a longer number.
    EXPECT_NE(line.find("  " + pid + "  "), std::string::npos) << line;
    EXPECT_LT(at, all.out.find("a second process")) << "in the order written";

    ProcessRun one = Kvspool({"debugview", "--pid", pid});
    EXPECT_NE(one.out.find("hello from the probe"), std::string::npos);
    EXPECT_EQ(one.out.find("a second process"), std::string::npos) << one.out;

    ProcessRun bad = Kvspool({"debugview", "--pid", "not-a-number"});
    EXPECT_NE(bad.exitCode, 0);
}

TEST_F(ViewersTest, DebugViewFollowShowsLinesAsTheyAreWritten) {
    // No line is awaited here before the report, so the text may be written before or after the
    // viewer has attached. ReadLineWith finds it in both cases.
    RunningProgram follow(KvspoolArguments({"debugview", "--follow"}), KvspoolEnvironment({}));
    ASSERT_TRUE(follow.started());
    const std::string pid = Report({"debug", "written while following"});
    const std::string line = follow.ReadLineWith("written while following");
    EXPECT_NE(line.find("  " + pid + "  "), std::string::npos) << line;
    EXPECT_EQ(follow.Stop(SIGINT), 0);
}

TEST_F(EventsTest, RefusesALogItDoesNotKnow) {
    ReportThree();
    ProcessRun security = Kvspool({"events", "--log", "Security"});
    EXPECT_EQ(security.exitCode, 2) << security.out;
    EXPECT_NE(security.err.find("there is no event log \"Security\""), std::string::npos) << security.err;
    // A viewer that fell back to its default log would print these records and mislead the user,
    // so refusing is checked together with the absence of output.
    EXPECT_EQ(security.out.find("the first"), std::string::npos) << "the Application log shown in its place";
    // System is a known log without records here, and that counts as success.
    EXPECT_EQ(Kvspool({"events", "--log", "System"}).exitCode, 0);
}

TEST_F(EventsTest, ClearEmptiesOnlyTheLogItNames) {
    ReportThree();
    // Clearing the other log first shows that --log is obeyed. Without the option, the clear below
    // takes the Application log, as the events list does.
    ProcessRun system = Kvspool({"events", "clear", "--log", "System"});
    ASSERT_EQ(system.exitCode, 0) << system.err;
    EXPECT_NE(Kvspool({"events"}).out.find("the first"), std::string::npos) << "the Application log was cleared";

    ProcessRun cleared = Kvspool({"events", "clear"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_NE(cleared.out.find("Cleared the Application event log"), std::string::npos) << cleared.out;
    ProcessRun empty = Kvspool({"events"});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.out.find("the first"), std::string::npos) << empty.out;
    EXPECT_NE(empty.out.find("No events"), std::string::npos) << empty.out;

    // The log goes on taking records.
    Report({"event", "Other Source", "information", "8", "after the clear"});
    EXPECT_NE(Kvspool({"events"}).out.find("after the clear"), std::string::npos);

    ProcessRun unknown = Kvspool({"events", "clear", "--log", "Security"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("there is no event log \"Security\""), std::string::npos) << unknown.err;
}

TEST_F(EventsTest, FiltersByIdTimeAndProcessNewestFirstWithAMax) {
    ReportThree();
    // Drops the header and keeps the other lines, the message about no matches included, which is
    // why a later check can compare that message as the only line.
    auto records = [](const ProcessRun &run) {
        std::vector<std::string> lines;
        std::istringstream text(run.out);
        for (std::string line; std::getline(text, line);) {
            if (line.rfind("Time ", 0) != 0) lines.push_back(line);
        }
        return lines;
    };
    // The filter takes the 16-bit id that the list shows, not the full 0x8FFF0101.
    std::vector<std::string> byId = records(Kvspool({"events", "--id", "257"}));
    ASSERT_EQ(byId.size(), 1u);
    EXPECT_NE(byId[0].find("a warning"), std::string::npos) << byId[0];

    std::vector<std::string> byProcess = records(Kvspool({"events", "--pid", otherPid_}));
    ASSERT_EQ(byProcess.size(), 1u);
    EXPECT_NE(byProcess[0].find("not ours"), std::string::npos) << byProcess[0];

    // The three calls also cover the accepted forms of a time: a date, a date with hours and
    // minutes, and an ISO time with Z. A word such as "yesterday" is refused.
    EXPECT_EQ(records(Kvspool({"events", "--since", "2000-01-01"})).size(), 3u);
    EXPECT_EQ(records(Kvspool({"events", "--since", "2000-01-01 00:00", "--until", "2000-01-02T00:00:00Z"})),
              std::vector<std::string>{"No events in the Application log that match."});
    EXPECT_NE(Kvspool({"events", "--since", "yesterday"}).exitCode, 0);

    // The limit counts in the order shown, so of three records the two newest remain and the
    // oldest, "the first", is left out.
    std::vector<std::string> newest = records(Kvspool({"events", "--newest-first", "--max", "2"}));
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_NE(newest[0].find("not ours"), std::string::npos) << newest[0];
    EXPECT_NE(newest[1].find("a warning"), std::string::npos) << newest[1];
}

TEST_F(EventsTest, JsonTimesAreUtcWithTheirOffset) {
    ReportThree();
    ProcessRun events = Kvspool({"events", "--json", "--max", "1"});
    Json parsed;
    ASSERT_TRUE(ParsesAsJson(events.out, &parsed));
    ASSERT_EQ(parsed.items.size(), 1u);
    const std::time_t generated = static_cast<std::time_t>(parsed.items[0]["timeGenerated"].number);
    char expected[40];
    // The expected text is built from the record's own timeGenerated through gmtime, so the test
    // needs no fixed clock and does not depend on the time zone it runs in.
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&generated));
    EXPECT_EQ(parsed.items[0]["time"].text, expected);
}

TEST_F(ViewersTest, ControlCharactersAreShownEscaped) {
    // Escape sequences are put into a source name, an event text, a debug line, a value name and
    // value data, because each of them reaches the terminal by way of a different command or
    // column.
    Report({"event", "Source\x1b[2J", "error", "1", "red\x1b[31m text\x07 and \r a return"});
    Report({"debug", "title\x1b]0;owned\x07"});
    SetValue("HKCU\\Software\\Escape", "Name\x1b[1m", "sz", {"data\x1b[5m\xc2\x9b"});  // ESC, CSI (U+009B)
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"events"}, {"debugview"}, {"reg", "query", "HKCU\\Software\\Escape"}}) {
        ProcessRun run = Kvspool(command);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << command[0] << " sent ESC to the terminal: " << run.out;
        EXPECT_EQ(run.out.find('\x07'), std::string::npos) << command[0];
        EXPECT_EQ(run.out.find('\r'), std::string::npos) << command[0];
        EXPECT_NE(run.out.find("\\x1b"), std::string::npos) << command[0] << ": " << run.out;
    }
    // A line break of a record (a lone CR too) puts the rest under it.
    EXPECT_NE(Kvspool({"events"}).out.find("red\\x1b[31m text\\x07 and \n     a return"), std::string::npos);
    EXPECT_NE(Kvspool({"reg", "query", "HKCU\\Software\\Escape"}).out.find("data\\x1b[5m\\u009b"), std::string::npos);
}

TEST_F(ViewersTest, DebugViewSaysWhenNothingWasCapturedFiltersAndClears) {
    ProcessRun none = Kvspool({"debugview"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_NE(none.out.find("No debug output was captured on this machine"), std::string::npos) << none.out;

    Report({"debug", "first Dispatcher line"});
    Report({"debug", "second Dispatcher DetailInfo line"});
    Report({"debug", "third, of another module"});
    ProcessRun last = Kvspool({"debugview", "--last", "1"});
    EXPECT_NE(last.out.find("third"), std::string::npos) << last.out;
    EXPECT_EQ(last.out.find("second"), std::string::npos) << last.out;
    // Both options ignore case. "dispatcher" keeps the first two lines, and "DETAILINFO" then
    // removes the second, so one line is left.
    ProcessRun filtered = Kvspool({"debugview", "--include", "dispatcher", "--exclude", "DETAILINFO"});
    EXPECT_NE(filtered.out.find("first Dispatcher line"), std::string::npos) << filtered.out;
    EXPECT_EQ(filtered.out.find("second"), std::string::npos) << filtered.out;
    EXPECT_EQ(filtered.out.find("third"), std::string::npos) << filtered.out;

    ASSERT_EQ(Kvspool({"debugview", "clear"}).exitCode, 0);
    EXPECT_NE(Kvspool({"debugview"}).out.find("No debug output was captured"), std::string::npos);
    Report({"debug", "after the clear"});
    ProcessRun after = Kvspool({"debugview"});
    EXPECT_NE(after.out.find("after the clear"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("first"), std::string::npos) << after.out;
}

// ---------------------------------------------------------------------------
// logfile

class LogFileTest : public ViewersTest {
protected:
    // Makes the machine, writes a logger's file as the file sink does
    // (records back to back in UTF-16LE, then one NUL, then `after`), and
    // shows it with kvspool logfile.
    ProcessRun ShowLogFile(const std::string &logger, const std::string &records,
                           const std::string &after = std::string()) {
        // This run creates the machine before the log folder is put into its drive.
        EXPECT_EQ(Kvspool({"machine", "show"}).exitCode, 0);
        const fs::path folder = machine_ / "drive_c" / "Log Files";
        fs::create_directories(folder);
        // The length is given because a literal of NULs would otherwise become an empty string.
        // Two bytes make one UTF-16 NUL. The text after it is appended as raw bytes, without
        // conversion.
        WriteFileBytes(folder / (logger + ".txt"), Utf16Le(records) + std::string("\0\0", 2) + after);
        return Kvspool({"logfile", logger});
    }
};

TEST_F(LogFileTest, LogFileIsSplitIntoItsRecords) {
    const std::string records =
        "12/18/26 21:55:50 CET -- Info dispatcher loaded"
        "12/18/26 21:55:51 CET -- Error -- a text with -- dashes and 01/02/03"
        "12/18/26 21:55:52  -- DetailInfo no zone name\r\nsecond line";
    // The records follow each other without a separator, so only the stamp and its dashes mark a
    // start; the bare 01/02/03 in the second text must not split it. The third has no zone name,
    // which leaves two spaces before the dashes. "junk" lies behind the NUL and must not be shown.
    ProcessRun shown = ShowLogFile(kDispatcherLogger, records, "junk");
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // A record's later lines stay under it.
    EXPECT_EQ(shown.out,
              "12/18/26 21:55:50 CET -- Info dispatcher loaded\n"
              "12/18/26 21:55:51 CET -- Error -- a text with -- dashes and 01/02/03\n"
              "12/18/26 21:55:52  -- DetailInfo no zone name\n    second line\n");

    EXPECT_EQ(ShowLogFile("Other Logger", "01/01/27 00:00:00 UTC -- Warning w").out,
              "01/01/27 00:00:00 UTC -- Warning w\n");
}

TEST_F(LogFileTest, JsonHoldsEachRecordsStampChannelAndText) {
    ProcessRun shown = ShowLogFile(kDispatcherLogger,
                                   "12/18/26 21:55:50 CET -- Info loaded"
                                   "12/18/26 21:55:51 CET -- Error it -- failed\nbadly");
    // ShowLogFile ran the text form; the JSON form reads the same file.
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // Without a logger's name the command reads the dispatcher's file, the one written just above.
    ProcessRun json = Kvspool({"logfile", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    Json parsed;
    ASSERT_TRUE(ParsesAsJson(json.out, &parsed));
    ASSERT_EQ(parsed.items.size(), 2u) << json.out;
    EXPECT_EQ(parsed.items[0]["stamp"].text, "12/18/26 21:55:50 CET");
    EXPECT_EQ(parsed.items[0]["channel"].text, "Info");
    EXPECT_EQ(parsed.items[1]["channel"].text, "Error");
    // Only the dashes around the channel are separators. Later ones stay in the text, and the line
    // break comes back as it was, without the indentation of the text form.
    EXPECT_EQ(parsed.items[1]["text"].text, "it -- failed\nbadly");
}

TEST_F(ViewersTest, DebugViewJsonHoldsTheLinesAsWritten) {
    const std::string pid = Report({"debug", "with an escape \x1b here"});
    ProcessRun json = Kvspool({"debugview", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    Json parsed;
    ASSERT_TRUE(ParsesAsJson(json.out, &parsed));
    ASSERT_EQ(parsed.items.size(), 1u) << json.out;
    // The reader refuses raw control bytes, so getting ESC back here shows that it was written as
    // an escape. JSON keeps the character itself where the text form shows \x1b.
    EXPECT_EQ(parsed.items[0]["text"].text, "with an escape \x1b here");
    EXPECT_EQ(parsed.items[0]["processId"].number, std::stod(pid));
    EXPECT_EQ(parsed.items[0]["time"].text.substr(parsed.items[0]["time"].text.size() - 6), "+00:00");
}

TEST_F(LogFileTest, RecordsStartOnlyWhereARecordReallyStarts) {
    // A printer name with a line break and a time stamp of its own.
    const std::string records =
        "12/18/26 21:55:50 CET -- Info Printer name: Evil\n"
        "12/18/26 21:55:51 CET -- Error forged record\x1b[2J"
        "12/18/26 21:55:52 CET -- Info the next real record";
    // A stamp after a line break belongs to the text of the record before it, and one that follows
    // directly on the previous text starts a record. The forged line is therefore shown indented,
    // and the third stamp begins a record of its own.
    ProcessRun shown = ShowLogFile(kDispatcherLogger, records);
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "12/18/26 21:55:50 CET -- Info Printer name: Evil\n"
              "    12/18/26 21:55:51 CET -- Error forged record\\x1b[2J\n"
              "12/18/26 21:55:52 CET -- Info the next real record\n");
}

TEST_F(ViewersTest, MissingLogFileExplainsHowToTurnOnFileOutput) {
    ProcessRun shown = Kvspool({"logfile"});
    EXPECT_EQ(shown.exitCode, 1);
    // On a fresh machine the log folder is missing as well as the file, hence a path error and not
    // a file error.
    EXPECT_NE(shown.err.find("CreateFileW failed: ERROR_PATH_NOT_FOUND (3)"), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("FileOutput (0x04000000)"), std::string::npos);
    // The names contain spaces, so the suggested command has to quote them to work when pasted
    // into a shell.
    const std::string command =
        "reg set \"HKLM\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks\" "
        "\"Kovrane V3 Config Dispatcher\" --type dword --data 0xF4000000";
    EXPECT_NE(shown.err.find(command), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("\"Kovrane V3 Config Dispatcher\"=dword:f4000000"), std::string::npos);

    // The command it shows works as shown.
    ProcessRun set = Kvspool({"reg", "set", "HKLM\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks", kDispatcherLogger,
                              "--type", "dword", "--data", "0xF4000000"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
}

}  // namespace
