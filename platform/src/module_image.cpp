// The check of a module's image before the system loader maps it. The
// system loader trusts the file: a header, a program header, a section or a
// dynamic table that points past the end of the file or outside the image
// makes it read or write out of bounds inside the process (a cut file gives
// SIGBUS). As the Windows loader refuses an image that is not whole, this
// check reads the file once and refuses, with ERROR_BAD_EXE_FORMAT, an image
// whose parts do not all lie within the file and within its segments.
#include "module_image.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "machine.h"

namespace kvp {

namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "the module check knows the modules of x86-64 and AArch64 only"
#endif

// Bounds that no module of this machine comes near, so that a damaged count
// cannot make the check itself slow.
constexpr uint64_t kLargestImage = uint64_t{1} << 32;
constexpr uint64_t kMostTableEntries = 1u << 24;
constexpr uint64_t kMostVersionEntries = 1u << 16;

class Image {
public:
    explicit Image(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

    uint64_t Size() const { return bytes_.size(); }

    // Whether [offset, offset + length) lies within the file.
    bool InFile(uint64_t offset, uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    template <typename T>
    T At(uint64_t offset) const {
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    const unsigned char *Data(uint64_t offset) const { return bytes_.data() + offset; }

private:
    std::vector<unsigned char> bytes_;
};

// The segments the loader maps, and the questions the dynamic table asks of them.
class Segments {
public:
    void Add(const Elf64_Phdr &load) { loads_.push_back(load); }
    bool Empty() const { return loads_.empty(); }

    // The file offset of the image range [address, address + length) when it
    // lies in the file part of one readable segment (what the loader reads
    // from the mapped file).
    bool FileOffset(uint64_t address, uint64_t length, uint64_t *offset) const {
        for (const Elf64_Phdr &load : loads_) {
            if ((load.p_flags & PF_R) == 0) continue;
            if (address >= load.p_vaddr && address - load.p_vaddr <= load.p_filesz &&
                length <= load.p_filesz - (address - load.p_vaddr)) {
                *offset = load.p_offset + (address - load.p_vaddr);
                return true;
            }
        }
        return false;
    }

    // Whether every segment whose file part holds the file range
    // [offset, offset + length) is readable.
    bool ReadableWhereFileHolds(uint64_t offset, uint64_t length) const {
        for (const Elf64_Phdr &load : loads_) {
            if (offset >= load.p_offset && offset - load.p_offset <= load.p_filesz &&
                length <= load.p_filesz - (offset - load.p_offset) && (load.p_flags & PF_R) == 0)
                return false;
        }
        return true;
    }

    // The bytes of the file part of the segment that holds `address`, from it on.
    uint64_t FileBytesFrom(uint64_t address) const {
        for (const Elf64_Phdr &load : loads_) {
            if ((load.p_flags & PF_R) != 0 && address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz)
                return load.p_filesz - (address - load.p_vaddr);
        }
        return 0;
    }

    // Whether [address, address + length) lies in the memory of one segment,
    // with the wanted protection.
    bool InMemory(uint64_t address, uint64_t length, uint32_t flags) const {
        for (const Elf64_Phdr &load : loads_) {
            if (address >= load.p_vaddr && address - load.p_vaddr <= load.p_memsz &&
                length <= load.p_memsz - (address - load.p_vaddr) && (load.p_flags & flags) == flags)
                return true;
        }
        return false;
    }

private:
    std::vector<Elf64_Phdr> loads_;
};

bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool CheckHeader(const Image &image, Elf64_Ehdr *header) {
    if (!image.InFile(0, sizeof(Elf64_Ehdr))) return false;
    *header = image.At<Elf64_Ehdr>(0);
    const unsigned char *ident = header->e_ident;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB ||
        ident[EI_VERSION] != EV_CURRENT)
        return false;
    if (header->e_type != ET_DYN || header->e_machine != kMachine || header->e_version != EV_CURRENT ||
        header->e_ehsize != sizeof(Elf64_Ehdr))
        return false;
    if (header->e_phentsize != sizeof(Elf64_Phdr) || header->e_phnum == 0 || header->e_phnum == PN_XNUM ||
        !image.InFile(header->e_phoff, uint64_t{header->e_phnum} * sizeof(Elf64_Phdr)) ||
        header->e_phoff % alignof(Elf64_Phdr) != 0)
        return false;
    return true;
}

// Every section the file says it holds lies within it.
bool CheckSections(const Image &image, const Elf64_Ehdr &header) {
    if (header.e_shnum == 0) return header.e_shoff == 0;
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff % alignof(Elf64_Shdr) != 0 ||
        !image.InFile(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr)))
        return false;
    if (header.e_shstrndx != SHN_UNDEF && header.e_shstrndx >= header.e_shnum) return false;
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section = image.At<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr));
        if (section.sh_type == SHT_NULL || section.sh_type == SHT_NOBITS) continue;
        if (!image.InFile(section.sh_offset, section.sh_size)) return false;
    }
    return true;
}

