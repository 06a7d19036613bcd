// kvspool's registry commands as reg.exe and regedit users expect them:
// tree deletion all or nothing and confirmed on a terminal, "/" as a
// character of key names, .reg files cut short refused whole, REGEDIT4 in
// Windows-1252, reg add, query --recurse and --find, export that keeps an
// existing file and writes to standard output.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host_process.h"

namespace {

namespace fs = std::filesystem;
using kvhost::ProcessRun;

// Drives kvspool's registry commands as separate processes and judges them by exit code, by what
// they print and by what a later query reads back. A test seeds keys through Add or MakeTree, runs
// the command it is about, then compares TreeLines snapshots or queries the key again, so state
// passes from one command to the next through the registry and not through test variables. The
// helpers that assert end only themselves on failure, which is why the tests wrap them in
// ASSERT_NO_FATAL_FAILURE: without it a test would go on with a half-built tree.
constexpr const char *kTree = "HKCU\\Software\\Tree";

class RegistryCommandTest : public kvhost::HostTest {
protected:
    RegistryCommandTest() : HostTest("kvhost-reg") {}

    // No type is given, so the value is stored as REG_SZ, the type that the recursive query test
    // expects to see. The return type has to stay void because ASSERT_EQ returns from the function
    // without a value.
    void Add(const std::string &key, const std::string &name, const std::string &data) {
        ProcessRun added = Kvspool({"reg", "add", key, name, "--data", data});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    // A tree of four keys, each with a value.
    void MakeTree() {
        // The empty suffix stands for the root of the tree, so five keys are made: Tree, A,
        // A\Deep, B and C. The data repeats the suffix, "in\A\Deep" for the deepest key, so a
        // value that ends up under the wrong key shows in a snapshot.
        for (const char *child : {"", "\\A", "\\A\\Deep", "\\B", "\\C"})
            ASSERT_NO_FATAL_FAILURE(Add(kTree + std::string(child), "Value", std::string("in") + child));
    }

    // The lines of `reg query KEY --recurse`, sorted: the tree's keys and
    // values whatever order the registry enumerates them in.
    std::vector<std::string> TreeLines(const std::string &key = kTree) {
        ProcessRun query = Kvspool({"reg", "query", key, "--recurse"});
        std::vector<std::string> lines;
        // A key that cannot be queried gives an empty list. The deletion tests read that as the
        // tree being gone, while a tree that is there gives at least the line of its root.
        if (query.exitCode != 0) return lines;
        std::istringstream text(query.out);
        for (std::string line; std::getline(text, line);) {
            if (!line.empty()) lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

TEST_F(RegistryCommandTest, ATreeIsDeletedWholeOrNotAtAll) {
    ASSERT_NO_FATAL_FAILURE(MakeTree());
    const std::vector<std::string> before = TreeLines();
    // Five key lines and five value lines. The count also shows that the snapshot is not empty, as
    // two failed queries would compare equal further down.
    ASSERT_EQ(before.size(), 10u);

    // The third key's deletion is refused, after two keys went.
    ProcessRun refused = Kvspool({"reg", "delete", kTree, "--tree"}, {{"KV_FAULT", "RegDeleteKeyW:5:1:2"}});
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    // The 5 in the fault setting is the error code that has to come back in the message, together
    // with the name of the call that failed.
    EXPECT_NE(refused.err.find("RegDeleteKeyW failed: ERROR_ACCESS_DENIED (5)"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("nothing was deleted"), std::string::npos) << refused.err;
    // Comparing whole snapshots shows that the keys deleted before the refusal are back with their
    // values, not just that the root still exists.
    EXPECT_EQ(TreeLines(), before);

    ProcessRun deleted = Kvspool({"reg", "delete", kTree, "--tree"});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
    // The count includes the root itself: four keys below it and Tree make five.
    EXPECT_NE(deleted.out.find("(5 keys)"), std::string::npos) << deleted.out;
    EXPECT_NE(Kvspool({"reg", "query", kTree}).exitCode, 0);
}

TEST_F(RegistryCommandTest, TreeDeletionAsksOnATerminalUnlessForced) {
    ASSERT_NO_FATAL_FAILURE(MakeTree());
    // The last argument is what the user types at the prompt. The same command run through Kvspool
    // in the test above succeeds without an answer, so the question belongs to terminals alone.
    ProcessRun declined = kvhost::RunOnTerminal(KvspoolArguments({"reg", "delete", kTree, "--tree"}), work_,
                                                KvspoolEnvironment({}), STDIN_FILENO, "n\n");
    EXPECT_EQ(declined.exitCode, 1) << declined.out << declined.err;
    EXPECT_NE(declined.err.find("and every key under it? (yes/No)"), std::string::npos) << declined.err;
    EXPECT_EQ(TreeLines().size(), 10u) << "deleted though the user said no";

    ProcessRun agreed = kvhost::RunOnTerminal(KvspoolArguments({"reg", "delete", kTree, "--tree"}), work_,
                                              KvspoolEnvironment({}), STDIN_FILENO, "yes\n");
    EXPECT_EQ(agreed.exitCode, 0) << agreed.out << agreed.err;
    EXPECT_TRUE(TreeLines().empty());

    // The agreed deletion removed the tree, so it has to be built again for the forced run to have
    // something to delete.
    ASSERT_NO_FATAL_FAILURE(MakeTree());
    ProcessRun forced = kvhost::RunOnTerminal(KvspoolArguments({"reg", "delete", kTree, "--tree", "--force"}), work_,
                                              KvspoolEnvironment({}), STDIN_FILENO);
    EXPECT_EQ(forced.exitCode, 0) << forced.out << forced.err;
    // No answer is supplied to this run, and the prompt's text must be missing from the error
    // output, where the declined run showed it.
    EXPECT_EQ(forced.err.find("(yes/No)"), std::string::npos) << forced.err;
    EXPECT_TRUE(TreeLines().empty());
}

TEST_F(RegistryCommandTest, ASlashIsACharacterOfAKeyName) {
    ASSERT_NO_FATAL_FAILURE(Add("HKCU\\Software\\Classes\\text/html", "Kind", "page"));
    ProcessRun parent = Kvspool({"reg", "query", "HKCU\\Software\\Classes"});
    // The newline in the searched text makes "text/html" the end of the key's name. If the slash
    // separated keys, the parent would list "text" and the query for text\html below would
    // succeed.
    EXPECT_NE(parent.out.find("HKEY_CURRENT_USER\\Software\\Classes\\text/html\n"), std::string::npos) << parent.out;
    EXPECT_NE(Kvspool({"reg", "query", "HKCU\\Software\\Classes\\text\\html"}).exitCode, 0);

    // A printer of such a name goes through export and import.
    ASSERT_EQ(Kvspool({"demo"}).exitCode, 0);
    ASSERT_EQ(Kvspool({"printer", "add", "Slash/Name"}).exitCode, 0);
    const std::string printers = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
    const std::vector<std::string> before = TreeLines(printers);
    ProcessRun exported = Kvspool({"reg", "export", printers, (work_ / "printers.reg").string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    // With the printers gone, the import has to rebuild them from the file. Without this step the
    // comparison below would hold even for an import that did nothing.
    ASSERT_EQ(Kvspool({"reg", "delete", printers, "--tree"}).exitCode, 0);
    ProcessRun imported = Kvspool({"reg", "import", (work_ / "printers.reg").string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(TreeLines(printers), before);
    ProcessRun list = Kvspool({"printer", "list"});
    EXPECT_NE(list.out.find("\"Slash/Name\""), std::string::npos) << list.out;
}

TEST_F(RegistryCommandTest, AFileCutShortIsRefusedWithItsLineAndChangesNothing) {
    const std::string head =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Cut]\r\n"
        "\"First\"=\"applied?\"\r\n";
    struct CutFile {
        const char *name;
        // A std::string and not a char pointer, because UTF-16LE text in ASCII range has a zero
        // byte after each character and the length must travel with it.
        std::string bytes;
        const char *error;
    } cases[] = {
        {"odd byte count", "\xFF\xFE" + kvhost::Utf16Le(head + "\"Second\"=\"x\"\r\n") + "\x41",
         "line 5: the file ends in the middle of a character"},
        {"continuation on the last line", "\xFF\xFE" + kvhost::Utf16Le(head + "\"Bytes\"=hex:01,02,\\\r\n"),
         "line 5: the file ends inside a continued hex value"},
        {"one-digit hex item", "\xFF\xFE" + kvhost::Utf16Le(head + "\"Bytes\"=hex:01,0\r\n"), "line 5: hex data"},
    };
    for (const CutFile &cut : cases) {
        kvhost::WriteFileBytes(work_ / "cut.reg", cut.bytes);
        ProcessRun imported = Kvspool({"reg", "import", (work_ / "cut.reg").string()});
        // Code 2 stands for input refused before the registry is touched. A registry call that
        // fails gives 1, as in the refused tree deletion.
        EXPECT_EQ(imported.exitCode, 2) << cut.name;
        EXPECT_NE(imported.err.find(cut.error), std::string::npos) << cut.name << ": " << imported.err;
        EXPECT_NE(Kvspool({"reg", "query", "HKCU\\Software\\Cut"}).exitCode, 0) << cut.name << " changed the registry";
    }
}

TEST_F(RegistryCommandTest, Regedit4FilesAreReadAsWindows1252) {
    // 0x80 is the euro sign, 0x93/0x94 curly quotes, 0xE9 e-acute: in
    // Windows-1252, not control characters.
    kvhost::WriteFileBytes(work_ / "old.reg",
                           "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Old]\r\n"
                           "\"Price\"=\"5 \x80 \x93quoted\x94 caf\xE9\"\r\n"
                           "\"Path\"=hex(2):80,00\r\n");
    ProcessRun imported = Kvspool({"reg", "import", (work_ / "old.reg").string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    ProcessRun query = Kvspool({"reg", "query", "HKCU\\Software\\Old", "--json"});
    ASSERT_EQ(query.exitCode, 0) << query.err;
    EXPECT_NE(query.out.find("5 \u20AC \u201Cquoted\u201D caf\u00E9"), std::string::npos) << query.out;
    // In this format hex(2) data holds one byte per character and a one-byte terminator, so 80,00
    // is a lone euro sign. Taken as UTF-16LE, the same two bytes would be U+0080.
    EXPECT_NE(query.out.find("\"data\":\"\u20AC\""), std::string::npos) << query.out;
}

TEST_F(RegistryCommandTest, QueryRecursesAndFinds) {
    ASSERT_NO_FATAL_FAILURE(MakeTree());
    // One match lies in a value's name and the other, under C, in a value's data. Both are in
    // lower or mixed case while the search word is in capitals, so the search has to ignore case.
    ASSERT_NO_FATAL_FAILURE(Add(kTree + std::string("\\B"), "Needle", "hay"));
    ASSERT_NO_FATAL_FAILURE(Add(kTree + std::string("\\C"), "Other", "a needle inside"));

    const std::vector<std::string> lines = TreeLines();
    for (const char *line : {"HKEY_CURRENT_USER\\Software\\Tree\\A\\Deep", "    Value    REG_SZ    in\\A\\Deep"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;

    ProcessRun found = Kvspool({"reg", "query", kTree, "--find", "NEEDLE"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    // The match must follow its key line directly, which shows that B's other value, "Value", is
    // not listed between them.
    EXPECT_NE(found.out.find("HKEY_CURRENT_USER\\Software\\Tree\\B\n    Needle    REG_SZ    hay\n"), std::string::npos)
        << found.out;
    EXPECT_NE(found.out.find("HKEY_CURRENT_USER\\Software\\Tree\\C\n    Other    REG_SZ    a needle inside\n"),
              std::string::npos)
        << found.out;
    EXPECT_EQ(found.out.find("Deep"), std::string::npos) << found.out;
    EXPECT_NE(found.out.find("End of search: 2 matches found."), std::string::npos) << found.out;
}

TEST_F(RegistryCommandTest, ExportKeepsAnExistingFileAndWritesToStandardOutput) {
    ASSERT_NO_FATAL_FAILURE(MakeTree());
    const fs::path file = work_ / "tree.reg";
    kvhost::WriteFileBytes(file, "the user's file");
    ProcessRun kept = Kvspool({"reg", "export", kTree, file.string()});
    EXPECT_EQ(kept.exitCode, 2);
    EXPECT_NE(kept.err.find("the file exists; add --force"), std::string::npos) << kept.err;
    EXPECT_EQ(kvhost::ReadFileBytes(file), "the user's file");

    ProcessRun forced = Kvspool({"reg", "export", kTree, file.string(), "--force"});
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    ProcessRun piped = Kvspool({"reg", "export", kTree, "-"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    // The comparison covers the byte order mark and line ends too. It can hold only while the
    // progress message goes to the error stream, which the next check confirms.
    EXPECT_EQ(piped.out, kvhost::ReadFileBytes(file)) << "standard output holds exactly the file's bytes";
    EXPECT_NE(piped.err.find("to standard output"), std::string::npos) << piped.err;
}

}  // namespace
