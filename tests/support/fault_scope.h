// The layer's fault points for the Linux-only suites: a fault is armed for a
// layer function named by the function itself, and disarmed when the scope
// that armed it ends.
//
//   kvtest::FaultScope fault(KV_FAULT(RegSetValueExW), ERROR_DISK_FULL, 1, 0);
//
// KV_FAULT takes the function's identifier, so a misspelt or undeclared name
// does not compile; the fault point is that name, as the layer names each
// point after its function. The portable suite arms no faults: the real DLL
// under Wine has no fault points (its own sweep interposes the imports).
#pragma once

#include <ostream>
#include <string>
#include <type_traits>

#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace kvtest {

// The fault point of one layer function.
class FaultPoint {
public:
    // For KV_FAULT: `Function` is the type of the function named `name`.
    template <typename Function>
    static constexpr FaultPoint Of(const char *name) {
        static_assert(std::is_function<Function>::value, "KV_FAULT takes a layer function");
        return FaultPoint(name);
    }
    // A point the layer itself named at run time: a name from its call
    // record (KvRecordedCalls), as the fault sweep arms them.
    static FaultPoint Recorded(const char *name) { return FaultPoint(name); }

    constexpr const char *Name() const { return name_; }

private:
    explicit constexpr FaultPoint(const char *name) : name_(name) {}
    const char *name_;
};

// A point in a test's name or message is its function's name.
inline void PrintTo(const FaultPoint &point, std::ostream *out) { *out << point.Name(); }

// One armed fault: `count` calls of the point's function (count < 0: every
// call) fail with `error`, after `skip` calls have passed; the fault is
// disarmed when the scope ends, and faults of other functions stay armed.
// Arming the same function again while a scope holds it replaces that fault,
// and the first of the two scopes to end disarms the function.
class FaultScope {
public:
    FaultScope(FaultPoint point, DWORD error, LONG count, LONG skip) : function_(point.Name()) {
        KvArmFault(function_.c_str(), error, count, skip);
    }
    ~FaultScope() { KvDisarmFault(function_.c_str()); }
    FaultScope(const FaultScope &) = delete;
    FaultScope &operator=(const FaultScope &) = delete;

private:
    std::string function_;
};

}  // namespace kvtest

// The fault point of the layer function `function` (an identifier, not text).
#define KV_FAULT(function) (::kvtest::FaultPoint::Of<decltype(::function)>(#function))
