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

std::string UtcTimeText(std::time_t when) {
    std::tm utc{};
    {
        static std::mutex lock;
        std::lock_guard<std::mutex> hold(lock);
        if (const std::tm *converted = std::gmtime(&when)) utc = *converted;
    }
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return text;
}

bool ParseTimeText(const std::string &text, std::time_t *when) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = ' ';
    int consumed = 0;
    std::tm parts{};
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3) return false;
    std::string rest = text.substr(static_cast<size_t>(consumed));
    bool utc = false;
    if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) {
        utc = true;
        rest.pop_back();
    }
    if (!rest.empty()) {
        int fields = std::sscanf(rest.c_str(), "%c%2d:%2d%n", &separator, &hour, &minute, &consumed);
        if (fields != 3 || (separator != ' ' && separator != 'T')) return false;
        std::string seconds = rest.substr(static_cast<size_t>(consumed));
        if (!seconds.empty() && (std::sscanf(seconds.c_str(), ":%2d%n", &second, &consumed) != 1 ||
                                 static_cast<size_t>(consumed) != seconds.size()))
            return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    if (!utc) {
        parts.tm_isdst = -1;
        *when = std::mktime(&parts);
        return *when != static_cast<std::time_t>(-1);
    }
    // Days since 1970 of the civil date, so that no time zone takes part.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const long long days = static_cast<long long>(era) * 146097 + dayOfEra - 719468;
    *when = static_cast<std::time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
    return true;
}

std::string LocalTimeTextMs(long long millisecondsSince1970) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", millisecondsSince1970 % 1000);
    return LocalTimeText(static_cast<std::time_t>(millisecondsSince1970 / 1000)) + fraction;
}

}  // namespace kvspool::viewer