// The program headers: loads within the file, in order, not overlapping, and
// one dynamic table within a load.
bool CheckProgramHeaders(const Image &image, const Elf64_Ehdr &header, Segments *segments, Elf64_Phdr *dynamic) {
    bool haveDynamic = false;
    uint64_t end = 0;
    for (uint64_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment = image.At<Elf64_Phdr>(header.e_phoff + i * sizeof(Elf64_Phdr));
        if (segment.p_filesz != 0 && !image.InFile(segment.p_offset, segment.p_filesz)) return false;
        switch (segment.p_type) {
            case PT_LOAD:
                if (segment.p_filesz > segment.p_memsz || segment.p_memsz > kLargestImage ||
                    segment.p_vaddr > kLargestImage || segment.p_vaddr + segment.p_memsz > kLargestImage)
                    return false;
                if (segment.p_align > 1 && (!IsPowerOfTwo(segment.p_align) ||
                                            segment.p_offset % segment.p_align != segment.p_vaddr % segment.p_align))
                    return false;
                if (segment.p_vaddr < end) return false;
                end = segment.p_vaddr + segment.p_memsz;
                segments->Add(segment);
                break;
            case PT_DYNAMIC:
                if (haveDynamic || segment.p_filesz == 0 || segment.p_filesz % sizeof(Elf64_Dyn) != 0 ||
                    segment.p_filesz > segment.p_memsz)
                    return false;
                *dynamic = segment;
                haveDynamic = true;
                break;
            case PT_TLS:
                if (segment.p_filesz > segment.p_memsz || segment.p_memsz > kLargestImage ||
                    (segment.p_align > 1 && !IsPowerOfTwo(segment.p_align)))
                    return false;
                break;
            case PT_INTERP:
                // A program, not a module.
                return false;
            default: break;
        }
    }
    if (segments->Empty() || !haveDynamic) return false;
    // What the loader reads from the mapped image (the program headers,
    // notes, properties, the TLS image, the unwind table) or protects (the
    // read-only part after relocation) lies within the loaded segments.
    for (uint64_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment = image.At<Elf64_Phdr>(header.e_phoff + i * sizeof(Elf64_Phdr));
        uint64_t offset = 0;
        switch (segment.p_type) {
            case PT_PHDR:
            case PT_NOTE:
            case PT_GNU_PROPERTY:
            case PT_GNU_EH_FRAME:
            case PT_TLS:
                if (segment.p_filesz != 0 && !segments->FileOffset(segment.p_vaddr, segment.p_filesz, &offset))
                    return false;
                if (!segments->InMemory(segment.p_vaddr, segment.p_filesz, 0)) return false;
                break;
            case PT_GNU_RELRO:
                if (!segments->InMemory(segment.p_vaddr, segment.p_memsz, 0)) return false;
                break;
            default: break;
        }
    }
    // The loader reads the program headers from the segment that holds them.
    if (!segments->ReadableWhereFileHolds(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))) return false;
    uint64_t offset = 0;
    if (!segments->FileOffset(dynamic->p_vaddr, dynamic->p_filesz, &offset) || offset != dynamic->p_offset)
        return false;
    // The loader writes into a dynamic table marked writable: its segment
    // must be writable too.
    return (dynamic->p_flags & PF_W) == 0 || segments->InMemory(dynamic->p_vaddr, dynamic->p_filesz, PF_W);
}

