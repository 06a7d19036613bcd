// The process's Windows environment block, for the layer's own use (process
// creation, the module search). It is the layer's own copy: seeded from the
// host environment at first use, except that the Windows PATH starts as
// "C:\Windows\System32;C:\Windows" instead of the host's PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvp {

// Every variable as "Name=Value", in the order they were first set.
std::vector<std::wstring> EnvironmentBlock();
// False when the variable is not set. Names compare case-insensitively.
bool GetEnvironmentValue(std::wstring_view name, std::wstring *value);
// Sets (or adds) a variable without passing through the fault points.
void SetEnvironmentValue(std::wstring_view name, std::wstring_view value);

}  // namespace kvp
