// GetPrivateProfileStringW on an arbitrary data file: the section "Version"
// with the seven keys the driver environment reads, the list of sections and
// the list of a section's keys, into buffers of 1, 2, 5, 128 and 260
// characters (the input chooses one question and one size). Nothing may
// crash, and every answer keeps the documented buffer rules: a value is
// cut to nSize - 1 characters and terminated; a list that does not fit is
// cut to nSize - 2 characters and ends with two terminators; what a small
// buffer gets is the start of what a large one gets. A read takes time in
// proportion to the file: no input may take longer than a bound per byte
// (with room for the sanitizers and a busy machine), so that a data file
// built to make the reading slow is found.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_entry.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace {

constexpr const wchar_t *kDataFolder = L"C:\\Fuzz";
constexpr const wchar_t *kDataFile = L"C:\\Fuzz\\KVFUZZ.GPD";
constexpr const wchar_t *kSection = L"Version";
constexpr const wchar_t *kKeys[] = {L"InstallFolder", L"BaseCab",    L"DriverCab",     L"BaseDdz",
                                    L"DriverDdz",     L"DriverHelp", L"DriverSettings"};
constexpr DWORD kSizes[] = {1, 2, 5, 128, 260};
// The time one input's reads may take: a fixed allowance and a bound per
// byte of the data file, far above a linear reading's cost under the
// sanitizers.
constexpr std::chrono::microseconds kTimeAllowance{250000};
constexpr std::chrono::microseconds kTimePerByte{5};

struct Answer {
    DWORD returned = 0;
    std::vector<WCHAR> buffer;
};

// One call into a buffer of exactly `size` characters on the heap, so that
// a write past its end is a reported overflow.
Answer Ask(LPCWSTR section, LPCWSTR key, DWORD size) {
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[size]);
    std::fill(buffer.get(), buffer.get() + size, static_cast<WCHAR>(0xFFFD));
    Answer answer;
    answer.returned = GetPrivateProfileStringW(section, key, nullptr, buffer.get(), size, kDataFile);
    answer.buffer.assign(buffer.get(), buffer.get() + size);
    return answer;
}

bool SameStart(const Answer &small, const Answer &whole, size_t count) {
    return std::equal(small.buffer.begin(), small.buffer.begin() + count, whole.buffer.begin());
}

// A value into a buffer of `size` characters, against the whole value.
void CheckValue(LPCWSTR section, LPCWSTR key, DWORD size, DWORD wholeSize) {
    const Answer whole = Ask(section, key, wholeSize);
    KV_FUZZ_CHECK(whole.returned < wholeSize - 1);
    KV_FUZZ_CHECK(whole.buffer[whole.returned] == L'\0');
    const Answer cut = Ask(section, key, size);
    KV_FUZZ_CHECK(cut.returned <= size - 1);
    KV_FUZZ_CHECK(cut.returned == std::min(whole.returned, size - 1));
    KV_FUZZ_CHECK(cut.buffer[cut.returned] == L'\0');
    KV_FUZZ_CHECK(SameStart(cut, whole, cut.returned));
}

// A list of names (sections, or a section's keys) into a buffer of `size`
// characters, against the whole list.
void CheckList(LPCWSTR section, DWORD size, DWORD wholeSize) {
    const Answer whole = Ask(section, nullptr, wholeSize);
    KV_FUZZ_CHECK(whole.returned + 2 < wholeSize);
    // Each name ends with its terminator, and the list with one more.
    KV_FUZZ_CHECK(whole.buffer[whole.returned] == L'\0');
    KV_FUZZ_CHECK(whole.returned == 0 || whole.buffer[whole.returned - 1] == L'\0');
    const Answer cut = Ask(section, nullptr, size);
    if (whole.returned + 1 <= size) {
        KV_FUZZ_CHECK(cut.returned == whole.returned);
        KV_FUZZ_CHECK(SameStart(cut, whole, whole.returned + 1));
    } else if (size >= 2) {
        KV_FUZZ_CHECK(cut.returned == size - 2);
        KV_FUZZ_CHECK(cut.buffer[size - 2] == L'\0' && cut.buffer[size - 1] == L'\0');
        KV_FUZZ_CHECK(SameStart(cut, whole, size - 2));
    } else {
        KV_FUZZ_CHECK(cut.returned == 0 && cut.buffer[0] == L'\0');
    }
}

bool WriteDataFile(const uint8_t *data, size_t size) {
    static const bool folderMade = CreateDirectoryW(kDataFolder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    KV_FUZZ_CHECK(folderMade);
    char hostPath[4096];
    if (KvHostPath(kDataFile, hostPath, sizeof hostPath) == 0) return false;
    FILE *file = std::fopen(hostPath, "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

}  // namespace

namespace kvfuzz {

// The first byte chooses the question (one of the seven keys, the section
// list or the key list) and the buffer size; the rest is the data file. One
// question per input keeps the target fast: every call reads and parses the
// whole file.
int RunProfile(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
    constexpr size_t kQuestions = kKeyCount + 2;
    const size_t question = data[0] % kQuestions;
    const DWORD bufferSize = kSizes[(data[0] / kQuestions) % (sizeof kSizes / sizeof kSizes[0])];
    ++data, --size;
    KV_FUZZ_CHECK(WriteDataFile(data, size));
    // No answer is longer than the file has characters, and a list's
    // terminators are at most one more per character and one at the end.
    const DWORD wholeSize = static_cast<DWORD>(2 * size + 16);
    const auto start = std::chrono::steady_clock::now();
    if (question < kKeyCount)
        CheckValue(kSection, kKeys[question], bufferSize, wholeSize);
    else
        CheckList(question == kKeyCount ? nullptr : kSection, bufferSize, wholeSize);
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent > kTimeAllowance + kTimePerByte * static_cast<long>(size)) {
        std::fprintf(stderr, "kvfuzz: reading %zu bytes took %lld us\n", size,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
        KV_FUZZ_CHECK(!"the data file's reading took longer than its bound per byte");
    }
    return 0;
}

}  // namespace kvfuzz

KV_FUZZ_TARGET(kvfuzz::RunProfile)