// The dynamic table's entries, by tag (the last one of each tag counts, as
// the loader reads them).
struct DynamicTable {
    std::vector<Elf64_Dyn> entries;
    uint64_t Value(int64_t tag, bool *present = nullptr) const {
        uint64_t value = 0;
        bool found = false;
        for (const Elf64_Dyn &entry : entries) {
            if (entry.d_tag == tag) {
                value = entry.d_un.d_val;
                found = true;
            }
        }
        if (present != nullptr) *present = found;
        return value;
    }
    bool Has(int64_t tag) const {
        bool present = false;
        Value(tag, &present);
        return present;
    }
};

class DynamicCheck {
public:
    DynamicCheck(const Image &image, const Segments &segments, const DynamicTable &table, const Elf64_Phdr &dynamic)
        : image_(image), segments_(segments), table_(table) {
        reads_.push_back({dynamic.p_vaddr, dynamic.p_vaddr + dynamic.p_filesz});
    }

    bool Run() {
        if (!Strings() || !Symbols() || !Names()) return false;
        if (!Hash() || !GnuHash()) return false;
        if (table_.Has(DT_REL) || (table_.Has(DT_PLTREL) && table_.Value(DT_PLTREL) != DT_RELA)) return false;
        // A kind of procedure-linkage relocations names their table too.
        if (table_.Has(DT_PLTREL) != table_.Has(DT_JMPREL)) return false;
        if (!Relocations(DT_RELA, DT_RELASZ) || !Relocations(DT_JMPREL, DT_PLTRELSZ) || !Relative()) return false;
        if (!Code(DT_INIT) || !Code(DT_FINI)) return false;
        if (!Array(DT_INIT_ARRAY, DT_INIT_ARRAYSZ) || !Array(DT_FINI_ARRAY, DT_FINI_ARRAYSZ) ||
            !Array(DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ))
            return false;
        return Versions() && WritesMissTheTables();
    }

private:
    // The file offset of a table the loader reads from the image.
    bool Table(int64_t addressTag, uint64_t length, uint64_t *offset) {
        return Read(table_.Value(addressTag), length, offset);
    }

    // The file offset of [address, address + length), which the loader
    // reads; the range is kept for the test of the relocations' targets.
    bool Read(uint64_t address, uint64_t length, uint64_t *offset) {
        if (!segments_.FileOffset(address, length, offset)) return false;
        reads_.push_back({address, address + length});
        return true;
    }

    // A word that a relocation writes, in a segment that may be written.
    bool Target(uint64_t address) {
        if (!Writable(address, sizeof(uint64_t))) return false;
        writes_.push_back(address);
        return true;
    }

