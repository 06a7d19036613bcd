// kvspool port add|list|set|remove: the ports of the "Kovranex Port"
// monitor, kept in the registry as the monitor keeps them, and which
// printers print through each.
#include <cstdio>
#include <memory>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/monitor_ports.h"
#include "tools/kvspool/spooler_calls.h"
#include "tools/kvspool/win32_errors.h"

namespace kvspool {

namespace {

// Builds the `port` branch of the command line and carries out its subcommands against the
// monitor's registry keys and the spooler's list of printers. AddPortCommand binds the subcommands
// to one shared PortOptions. Parsing fills that object and leaves a closure in selected->run; the
// registry work starts when the caller invokes the closure. The handlers go through the port and
// printer helpers and return an exit code. Printers are matched to ports by comparing port names
// without regard to case.
struct PortOptions {
    std::string name;
    int disableTlsCert = 0;
    bool json = false;
};

// A missing registry value and a stored 0 are different states, so the optional is tested first:
// no value gives "DisableTLSCert (none)", 0 gives "DisableTLSCert 0".
std::string Setting(const MonitorPort &port) {
    if (!port.disableTlsCert) return "DisableTLSCert (none)";
    return "DisableTLSCert " + std::to_string(*port.disableTlsCert);
}

// The printers whose port is `port` (port names are case-insensitive).
Outcome PrintersOnPort(const std::wstring &port, std::vector<std::wstring> *names) {
    std::vector<PrinterSummary> printers;
    if (Outcome listed = ListPrinters(&printers); !listed) return listed;
    // Cleared after the listing has succeeded, so a failure leaves the caller's vector as it was.
    names->clear();
    for (const PrinterSummary &printer : printers) {
        if (_wcsicmp(printer.port.c_str(), port.c_str()) == 0) names->push_back(printer.name);
    }
    return Outcome::Ok();
}

std::string QuotedList(const std::vector<std::wstring> &names) {
    std::string list;
    // The separator goes in front of every name but the first, so an empty list gives empty text.
    for (const std::wstring &name : names) list += (list.empty() ? "" : ", ") + Quoted(name);
    return list;
}

int Add(const PortOptions &options) {
    std::wstring name = Widen(options.name);
    const std::string what = "cannot add the port " + Quoted(name);
    // Each port is one key: a backslash would make a path of keys of it.
    if (name.empty() || name.find(L'\\') != std::wstring::npos)
        return ReportProblem(what + ": a port's name is not empty and holds no backslash");
    // A successful read is what proves that the port exists. It comes before the write so that
    // `add` does not replace an existing port's setting; the message shows that setting and points
    // to `set`.
    if (MonitorPort existing; ReadMonitorPort(name, &existing)) {
        // stdout is buffered apart from stderr; flushing it first keeps the two in order when they
        // go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "kvspool: %s: it exists already, %s: %s; change it with kvspool port set\n", what.c_str(),
                     DescribeWin32Error(ERROR_ALREADY_EXISTS).c_str(), Setting(existing).c_str());
        return kExitWindowsFailure;
    }
    if (Outcome added = AddMonitorPort(name, static_cast<DWORD>(options.disableTlsCert)); !added)
        return ReportFailure(what, added);
    std::printf("Added the port %s of the %s monitor: DisableTLSCert %d\n", Quoted(name).c_str(),
                Quoted(kPortMonitorName).c_str(), options.disableTlsCert);
    std::printf("  a printer prints through it with: kvspool printer add NAME --port %s\n", Quoted(name).c_str());
    return kExitOk;
}

int Set(const PortOptions &options) {
    std::wstring name = Widen(options.name);
    const std::string what = "cannot change the port " + Quoted(name);
    MonitorPort before;
    // The read has two uses: it ends the command for a port that cannot be read, before anything
    // is written, and it keeps the old setting for the message that shows old and new.
    if (Outcome read = ReadMonitorPort(name, &before); !read) return ReportFailure(what, read);
    if (Outcome written = SetMonitorPort(name, static_cast<DWORD>(options.disableTlsCert)); !written)
        return ReportFailure(what, written);
    std::printf("Port %s: %s -> DisableTLSCert %d\n", Quoted(name).c_str(), Setting(before).c_str(),
                options.disableTlsCert);
    std::vector<std::wstring> printers;
    // The setting is already written by now, so a failed listing just drops this note and the
    // command still succeeds.
    if (Outcome listed = PrintersOnPort(name, &printers); listed && !printers.empty()) {
        std::printf("  printers on the port (they take the setting at their next set-up): %s\n",
                    QuotedList(printers).c_str());
    }
    return kExitOk;
}

int Remove(const PortOptions &options) {
    std::wstring name = Widen(options.name);
    const std::string what = "cannot remove the port " + Quoted(name);
    MonitorPort port;
    if (Outcome read = ReadMonitorPort(name, &port); !read) return ReportFailure(what, read);
    // As the print server does, a port that printers print through stays.
    std::vector<std::wstring> printers;
    // Unlike in Set, a failed listing ends the command: without the list there is no telling
    // whether a printer still uses the port.
    if (Outcome listed = PrintersOnPort(name, &printers); !listed) return ReportFailure(what, listed);
    if (!printers.empty()) {
        return ReportProblem(what + ": the printer" + (printers.size() > 1 ? "s " : " ") + QuotedList(printers) +
                             (printers.size() > 1 ? " print" : " prints") +
                             " through it; move them to another port or delete them first");
    }
    if (Outcome removed = RemoveMonitorPort(name); !removed) return ReportFailure(what, removed);
    std::printf("Removed the port %s\n", Quoted(name).c_str());
    return kExitOk;
}

int List(const PortOptions &options) {
    const std::string what = "cannot list the ports";
    std::vector<MonitorPort> ports;
    // Ports and printers are both read before anything is printed, so a failure leaves no
    // half-written JSON array on stdout.
    if (Outcome listed = ListMonitorPorts(&ports); !listed) return ReportFailure(what, listed);
    std::vector<PrinterSummary> printers;
    if (Outcome listed = ListPrinters(&printers); !listed) return ReportFailure(what, listed);
    // Filters the one printer list taken above. PrintersOnPort would ask the spooler again for
    // each port.
    auto printersOn = [&](const MonitorPort &port) {
        std::vector<std::wstring> names;
        for (const PrinterSummary &printer : printers) {
            if (_wcsicmp(printer.port.c_str(), port.name.c_str()) == 0) names.push_back(printer.name);
        }
        return names;
    };

    if (options.json) {
        JsonWriter json;
        json.BeginArray();
        for (const MonitorPort &port : ports) {
            json.BeginObject().Member("name", Narrow(port.name)).Member("monitor", Narrow(kPortMonitorName));
            json.Key("disableTlsCert");
            // null stands for a missing registry value, so a script can tell it from a stored 0.
            if (port.disableTlsCert) {
                json.Number(*port.disableTlsCert);
            } else {
                json.Null();
            }
            std::vector<std::string> names;
            for (const std::wstring &name : printersOn(port)) names.push_back(Narrow(name));
            json.Member("printers", names).EndObject();
        }
        json.EndArray().Print();
        return kExitOk;
    }
    if (ports.empty()) {
        std::printf("No ports of the %s monitor.\n", Quoted(kPortMonitorName).c_str());
        return kExitOk;
    }
    std::printf("Ports of the %s monitor:\n", Quoted(kPortMonitorName).c_str());
    for (const MonitorPort &port : ports) {
        std::vector<std::wstring> names = printersOn(port);
        std::printf("  %-24s %-20s printers: %s\n", Quoted(port.name).c_str(), Setting(port).c_str(),
                    names.empty() ? "(none)" : QuotedList(names).c_str());
    }
    return kExitOk;
}

}  // namespace

void AddPortCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *port = app.add_subcommand(
        "port",
        "Add, list, change and remove ports of the \"Kovranex Port\" monitor (registry keys under "
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Kovranex Port\\Ports)");
    port->require_subcommand(1);
    port->footer(Examples({"kvspool port add KVX_1 --disable-tls-cert 1", "kvspool port list --json"}));
    // The closures hold copies of this shared_ptr, which keeps the options alive after this
    // function returns. The subcommands can share one object because require_subcommand(1) lets
    // one of them through per run.
    auto options = std::make_shared<PortOptions>();
    // Returns the option so that the caller can finish it: `add` shows the default of 0, `set`
    // makes it required so that a forgotten value is not taken as 0.
    auto tlsOption = [&](CLI::App *command, const char *help) {
        return command->add_option("--disable-tls-cert", options->disableTlsCert, help)->check(CLI::IsMember({0, 1}));
    };

    CLI::App *add = port->add_subcommand(
        "add", "Add a port (RegCreateKeyExW; the monitor's keys are made when missing; needs administrator rights)");
    add->add_option("name", options->name, "The port's name")->required();
    tlsOption(add, "The port's \"DisableTLSCert\" setting, 0 or 1")->capture_default_str();
    add->footer(Examples({"kvspool port add KVX_1", "kvspool port add KVX_2 --disable-tls-cert 1",
                          "kvspool printer add \"Kovrane Label 2\" --port KVX_2"}));
    // The outer lambda runs while the command line is parsed and stores the inner one, which does
    // the work later. `selected` is a plain pointer, so what it points to must outlive the
    // parsing.
    add->callback([selected, options] { selected->run = [options] { return Add(*options); }; });

    CLI::App *list = port->add_subcommand("list", "List the ports, their setting and the printers on each");
    list->add_flag("--json", options->json, "Print a JSON array for scripts");
    list->footer(Examples({"kvspool port list", "kvspool port list --json"}));
    list->callback([selected, options] { selected->run = [options] { return List(*options); }; });

    CLI::App *set = port->add_subcommand(
        "set",
        "Change a port's \"DisableTLSCert\" (RegSetValueExW); printers on the port take it at their next "
        "set-up");
    set->add_option("name", options->name, "The port's name")->required();
    tlsOption(set, "The new setting, 0 or 1")->required();
    set->footer(Examples({"kvspool port set KVX_1 --disable-tls-cert 0"}));
    set->callback([selected, options] { selected->run = [options] { return Set(*options); }; });

    CLI::App *remove = port->add_subcommand("remove",
                                            "Remove a port (RegDeleteKeyW); refused while a printer prints through it");
    remove->add_option("name", options->name, "The port's name")->required();
    remove->footer(Examples({"kvspool port remove KVX_1"}));
    remove->callback([selected, options] { selected->run = [options] { return Remove(*options); }; });
}

}  // namespace kvspool
