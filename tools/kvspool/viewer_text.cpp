#include "tools/kvspool/viewer_text.h"

#include <cstdio>
#include <mutex>

namespace kvspool::viewer {

std::string LocalTimeText(std::time_t when) {
    std::tm local{};
    {
        // std::localtime hands out one shared object.
        static std::mutex lock;
        std::lock_guard<std::mutex> hold(lock);
        if (const std::tm *converted = std::localtime(&when)) local = *converted;
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string LocalTimeTextMs(long long millisecondsSince1970) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", millisecondsSince1970 % 1000);
    return LocalTimeText(static_cast<std::time_t>(millisecondsSince1970 / 1000)) + fraction;
}

}  // namespace kvspool::viewer