    // The loader reads its tables (the dynamic table, symbols, names, hash
    // tables, relocations, versions) from the mapped image while it
    // relocates it, and again when it looks symbols up: a relocation that
    // writes into one of them changes what it reads next, a table's address,
    // say, so that it reads wherever the written value points.
    bool WritesMissTheTables() {
        const uint64_t symbols = std::max({hashedSymbols_, boundSymbols_, uint64_t{1}});
        reads_.push_back({table_.Value(DT_SYMTAB), table_.Value(DT_SYMTAB) + symbols * sizeof(Elf64_Sym)});
        std::sort(reads_.begin(), reads_.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto &range : reads_) {
            if (!merged.empty() && range.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, range.second);
            } else {
                merged.push_back(range);
            }
        }
        for (uint64_t write : writes_) {
            // The first range that ends after the word starts.
            auto after = std::upper_bound(merged.begin(), merged.end(), write,
                                          [](uint64_t at, const auto &range) { return at < range.second; });
            if (after != merged.end() && after->first < write + sizeof(uint64_t)) return false;
        }
        return true;
    }

    bool Strings() {
        if (!table_.Has(DT_STRTAB) || !table_.Has(DT_STRSZ)) return false;
        stringsSize_ = table_.Value(DT_STRSZ);
        return stringsSize_ > 0 && Table(DT_STRTAB, stringsSize_, &strings_) &&
               image_.Data(strings_)[stringsSize_ - 1] == '\0';
    }

    bool String(uint64_t index) const { return index < stringsSize_; }

    bool Symbols() {
        if (!table_.Has(DT_SYMTAB)) return false;
        if (table_.Has(DT_SYMENT) && table_.Value(DT_SYMENT) != sizeof(Elf64_Sym)) return false;
        // The symbol table's extent: up to the end of the file part it lies in.
        uint64_t address = table_.Value(DT_SYMTAB);
        if (!segments_.FileOffset(address, sizeof(Elf64_Sym), &symbols_)) return false;
        symbolCount_ = std::min(segments_.FileBytesFrom(address) / sizeof(Elf64_Sym), kMostTableEntries);
        return true;
    }

    bool Symbol(uint64_t index) const {
        if (index >= symbolCount_) return false;
        Elf64_Sym symbol = image_.At<Elf64_Sym>(symbols_ + index * sizeof(Elf64_Sym));
        return String(symbol.st_name);
    }

    bool Names() const {
        for (const Elf64_Dyn &entry : table_.entries) {
            switch (entry.d_tag) {
                case DT_NEEDED:
                case DT_SONAME:
                case DT_RPATH:
                case DT_RUNPATH:
                    if (!String(entry.d_un.d_val)) return false;
                    break;
                default: break;
            }
        }
        return true;
    }

    bool Hash() {
        if (!table_.Has(DT_HASH)) return true;
        uint64_t offset = 0;
        if (!Table(DT_HASH, 8, &offset)) return false;
        uint64_t buckets = image_.At<uint32_t>(offset);
        uint64_t chains = image_.At<uint32_t>(offset + 4);
        if (buckets == 0 || chains > symbolCount_ || !Table(DT_HASH, 8 + 4 * (buckets + chains), &offset)) return false;
        for (uint64_t i = 0; i < buckets + chains; ++i) {
            if (image_.At<uint32_t>(offset + 8 + 4 * i) >= chains) return false;
        }
        // A lookup compares the name of every symbol a chain reaches.
        for (uint64_t i = 0; i < chains; ++i) {
            if (!Symbol(i)) return false;
        }
        hashedSymbols_ = std::max(hashedSymbols_, chains);
        return true;
    }

    bool GnuHash() {
        if (!table_.Has(DT_GNU_HASH)) return table_.Has(DT_HASH);
        uint64_t offset = 0;
        if (!Table(DT_GNU_HASH, 16, &offset)) return false;
        uint64_t buckets = image_.At<uint32_t>(offset);
        uint64_t first = image_.At<uint32_t>(offset + 4);
        uint64_t bloom = image_.At<uint32_t>(offset + 8);
        if (buckets == 0 || bloom == 0 || !IsPowerOfTwo(bloom) || buckets > kMostTableEntries ||
            bloom > kMostTableEntries || first > symbolCount_)
            return false;
        uint64_t bucketsAt = 16 + 8 * bloom;
        if (!Table(DT_GNU_HASH, bucketsAt + 4 * buckets, &offset)) return false;
        // Each chain runs from its bucket's first symbol to an entry with the
        // low bit set, within the table and the symbols.
        uint64_t address = table_.Value(DT_GNU_HASH) + bucketsAt + 4 * buckets;
        // The chains of a sound table share no entry: together they are no
        // longer than the symbol table.
        uint64_t steps = 0;
        for (uint64_t i = 0; i < buckets; ++i) {
            uint64_t index = image_.At<uint32_t>(offset + bucketsAt + 4 * i);
            if (index == 0) continue;
            if (index < first) return false;
            for (;; ++index) {
                if (++steps > symbolCount_) return false;
                uint64_t chain = 0;
                if (!Symbol(index) || !Read(address + 4 * (index - first), 4, &chain)) return false;
                if (image_.At<uint32_t>(chain) & 1) break;
            }
            hashedSymbols_ = std::max(hashedSymbols_, index + 1);
        }
        return true;
    }

    bool Writable(uint64_t address, uint64_t length) const {
        bool textRelocations = table_.Has(DT_TEXTREL) || (table_.Value(DT_FLAGS) & DF_TEXTREL) != 0;
        return segments_.InMemory(address, length, textRelocations ? 0 : PF_W);
    }

    bool Relocations(int64_t addressTag, int64_t sizeTag) {
        if (!table_.Has(addressTag)) return !table_.Has(sizeTag) || table_.Value(sizeTag) == 0;
        if (!table_.Has(sizeTag)) return false;
        if (addressTag == DT_JMPREL && table_.Value(DT_PLTREL) != DT_RELA) return false;
        // The system loader reads the entry size of a table it is given
        // without looking whether it is there.
        if (addressTag == DT_RELA && (!table_.Has(DT_RELAENT) || table_.Value(DT_RELAENT) != sizeof(Elf64_Rela)))
            return false;
        uint64_t size = table_.Value(sizeTag);
        uint64_t offset = 0;
        if (size % sizeof(Elf64_Rela) != 0 || !Table(addressTag, size, &offset)) return false;
        // The loader takes the first DT_RELACOUNT entries for relative ones.
        const uint64_t relative = addressTag == DT_RELA ? table_.Value(DT_RELACOUNT) : 0;
        if (relative > size / sizeof(Elf64_Rela)) return false;
        for (uint64_t at = offset; at < offset + size; at += sizeof(Elf64_Rela)) {
            Elf64_Rela relocation = image_.At<Elf64_Rela>(at);
            if ((at - offset) / sizeof(Elf64_Rela) < relative && ELF64_R_TYPE(relocation.r_info) != kRelative)
                return false;
            uint64_t symbol = ELF64_R_SYM(relocation.r_info);
            if (!Target(relocation.r_offset) || (symbol != 0 && !Symbol(symbol))) return false;
            boundSymbols_ = std::max(boundSymbols_, symbol + 1);
            if (IsIndirect(ELF64_R_TYPE(relocation.r_info)) &&
                !segments_.InMemory(static_cast<uint64_t>(relocation.r_addend), 1, PF_X))
                return false;
        }
        return true;
    }

