// The host's .reg reader and writer: any input either is refused with a
// reason or reads into a model that, written out as regedit writes it and
// read again, is the same model (the line numbers and the file's version
// aside: the writer always writes version 5.00); writing that model again
// gives the same bytes; and so does writing it as an export does, from each
// value's data as this target's registry holds them.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_entry.h"
#include "tools/kvspool/reg_file.h"

namespace {

bool SameValue(const kvspool::RegFileValue &a, const kvspool::RegFileValue &b) {
    return a.name == b.name && a.remove == b.remove && a.type == b.type && a.data == b.data;
}

bool SameKey(const kvspool::RegFileKey &a, const kvspool::RegFileKey &b) {
    if (a.path != b.path || a.removeTree != b.removeTree || a.values.size() != b.values.size()) return false;
    for (size_t i = 0; i < a.values.size(); ++i) {
        if (!SameValue(a.values[i], b.values[i])) return false;
    }
    return true;
}

// The model written value by value from the registry's form of its data.
std::string WrittenFromNativeData(const kvspool::RegFile &file) {
    kvspool::RegFileWriter out;
    for (const kvspool::RegFileKey &key : file.keys) {
        out.Key(key.path, key.removeTree);
        if (key.removeTree) continue;
        for (const kvspool::RegFileValue &value : key.values) {
            if (value.remove) {
                out.Value(value);
                continue;
            }
            const std::vector<BYTE> native = kvspool::FileToNativeData(value.type, value.data);
            out.NativeValue(value.name, value.type, native.data(), native.size());
        }
    }
    return std::string(out.Finish());
}

bool SameModel(const kvspool::RegFile &a, const kvspool::RegFile &b) {
    if (a.keys.size() != b.keys.size()) return false;
    for (size_t i = 0; i < a.keys.size(); ++i) {
        if (!SameKey(a.keys[i], b.keys[i])) return false;
    }
    return true;
}

}  // namespace

namespace kvfuzz {

int RunRegImport(const uint8_t *data, size_t size) {
    kvspool::RegFile file;
    std::string error;
    if (!kvspool::ParseRegFile(std::string_view(reinterpret_cast<const char *>(data), size), &file, &error)) {
        KV_FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::string written = kvspool::WriteRegFile(file);
    kvspool::RegFile reread;
    std::string rereadError;
    if (!kvspool::ParseRegFile(written, &reread, &rereadError)) {
        std::fprintf(stderr, "kvfuzz: the written file does not read back: %s\n", rereadError.c_str());
        KV_FUZZ_CHECK(!"a written .reg file reads back");
    }
    KV_FUZZ_CHECK(reread.version == 5);
    KV_FUZZ_CHECK(SameModel(file, reread));
    KV_FUZZ_CHECK(kvspool::WriteRegFile(reread) == written);
    KV_FUZZ_CHECK(WrittenFromNativeData(file) == written);
    return 0;
}

}  // namespace kvfuzz

KV_FUZZ_TARGET(kvfuzz::RunRegImport)
