// Printers as administrators manage them with kvspool: the level-2 fields,
// the printer data listed, typed and deleted, a driver that printers still
// use, and the JSON forms scripts read.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

using kvhost::ProcessRun;

constexpr const char *kPrinter = "Kovrane Label 1";

class PrinterAdminTest : public kvhost::HostTest {
protected:
    PrinterAdminTest() : HostTest("kvhost-admin") {}

    void SetUp() override {
        HostTest::SetUp();
        ProcessRun demo = Kvspool({"demo"});
        ASSERT_EQ(demo.exitCode, 0) << demo.err;
    }

    ProcessRun Ok(const std::vector<std::string> &args) {
        ProcessRun run = Kvspool(args);
        EXPECT_EQ(run.exitCode, 0) << args[0] << " " << args[1] << ": " << run.out << run.err;
        return run;
    }
};

TEST_F(PrinterAdminTest, SetChangesPortCommentLocationAndShareName) {
    Ok({"port", "add", "LABEL01", "--disable-tls-cert", "1"});
    Ok({"printer", "set", kPrinter, "--port", "LABEL01", "--comment", "4x6 labels", "--location", "Dock 4",
        "--share-name", "DOCK4"});
    ProcessRun shown = Ok({"printer", "show", kPrinter, "--json"});
    for (const char *member :
         {"\"port\":\"LABEL01\"", "\"comment\":\"4x6 labels\"", "\"location\":\"Dock 4\"", "\"shareName\":\"DOCK4\"",
          "\"name\":\"Kovrane Label 1\"", "\"configFile\":\"C:\\\\Windows\\\\"})
        EXPECT_NE(shown.out.find(member), std::string::npos) << member << "\n" << shown.out;
    // The text form shows the same fields.
    ProcessRun text = Ok({"printer", "show", kPrinter});
    for (const char *line :
         {"  comment             4x6 labels\n", "  location            Dock 4\n", "  share name          DOCK4\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    ProcessRun list = Ok({"printer", "list", "--json"});
    EXPECT_NE(list.out.find("\"location\":\"Dock 4\""), std::string::npos) << list.out;

    ProcessRun nothing = Kvspool({"printer", "set", kPrinter});
    EXPECT_EQ(nothing.exitCode, 2);
    ProcessRun denied = Kvspool({"printer", "set", kPrinter, "--comment", "x"}, {{"KV_ADMIN", "0"}});
    EXPECT_EQ(denied.exitCode, 1);
    EXPECT_NE(denied.err.find("ERROR_ACCESS_DENIED (5)"), std::string::npos) << denied.err;
}

TEST_F(PrinterAdminTest, PrinterDataIsListedTypedAndDeleted) {
    Ok({"printer", "data", "set", kPrinter, "Big", "0x1122334455667788", "--type", "qword"});
    ProcessRun list = Ok({"printer", "data", "list", kPrinter});
    EXPECT_NE(list.out.find("\"DriverPackage\""), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\"Big\"                    REG_QWORD      1234605616436508552"), std::string::npos)
        << list.out;
    ProcessRun json = Ok({"printer", "data", "get", kPrinter, "Big", "--json"});
    EXPECT_EQ(json.out, "{\"name\":\"Big\",\"type\":\"REG_QWORD\",\"data\":1234605616436508552,\"bytes\":8}\n");
    EXPECT_EQ(Kvspool({"printer", "data", "set", kPrinter, "Big", "-1", "--type", "qword"}).exitCode, 2);

    Ok({"printer", "data", "delete", kPrinter, "Big"});
    ProcessRun gone = Kvspool({"printer", "data", "get", kPrinter, "Big"});
    EXPECT_NE(gone.err.find("GetPrinterDataW failed: ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << gone.err;
    ProcessRun again = Kvspool({"printer", "data", "delete", kPrinter, "Big"});
    EXPECT_NE(again.err.find("DeletePrinterDataW failed: ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << again.err;
}

TEST_F(PrinterAdminTest, RenameGoesThroughTheSpooler) {
    ProcessRun badName = Kvspool({"printer", "rename", kPrinter, "Left\\Right"});
    EXPECT_EQ(badName.exitCode, 2);
    EXPECT_NE(badName.err.find("a printer's name cannot hold \"\\\""), std::string::npos) << badName.err;
    Ok({"printer", "data", "set", kPrinter, "Tray", "7"});

    // The printer moves to its new name with its data; the old name is free.
    ProcessRun renamed = Kvspool({"printer", "rename", kPrinter, "Dock 4 Labels"});
    ASSERT_EQ(renamed.exitCode, 0) << renamed.err;
    EXPECT_NE(renamed.out.find("Renamed the printer \"Kovrane Label 1\" to \"Dock 4 Labels\""), std::string::npos)
        << renamed.out;
    EXPECT_NE(Ok({"printer", "show", "Dock 4 Labels"}).out.find("Dock 4 Labels"), std::string::npos);
    EXPECT_NE(Ok({"printer", "data", "get", "Dock 4 Labels", "Tray"}).out.find("7"), std::string::npos);
    ProcessRun old = Kvspool({"printer", "show", kPrinter});
    EXPECT_NE(old.exitCode, 0);
    EXPECT_NE(old.err.find("ERROR_INVALID_PRINTER_NAME"), std::string::npos) << old.err;

    // A name in use is refused, and both printers stay as they were.
    Ok({"printer", "add", "Second"});
    ProcessRun taken = Kvspool({"printer", "rename", "Dock 4 Labels", "second"});
    EXPECT_NE(taken.exitCode, 0);
    EXPECT_NE(taken.err.find("SetPrinterW failed: ERROR_PRINTER_ALREADY_EXISTS (1802)"), std::string::npos)
        << taken.err;
    Ok({"printer", "show", "Dock 4 Labels"});
    Ok({"printer", "show", "Second"});
}

TEST_F(PrinterAdminTest, RemovingADriverInUseNamesItsPrinters) {
    Ok({"printer", "add", "Second"});
    ProcessRun removed = Kvspool({"driver", "remove", "Kovrane V3 Label Printer"});
    EXPECT_EQ(removed.exitCode, 1);
    EXPECT_NE(removed.err.find("ERROR_PRINTER_DRIVER_IN_USE"), std::string::npos) << removed.err;
    EXPECT_NE(removed.err.find("the printers that still use it: \"Kovrane Label 1\", \"Second\""), std::string::npos)
        << removed.err;
}

TEST_F(PrinterAdminTest, CallHasJson) {
    ProcessRun call = Ok({"call", "DrvDeviceCapabilities", kPrinter, "papernames", "version", "--json"});
    EXPECT_EQ(call.out.rfind("[{\"call\":\"DrvDeviceCapabilities DC_PAPERNAMES\",\"result\":\"returned 3\","
                             "\"failed\":false,\"details\":[\"\\\"Label 4x6\\\", ",
                             0),
              0u)
        << call.out;
    EXPECT_NE(call.out.find("{\"call\":\"DrvDeviceCapabilities DC_VERSION\",\"result\":\"returned 1025 (0x0401)\""),
              std::string::npos)
        << call.out;
}

TEST_F(PrinterAdminTest, TicketHasJson) {
    ProcessRun ticket = Ok({"ticket", kPrinter, "namespace", "--json"});
    EXPECT_EQ(ticket.out.rfind("{\"printer\":\"Kovrane Label 1\",\"configFile\":\"C:\\\\Windows\\\\", 0), 0u)
        << ticket.out;
    EXPECT_NE(ticket.out.find("{\"call\":\"QueryDeviceNamespace\",\"result\":\"S_OK (0x00000000)\",\"failed\":false,"
                              "\"details\":[\"\\\"http://"),
              std::string::npos)
        << ticket.out;
    EXPECT_EQ(ticket.out.find("Print-ticket provider of"), std::string::npos) << "text mixed into the JSON";
}

TEST_F(PrinterAdminTest, MachineShowHasJson) {
    ProcessRun shown = Ok({"machine", "show", "--json"});
    EXPECT_NE(shown.out.find("\"printers\":1"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"drivers\":1"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"printerDrivers\":\"C:\\\\Windows\\\\System32\\\\spool\\\\drivers\\\\x64\""),
              std::string::npos)
        << shown.out;
}

}  // namespace