#if defined(__x86_64__)
    static constexpr uint64_t kRelative = R_X86_64_RELATIVE;
#else
    static constexpr uint64_t kRelative = R_AARCH64_RELATIVE;
#endif

    static bool IsIndirect(uint64_t type) {
#if defined(__x86_64__)
        return type == R_X86_64_IRELATIVE;
#else
        return type == R_AARCH64_IRELATIVE;
#endif
    }

    // The packed relative relocations: an address, then bitmaps of the words after it.
    bool Relative() {
        if (!table_.Has(DT_RELR)) return !table_.Has(DT_RELRSZ);
        if (!table_.Has(DT_RELRSZ)) return false;
        if (!table_.Has(DT_RELRENT) || table_.Value(DT_RELRENT) != sizeof(uint64_t)) return false;
        uint64_t size = table_.Value(DT_RELRSZ);
        uint64_t offset = 0;
        if (size % sizeof(uint64_t) != 0 || !Table(DT_RELR, size, &offset)) return false;
        uint64_t next = 0;
        bool started = false;
        for (uint64_t at = offset; at < offset + size; at += sizeof(uint64_t)) {
            uint64_t entry = image_.At<uint64_t>(at);
            if ((entry & 1) == 0) {
                if (!Target(entry)) return false;
                next = entry + sizeof(uint64_t);
                started = true;
                continue;
            }
            if (!started) return false;
            for (uint64_t bit = 1; bit < 64; ++bit) {
                if ((entry >> bit) & 1) {
                    if (!Target(next + (bit - 1) * sizeof(uint64_t))) return false;
                }
            }
            next += 63 * sizeof(uint64_t);
        }
        return true;
    }

    bool Code(int64_t tag) const { return !table_.Has(tag) || segments_.InMemory(table_.Value(tag), 1, PF_X); }

    bool Array(int64_t addressTag, int64_t sizeTag) const {
        if (!table_.Has(addressTag)) return !table_.Has(sizeTag) || table_.Value(sizeTag) == 0;
        if (!table_.Has(sizeTag)) return false;
        uint64_t size = table_.Value(sizeTag);
        return size % sizeof(uint64_t) == 0 && segments_.InMemory(table_.Value(addressTag), size, PF_R);
    }

    // The symbol versions: the chains of needed and defined versions end
    // where their counts say (the loader follows the chains, not the
    // counts), a needed version names a module the module needs, and every
    // symbol's version index is one the chains define (the loader indexes
    // its version table with it).
    bool Versions() {
        uint64_t highest = 0;
        if (table_.Has(DT_VERNEED) && !VersionChain(DT_VERNEED, DT_VERNEEDNUM, true, &highest)) return false;
        if (table_.Has(DT_VERDEF) && !VersionChain(DT_VERDEF, DT_VERDEFNUM, false, &highest)) return false;
        // The loader takes the symbols' versions as given once it has versions.
        if (!table_.Has(DT_VERSYM)) return !table_.Has(DT_VERNEED) && !table_.Has(DT_VERDEF);
        if (highest == 0) return false;
        uint64_t count = std::max({hashedSymbols_, boundSymbols_, uint64_t{1}});
        uint64_t offset = 0;
        if (!Table(DT_VERSYM, 2 * count, &offset)) return false;
        for (uint64_t i = 0; i < count; ++i) {
            if ((image_.At<uint16_t>(offset + 2 * i) & 0x7FFF) > highest) return false;
        }
        return true;
    }

    bool Needed(uint64_t name) const {
        for (const Elf64_Dyn &entry : table_.entries) {
            if (entry.d_tag == DT_NEEDED &&
                std::strcmp(reinterpret_cast<const char *>(image_.Data(strings_ + entry.d_un.d_val)),
                            reinterpret_cast<const char *>(image_.Data(strings_ + name))) == 0)
                return true;
        }
        return false;
    }

    bool VersionChain(int64_t addressTag, int64_t countTag, bool needed, uint64_t *highest) {
        uint64_t count = table_.Value(countTag);
        if (count == 0 || count > kMostVersionEntries) return false;
        uint64_t address = table_.Value(addressTag);
        for (uint64_t i = 0; i < count; ++i) {
            const bool last = i + 1 == count;
            uint64_t offset = 0;
            uint64_t entries = 0, aux = 0, next = 0;
            if (needed) {
                if (!Read(address, sizeof(Elf64_Verneed), &offset)) return false;
                Elf64_Verneed entry = image_.At<Elf64_Verneed>(offset);
                if (entry.vn_version != 1 || !String(entry.vn_file) || !Needed(entry.vn_file)) return false;
                entries = entry.vn_cnt;
                aux = entry.vn_aux;
                next = entry.vn_next;
            } else {
                if (!Read(address, sizeof(Elf64_Verdef), &offset)) return false;
                Elf64_Verdef entry = image_.At<Elf64_Verdef>(offset);
                if (entry.vd_version != 1 || entry.vd_cnt == 0) return false;
                *highest = std::max<uint64_t>(*highest, entry.vd_ndx & 0x7FFF);
                entries = entry.vd_cnt;
                aux = entry.vd_aux;
                next = entry.vd_next;
            }
            if (entries > kMostVersionEntries || (next == 0) != last) return false;
            uint64_t at = address + aux;
            for (uint64_t j = 0; j < entries; ++j) {
                uint64_t name = 0, auxNext = 0;
                if (needed) {
                    if (!Read(at, sizeof(Elf64_Vernaux), &offset)) return false;
                    Elf64_Vernaux version = image_.At<Elf64_Vernaux>(offset);
                    *highest = std::max<uint64_t>(*highest, version.vna_other & 0x7FFF);
                    name = version.vna_name;
                    auxNext = version.vna_next;
                } else {
                    if (!Read(at, sizeof(Elf64_Verdaux), &offset)) return false;
                    Elf64_Verdaux version = image_.At<Elf64_Verdaux>(offset);
                    name = version.vda_name;
                    auxNext = version.vda_next;
                }
                if (!String(name) || (auxNext == 0) != (j + 1 == entries)) return false;
                at += auxNext;
            }
            address += next;
        }
        return true;
    }

    const Image &image_;
    const Segments &segments_;
    const DynamicTable &table_;
    uint64_t strings_ = 0;
    uint64_t stringsSize_ = 0;
    uint64_t symbols_ = 0;
    uint64_t symbolCount_ = 0;
    uint64_t hashedSymbols_ = 0;
    uint64_t boundSymbols_ = 0;
    // What the loader reads ([start, end) in the image) and the words the
    // relocations write.
    std::vector<std::pair<uint64_t, uint64_t>> reads_;
    std::vector<uint64_t> writes_;
};

