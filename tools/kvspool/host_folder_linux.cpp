// On Linux a machine path lies under the machine root: the layer maps it to
// the host (KvHostPath) and the host lists the folder there.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/kv_layer.h"
#include "tools/kvspool/host_folder.h"
#include "tools/kvspool/host_text.h"

namespace kvspool {

namespace fs = std::filesystem;

namespace {

constexpr const char *kListing = "listing the folder";

// "C:\x", "c:/x", "\\server\x": paths of the machine, not of the host.
bool IsMachinePath(const std::wstring &path) {
    if (path.size() >= 2 && path[1] == L':') return true;
    return path.find(L'\\') != std::wstring::npos;
}

fs::path HostPathOf(const std::string &utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t *>(utf8.data()), utf8.size()));
}

std::wstring WideOf(const fs::path &path) {
    std::u8string text = path.generic_u8string();
    return Widen(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()));
}

// The host folder of `folder`, and the prefix that names its entries in
// the caller's form.
Outcome Locate(const std::wstring &folder, fs::path *host, std::wstring *prefix, wchar_t *separator) {
    if (!IsMachinePath(folder)) {
        std::error_code ignored;
        *host = fs::absolute(HostPathOf(Narrow(folder)), ignored).lexically_normal();
        *prefix = WideOf(*host);
        *separator = L'/';
        return Outcome::Ok();
    }
    char mapped[4096] = {};
    if (KvHostPath(folder.c_str(), mapped, sizeof mapped) == 0) return Outcome::Failed(kListing, ERROR_PATH_NOT_FOUND);
    *host = HostPathOf(mapped);
    *prefix = folder;
    while (!prefix->empty() && (prefix->back() == L'\\' || prefix->back() == L'/')) prefix->pop_back();
    *separator = L'\\';
    return Outcome::Ok();
}

}  // namespace

Outcome ListFolder(const std::wstring &folder, bool recursive, std::vector<FolderEntry> *entries) {
    entries->clear();
    fs::path host;
    std::wstring prefix;
    wchar_t separator = L'\\';
    if (Outcome located = Locate(folder, &host, &prefix, &separator); !located) return located;
    std::error_code error;
    if (!fs::is_directory(host, error)) {
        return Outcome::Failed(kListing, fs::exists(host, error) ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
    }
    auto add = [&](const fs::directory_entry &entry) {
        FolderEntry listed;
        std::wstring relative = WideOf(entry.path().lexically_relative(host));
        listed.relativePath = relative;
        std::replace(listed.relativePath.begin(), listed.relativePath.end(), L'/', L'\\');
        listed.path = prefix + separator + (separator == L'\\' ? listed.relativePath : relative);
        std::error_code ignored;
        listed.isFolder = entry.is_directory(ignored);
        if (!listed.isFolder) listed.bytes = entry.file_size(ignored);
        entries->push_back(std::move(listed));
    };
    if (recursive) {
        for (fs::recursive_directory_iterator it(host, error), end; !error && it != end; it.increment(error)) add(*it);
    } else {
        for (fs::directory_iterator it(host, error), end; !error && it != end; it.increment(error)) add(*it);
    }
    if (error) return Outcome::Failed(kListing, ERROR_ACCESS_DENIED);
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.relativePath < b.relativePath; });
    return Outcome::Ok();
}

bool IsHostPath(const std::wstring &path) { return !path.empty() && !IsMachinePath(path); }

std::wstring UserFilePath(const std::wstring &path) {
    if (path.empty() || IsMachinePath(path)) return path;
    std::error_code ignored;
    return WideOf(fs::absolute(HostPathOf(Narrow(path)), ignored).lexically_normal());
}

}  // namespace kvspool
