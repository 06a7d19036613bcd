// Windows command lines: how a program's command line splits into arguments
// (the rules of CommandLineToArgvW), and how arguments join into a command
// line that splits back into the same arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvp {

// Splits by the Windows rules: the first argument (the program) is a quoted
// part up to the next quote or else runs to the first blank, without
// backslash processing; later ones honour 2n / 2n+1 backslashes before a
// quote and "" inside quotes. An empty command
// line gives no arguments (CommandLineToArgvW then reports the program path).
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);
// Joins arguments, quoting where needed, so that SplitCommandLine gives them
// back unchanged.
std::wstring JoinCommandLine(const std::vector<std::wstring> &arguments);

// A program started by the layer's CreateProcessW receives its Windows
// command line, exactly as the parent gave it, in this host environment
// variable; GetCommandLineW answers with it when present.
inline constexpr const char *kCommandLineVariable = "KV_COMMAND_LINE";
// The host variable that carries a child's start-up flags and show state
// ("<dwFlags>;<wShowWindow>") to its GetStartupInfoW.
inline constexpr const char *kStartupInfoVariable = "KV_STARTUP_INFO";

}  // namespace kvp