bool CheckDynamic(const Image &image, const Segments &segments, const Elf64_Phdr &dynamic) {
    DynamicTable table;
    bool ended = false;
    for (uint64_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry = image.At<Elf64_Dyn>(at);
        if (entry.d_tag == DT_NULL) {
            ended = true;
            break;
        }
        table.entries.push_back(entry);
    }
    if (!ended) return false;
    return DynamicCheck(image, segments, table, dynamic).Run();
}

bool ReadWhole(int fd, uint64_t size, std::vector<unsigned char> *bytes) {
    bytes->resize(size);
    uint64_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, bytes->data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

DWORD CheckModuleImage(const std::string &hostPath) {
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND : ERROR_ACCESS_DENIED;
    struct stat info;
    std::vector<unsigned char> bytes;
    DWORD result = NO_ERROR;
    if (!DescriptorInsideMachine(fd)) {
        result = ERROR_ACCESS_DENIED;
    } else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result = ERROR_ACCESS_DENIED;
    } else if (static_cast<uint64_t>(info.st_size) > kLargestImage) {
        result = ERROR_BAD_EXE_FORMAT;
    } else {
        try {
            if (!ReadWhole(fd, static_cast<uint64_t>(info.st_size), &bytes)) result = ERROR_BAD_EXE_FORMAT;
        } catch (const std::bad_alloc &) {
            result = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    close(fd);
    if (result != NO_ERROR) return result;
    Image image(std::move(bytes));
    Elf64_Ehdr header;
    Segments segments;
    Elf64_Phdr dynamic{};
    if (!CheckHeader(image, &header) || !CheckSections(image, header) ||
        !CheckProgramHeaders(image, header, &segments, &dynamic) || !CheckDynamic(image, segments, dynamic))
        return ERROR_BAD_EXE_FORMAT;
    return NO_ERROR;
}

}  // namespace kvp
