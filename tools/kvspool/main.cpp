// kvspool, the spooler host: plays the print spooler and the print UI
// against a machine, through the same Win32 calls an administrator's tools
// and the print UI make.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/machine.h"
#include "tools/kvspool/outcome.h"

#ifndef KV_VERSION
#define KV_VERSION "unknown"
#endif

namespace kvspool {

std::string Examples(std::initializer_list<const char *> lines) {
    std::string text = "\nExample" + std::string(lines.size() > 1 ? "s" : "") + ":";
    for (const char *line : lines) text += std::string("\n  ") + line;
    return text;
}

namespace {

// "kvspool printer data" for a command of the tree.
std::string CommandPath(const CLI::App *command) {
    std::string path;
    for (; command != nullptr; command = command->get_parent())
        path = command->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

std::string SubcommandNames(const CLI::App *command) {
    std::string names;
    for (const CLI::App *sub : command->get_subcommands([](const CLI::App *) { return true; })) {
        if (!sub->get_group().empty()) names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    return names;
}

bool TakesPositionals(const CLI::App *command) {
    return !command->get_options([](const CLI::Option *option) { return option->get_positional(); }).empty();
}

// The option `name` ("--machine") of `command` or of a command above it,
// which the command's options fall through to.
const CLI::Option *FindOption(const CLI::App *command, const std::string &name) {
    for (; command != nullptr; command = command->get_parent()) {
        if (const CLI::Option *option = command->get_option_no_throw(name)) return option;
    }
    return nullptr;
}

// The first word of the command line that names no command where one must
// stand ("kvspool printer lsit"), with the command it was given to; empty
// when every word is known.
std::string UnknownCommand(const CLI::App &app, const std::vector<std::string> &args, const CLI::App **parent) {
    const CLI::App *command = &app;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (word == "--") return {};
        if (word.size() > 1 && word[0] == '-') {
            if (word.find('=') != std::string::npos) continue;
            const CLI::Option *option = FindOption(command, word);
            if (option != nullptr && option->get_type_size() > 0) ++i;  // its value
            continue;
        }
        const CLI::App *sub = nullptr;
        for (const CLI::App *candidate : command->get_subcommands([](const CLI::App *) { return true; })) {
            if (candidate->check_name(word)) sub = candidate;
        }
        if (sub != nullptr) {
            command = sub;
            continue;
        }
        if (command->get_subcommands([](const CLI::App *) { return true; }).empty() || TakesPositionals(command))
            return {};
        *parent = command;
        return word;
    }
    return {};
}

// `kvspool help [COMMAND...]`: the help of the command named.
int HelpFor(const CLI::App &app, const std::vector<std::string> &words) {
    const CLI::App *command = &app;
    for (const std::string &word : words) {
        const CLI::App *sub = nullptr;
        for (const CLI::App *candidate : command->get_subcommands([](const CLI::App *) { return true; })) {
            if (candidate->check_name(word)) sub = candidate;
        }
        if (sub == nullptr) {
            std::fprintf(stderr, "kvspool: unknown command \"%s\" of %s; its commands are: %s\n", word.c_str(),
                         CommandPath(command).c_str(), SubcommandNames(command).c_str());
            return kExitHostProblem;
        }
        command = sub;
    }
    std::printf("%s", command->help().c_str());
    return kExitOk;
}

// Words of the bash completion: for each command path, the words that may
// follow it (its commands and its options).
void CollectCompletion(const CLI::App *command, const std::string &path, std::string *cases) {
    std::string words;
    // Commands without a group are the program's own (a child's part), not a user's.
    for (const CLI::App *sub : command->get_subcommands([](const CLI::App *) { return true; })) {
        if (sub->get_group().empty()) continue;
        words += sub->get_name() + " ";
        CollectCompletion(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), cases);
    }
    for (const CLI::Option *option : command->get_options([](const CLI::Option *) { return true; })) {
        for (const std::string &name : option->get_lnames()) words += "--" + name + " ";
    }
    if (!words.empty()) words.pop_back();
    *cases += "    \"" + path + "\") words=\"" + words + "\" ;;\n";
}

// `kvspool completion`: a bash completion script made from the command tree,
// so that it knows every command and option of this build.
int PrintCompletion(const CLI::App &app) {
    std::string cases;
    CollectCompletion(&app, "", &cases);
    std::printf(
        "# bash completion for kvspool; load it with: source <(kvspool completion)\n"
        "_kvspool() {\n"
        "  local cur=${COMP_WORDS[COMP_CWORD]} path=\"\" word i words\n"
        "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "    word=${COMP_WORDS[i]}\n"
        "    case $word in\n"
        "      --machine) ((i++)) ;;\n"
        "      -*) ;;\n"
        "      *) case \" $(_kvspool_words \"$path\") \" in *\" $word \"*) path=${path:+$path }$word ;; esac ;;\n"
        "    esac\n"
        "  done\n"
        "  if [[ ${COMP_WORDS[COMP_CWORD-1]} == --machine ]]; then\n"
        "    COMPREPLY=($(compgen -d -- \"$cur\")); return\n"
        "  fi\n"
        "  COMPREPLY=($(compgen -W \"$(_kvspool_words \"$path\")\" -- \"$cur\"))\n"
        "}\n"
        "_kvspool_words() {\n"
        "  local words=\"\"\n"
        "  case $1 in\n"
        "%s"
        "  esac\n"
        "  echo \"$words\"\n"
        "}\n"
        "complete -F _kvspool kvspool\n",
        cases.c_str());
    return kExitOk;
}

int Run(int argc, char **argv) {
    CLI::App app(
        "kvspool: the spooler host. Plays the print spooler and the print UI against a machine: "
        "installs drivers, adds printers, and calls the drivers' configuration exports.",
        "kvspool");
    app.require_subcommand(1);
    // The global options may also follow a command: kvspool printer list --machine DIR.
    app.fallthrough();
    app.set_version_flag("--version", "kvspool " KV_VERSION);
    std::string machineFolder;
    app.add_option("--machine", machineFolder,
                   "The machine's folder (Linux); else KV_MACHINE, else ~/.local/share/kovrane/machine");
    app.footer(Examples({"kvspool demo", "kvspool --machine /tmp/m printer show \"Kovrane Label 1\"",
                         "kvspool help printer add", "source <(kvspool completion)"}));

    SelectedCommand selected;
    AddDemoCommand(app, &selected);
    AddMachineCommand(app, &selected);
    AddDriverCommand(app, &selected);
    AddPrinterCommand(app, &selected);
    AddCallCommand(app, &selected);
    AddTicketCommand(app, &selected);
    AddPortCommand(app, &selected);
    AddRegistryCommand(app, &selected);
    AddEventsCommand(app, &selected);
    AddDebugViewCommand(app, &selected);
    AddLogFileCommand(app, &selected);
    AddDoctorCommand(app, &selected);

    std::vector<std::string> helpWords;
    CLI::App *help = app.add_subcommand("help", "Show the help of a command");
    help->add_option("command", helpWords, "The command, such as: printer add");
    help->footer(Examples({"kvspool help", "kvspool help reg import"}));
    help->callback([&] {
        selected.run = [&] { return HelpFor(app, helpWords); };
        selected.machineUse = MachineUse::kNone;
    });
    CLI::App *completion = app.add_subcommand(
        "completion", "Print a bash completion script for kvspool, made from its commands and options");
    completion->footer(Examples(
        {"source <(kvspool completion)", "kvspool completion > ~/.local/share/bash-completion/completions/kvspool"}));
    completion->callback([&] {
        selected.run = [&] { return PrintCompletion(app); };
        selected.machineUse = MachineUse::kNone;
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // Help and --version end well; every other parse error is a usage
        // error, exit code 2, whatever the parser's own code for it.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
        std::vector<std::string> args(argv + 1, argv + argc);
        const CLI::App *parent = nullptr;
        std::string unknown = UnknownCommand(app, args, &parent);
        if (!unknown.empty()) {
            std::fprintf(stderr, "kvspool: unknown command \"%s\" of %s; its commands are: %s\n", unknown.c_str(),
                         CommandPath(parent).c_str(), SubcommandNames(parent).c_str());
            std::fprintf(stderr, "Run with --help for more information.\n");
            return kExitHostProblem;
        }
        app.exit(error);
        return kExitHostProblem;
    }
    // The machine is fixed by the first Windows call, so it is chosen first.
    std::string problem;
    if (!ChooseMachine(machineFolder, selected.machineUse, &problem)) return ReportProblem(problem);
    if (!selected.run) return ReportProblem("no command given; see kvspool --help");
    return selected.run();
}

}  // namespace

}  // namespace kvspool

int main(int argc, char **argv) {
    try {
        return kvspool::Run(argc, argv);
    } catch (const std::exception &error) {
        return kvspool::ReportProblem(std::string("stopped: ") + error.what());
    }
}
