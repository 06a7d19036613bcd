// Composition of a log record at its call site: the name of the function
// that writes it, ": ", then the record's pieces with nothing between them.
#pragma once

#include <cstdint>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "logging/logger.h"

namespace kv {

// The record builder: one wide stream in default formatting (integers in
// decimal, no width, no grouping), made on the stack, read once.
class LogMessage {
public:
    // The classic locale, not the process's global one: a host that made a
    // grouping locale global must not put separators into our numbers.
    explicit LogMessage(const char *functionName) {
        stream_.imbue(std::locale::classic());
        *this << functionName;
    }
    LogMessage(const LogMessage &) = delete;
    LogMessage &operator=(const LogMessage &) = delete;

    // Narrow texts are plain ASCII: each byte becomes the wide character of
    // the same value.
    LogMessage &operator<<(const char *text) {
        for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
            stream_.put(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
        }
        return *this;
    }
    LogMessage &operator<<(const wchar_t *text) {
        if (text != nullptr) stream_ << text;
        return *this;
    }
    LogMessage &operator<<(const std::wstring &text) {
        stream_ << text;
        return *this;
    }
    LogMessage &operator<<(std::wstring_view text) {
        stream_ << text;
        return *this;
    }
    // 32-bit integers keep their own signedness (error codes are unsigned,
    // event codes signed), whatever the target calls the type (DWORD is
    // unsigned long on Windows and unsigned int elsewhere).
    template <typename T, std::enable_if_t<std::is_integral_v<T> && sizeof(T) == 4, int> = 0>
    LogMessage &operator<<(T value) {
        if constexpr (std::is_signed_v<T>) {
            stream_ << static_cast<int32_t>(value);
        } else {
            stream_ << static_cast<uint32_t>(value);
        }
        return *this;
    }

    std::wstring str() const { return stream_.str(); }

private:
    std::wostringstream stream_;
};

// Composes "<function>: <pieces>" and hands the record to the logger; called
// by WriteRecord once the channel is on. Kept out of line, so that the test
// in front of it stays small enough to be part of every call site.
template <typename... Pieces>
[[gnu::noinline]] void ComposeAndWriteRecord(const std::shared_ptr<Logger> &logger, LogChannel channel,
                                             const char *functionName, const Pieces &...pieces) {
    LogMessage message(functionName);
    message << ": ";
    (message << ... << pieces);
    if (channel == LogChannel::Error) {
        logger->LogError(message.str());
    } else {
        logger->Log(channel, message.str());
    }
}

// Writes one record: tests the channel first, so that a record that will not
// be logged costs the handle test and one mask test and nothing is formatted.
template <typename... Pieces>
inline void WriteRecord(const std::shared_ptr<Logger> &logger, LogChannel channel, const char *functionName,
                        const Pieces &...pieces) {
    if (!logger || !logger->IsEnabled(channel)) return;
    ComposeAndWriteRecord(logger, channel, functionName, pieces...);
}

// The records of one function: bound to a logger and the function's name,
// so that a function states its name once and each record only its channel
// and pieces. It borrows the caller's logger handle (no count is taken), so
// it is made from a handle that outlives it, never from a temporary.
class FunctionLog {
public:
    FunctionLog(const std::shared_ptr<Logger> &logger, const char *functionName)
        : logger_(logger), functionName_(functionName) {}
    FunctionLog(std::shared_ptr<Logger> &&, const char *) = delete;
    FunctionLog(const FunctionLog &) = delete;
    FunctionLog &operator=(const FunctionLog &) = delete;

    template <typename... Pieces>
    void Write(LogChannel channel, const Pieces &...pieces) const {
        WriteRecord(logger_, channel, functionName_, pieces...);
    }
    template <typename... Pieces>
    void Error(const Pieces &...pieces) const {
        Write(LogChannel::Error, pieces...);
    }
    template <typename... Pieces>
    void Warning(const Pieces &...pieces) const {
        Write(LogChannel::Warning, pieces...);
    }
    template <typename... Pieces>
    void Info(const Pieces &...pieces) const {
        Write(LogChannel::Info, pieces...);
    }
    template <typename... Pieces>
    void DetailInfo(const Pieces &...pieces) const {
        Write(LogChannel::DetailInfo, pieces...);
    }

    const std::shared_ptr<Logger> &LoggerHandle() const { return logger_; }
    const char *FunctionName() const { return functionName_; }

private:
    const std::shared_ptr<Logger> &logger_;
    const char *functionName_;
};

}  // namespace kv
