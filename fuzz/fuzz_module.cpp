// LoadLibraryW on arbitrary files: the input is written to the machine as a
// module and loaded by its full path. The load either gives a module (then
// freed again) or fails with a Windows error of the loader
// (ERROR_BAD_EXE_FORMAT for what is no whole module of this machine), and
// never crashes: what the system loader would read out of bounds is refused
// before it sees the file. No handle stays open.
//
// What this target looks at is the loader's reading of the image, not the
// module's own code: code that a module would run while it is loaded (its
// initialisers and finalisers, DllMain, the resolvers of indirect functions)
// is taken out of the input before the load, so that a crash can only be
// the loader's.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_entry.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace {

constexpr const wchar_t *kFolder = L"C:\\Fuzz";

// A tag the system loader keeps and never acts on.
constexpr int64_t kInertTag = DT_CHECKSUM;

template <typename T>
bool Read(const std::vector<unsigned char> &bytes, uint64_t offset, T *value) {
    if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) return false;
    std::memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
}

template <typename T>
void Write(std::vector<unsigned char> &bytes, uint64_t offset, const T &value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The file offset of an image address, through the loadable segments.
bool OffsetOf(const std::vector<Elf64_Phdr> &loads, uint64_t address, uint64_t *offset) {
    for (const Elf64_Phdr &load : loads) {
        if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz) {
            *offset = load.p_offset + (address - load.p_vaddr);
            return true;
        }
    }
    return false;
}

bool RunsCode(int64_t tag) {
    switch (tag) {
        case DT_INIT:
        case DT_FINI:
        case DT_INIT_ARRAY:
        case DT_INIT_ARRAYSZ:
        case DT_FINI_ARRAY:
        case DT_FINI_ARRAYSZ:
        case DT_PREINIT_ARRAY:
        case DT_PREINIT_ARRAYSZ: return true;
        default: return false;
    }
}

#if defined(__x86_64__)
constexpr uint32_t kIndirect = R_X86_64_IRELATIVE;
#else
constexpr uint32_t kIndirect = R_AARCH64_IRELATIVE;
#endif

// Takes the module's own code out of its load: the tags that name code the
// loader runs become inert, indirect relocations become none, symbols that
// relocations bind to lose the indirect-function type, and no symbol is
// named DllMain. Everything the loader reads stays as the input has it.
void TakeOutModuleCode(std::vector<unsigned char> &bytes) {
    for (size_t at = 0;
         (at = std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()).find("DllMain", at)) !=
         std::string_view::npos;
         ++at)
        bytes[at + 6] = 'N';
    Elf64_Ehdr header;
    if (!Read(bytes, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return;
    std::vector<Elf64_Phdr> loads;
    std::vector<Elf64_Phdr> dynamics;
    for (uint64_t i = 0; i < header.e_phnum && i < 4096; ++i) {
        Elf64_Phdr segment;
        if (!Read(bytes, header.e_phoff + i * sizeof(Elf64_Phdr), &segment)) break;
        if (segment.p_type == PT_LOAD) loads.push_back(segment);
        if (segment.p_type == PT_DYNAMIC) dynamics.push_back(segment);
    }
    std::vector<std::pair<uint64_t, uint64_t>> tables;  // relocation tables: offset, size
    uint64_t symbols = 0;
    bool haveSymbols = false;
    for (const Elf64_Phdr &dynamic : dynamics) {
        uint64_t rela = 0, relaSize = 0, plt = 0, pltSize = 0;
        for (uint64_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            if (!Read(bytes, at, &entry) || entry.d_tag == DT_NULL) break;
            if (RunsCode(entry.d_tag)) {
                entry.d_tag = kInertTag;
                Write(bytes, at, entry);
            }
            if (entry.d_tag == DT_RELA) rela = entry.d_un.d_ptr;
            if (entry.d_tag == DT_RELASZ) relaSize = entry.d_un.d_val;
            if (entry.d_tag == DT_JMPREL) plt = entry.d_un.d_ptr;
            if (entry.d_tag == DT_PLTRELSZ) pltSize = entry.d_un.d_val;
            if (entry.d_tag == DT_SYMTAB) haveSymbols = OffsetOf(loads, entry.d_un.d_ptr, &symbols);
        }
        uint64_t offset = 0;
        if (OffsetOf(loads, rela, &offset)) tables.emplace_back(offset, relaSize);
        if (OffsetOf(loads, plt, &offset)) tables.emplace_back(offset, pltSize);
    }
    for (const auto &[start, length] : tables) {
        for (uint64_t at = start; at - start < length && at - start < (uint64_t{1} << 24); at += sizeof(Elf64_Rela)) {
            Elf64_Rela relocation;
            if (!Read(bytes, at, &relocation)) break;
            if (ELF64_R_TYPE(relocation.r_info) == kIndirect) {
                relocation.r_info = ELF64_R_INFO(ELF64_R_SYM(relocation.r_info), 0);
                Write(bytes, at, relocation);
            }
            Elf64_Sym symbol;
            uint64_t symbolAt = symbols + ELF64_R_SYM(relocation.r_info) * sizeof(Elf64_Sym);
            if (haveSymbols && Read(bytes, symbolAt, &symbol) && ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC) {
                symbol.st_info = ELF64_ST_INFO(ELF64_ST_BIND(symbol.st_info), STT_FUNC);
                Write(bytes, symbolAt, symbol);
            }
        }
    }
}

}  // namespace

namespace kvfuzz {

int RunModule(const uint8_t *data, size_t size) {
    static const bool prepared = CreateDirectoryW(kFolder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    KV_FUZZ_CHECK(prepared);
    std::vector<unsigned char> bytes(data, data + size);
    TakeOutModuleCode(bytes);

    // A new file for every input: a module once loaded is that file's.
    static unsigned inputNumber = 0;
    const std::wstring path = std::wstring(kFolder) + L"\\Module" + std::to_wstring(++inputNumber) + L".dll";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    KV_FUZZ_CHECK(file != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    KV_FUZZ_CHECK(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    KV_FUZZ_CHECK(CloseHandle(file));

    const LONG handlesBefore = KvOpenHandleCount();
    SetLastError(NO_ERROR);
    HMODULE module = LoadLibraryW(path.c_str());
    const DWORD error = GetLastError();
    if (module != nullptr) {
        KV_FUZZ_CHECK(GetModuleHandleW(path.c_str()) == module);
        KV_FUZZ_CHECK(FreeLibrary(module));
    } else {
        // The loader's own answers: not a module, a dependency not found, a
        // module that cannot be mapped here.
        if (error != ERROR_BAD_EXE_FORMAT && error != ERROR_MOD_NOT_FOUND && error != ERROR_NOT_ENOUGH_MEMORY &&
            error != ERROR_DLL_INIT_FAILED) {
            std::fprintf(stderr, "kvfuzz: LoadLibraryW failed with %lu\n", static_cast<unsigned long>(error));
            KV_FUZZ_CHECK(!"LoadLibraryW failed with an error that is not the loader's");
        }
    }
    KV_FUZZ_CHECK(KvOpenHandleCount() == handlesBefore);
    DeleteFileW(path.c_str());
    return 0;
}

}  // namespace kvfuzz

KV_FUZZ_TARGET(kvfuzz::RunModule)
