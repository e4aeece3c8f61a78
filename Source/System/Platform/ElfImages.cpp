/*
 * Lists the images loaded in the process and turns a code address into a function name and offset.
 * PrepareImages fills the shared gExecutable record once with the program's address range, path
 * and mapped symbol table; the other entry points only read it, so it must run before them if the
 * program's own symbols are to be found. The image list is walked through ReadMemory, so an
 * unreadable entry ends the walk instead of raising a fault. FindSymbol tries the program's full
 * table first, then the dynamic table of the library loaded closest below the address.
 */
#include "System/Platform/ElfImages.h"

#include "System/Platform/FaultSignals.h"

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell::Platform {

namespace {

// The executable's own symbol table, mapped at set-up.
struct ExecutableSymbols {
    // Set at the first attempt, successful or not, so a failed set-up is not tried again.
    bool prepared = false;
    const uint8_t* file = nullptr;
    size_t fileSize = 0;
    const Elf64_Sym* symbols = nullptr;
    size_t symbolCount = 0;
    const char* strings = nullptr;
    size_t stringsSize = 0;
    uintptr_t bias = 0;
    // Run-time address of the ELF header; 0 when no loaded segment starts at file offset 0, and
    // InExecutable then answers false.
    uintptr_t header = 0;
    uintptr_t end = 0; // end of the highest segment
    char path[256] = {};
};
ExecutableSymbols gExecutable;

// Stores header and end with the bias already added. Symbol values stay as linked, which is why
// FindSymbol subtracts the bias before it searches.
int FindMainProgram(dl_phdr_info* info, size_t, void* context)
{
    auto* executable = static_cast<ExecutableSymbols*>(context);
    executable->bias = info->dlpi_addr;
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        // The ELF header is at file offset 0, so the segment that maps this offset maps the header
        // too. With a bias of 0x10000 and such a segment at 0, header becomes 0x10000.
        if (segment.p_offset == 0 && segment.p_vaddr < lowest)
            lowest = segment.p_vaddr;
        if (info->dlpi_addr + segment.p_vaddr + segment.p_memsz > executable->end)
            executable->end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
    }
    executable->header = lowest == UINTPTR_MAX ? 0 : info->dlpi_addr + lowest;
    return 1; // the first entry is the program itself
}

bool IsElfHeader(uintptr_t address, Elf64_Ehdr* header)
{
    // The entry size is checked because ReadImageFacts steps through the program headers by
    // sizeof(Elf64_Phdr).
    return address && ReadMemory(address, header, sizeof *header) && std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
           header->e_ident[EI_CLASS] == ELFCLASS64 && header->e_phentsize == sizeof(Elf64_Phdr);
}

// Text size and build id from the program headers of an image mapped at headerAddress.
void ReadImageFacts(uintptr_t headerAddress, uintptr_t bias, ImageInfo* image)
{
    Elf64_Ehdr header;
    if (!IsElfHeader(headerAddress, &header))
        return;
    for (int i = 0; i < header.e_phnum && i < 64; ++i) {
        Elf64_Phdr segment;
        if (!ReadMemory(headerAddress + header.e_phoff + i * sizeof segment, &segment, sizeof segment))
            return;
        // Executable segments are summed into the field, so the caller must pass a zeroed image,
        // as EnumerateImages does.
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X))
            image->textSize += static_cast<uint32_t>(segment.p_memsz);
        if (segment.p_type != PT_NOTE)
            continue;
        uintptr_t note = bias + segment.p_vaddr;
        const uintptr_t end = note + segment.p_memsz;
        // Notes follow one another as header, owner name and descriptor, the last two padded to 4
        // bytes. A build id with a 4-byte name and a 20-byte descriptor has that descriptor at
        // note + 16, and the next note starts at note + 36.
        while (note + sizeof(Elf64_Nhdr) <= end) {
            Elf64_Nhdr entry;
            if (!ReadMemory(note, &entry, sizeof entry))
                break;
            const uintptr_t name = note + sizeof entry;
            const uintptr_t descriptor = name + ((entry.n_namesz + 3u) & ~3u);
            char owner[4] = {};
            if (entry.n_type == NT_GNU_BUILD_ID && entry.n_namesz == 4 && ReadMemory(name, owner, 4) &&
                std::memcmp(owner, "GNU", 4) == 0) {
                const size_t length = entry.n_descsz < 16 ? entry.n_descsz : 16;
                ReadMemory(descriptor, image->buildId, length);
                // Leaves only the note loop; later executable segments still have to be added to
                // textSize.
                break;
            }
            note = descriptor + ((entry.n_descsz + 3u) & ~3u);
        }
    }
}

// The dynamic symbol table of a loaded library, from its dynamic section in memory.
struct DynamicSymbols {
    const Elf64_Sym* symbols = nullptr;
    const char* strings = nullptr;
    size_t count = 0;
};

uintptr_t Relocated(uintptr_t value, uintptr_t bias)
{
    // The loader relocates the dynamic section's addresses in place; a read-only section
    // (the vDSO's) keeps them as linked.
    return value < bias ? value + bias : value;
}

// A GNU hash table does not store how many symbols there are. The highest bucket value is the
// start of the last chain, and the end of that chain is the last symbol.
size_t CountFromGnuHash(uintptr_t table)
{
    uint32_t head[4];
    if (!ReadMemory(table, head, sizeof head) || head[0] == 0)
        return 0;
    const uint32_t bucketCount = head[0], symbolOffset = head[1], bloomSize = head[2];
    const uintptr_t buckets = table + sizeof head + bloomSize * sizeof(uint64_t);
    uint32_t last = 0;
    for (uint32_t i = 0; i < bucketCount; ++i) {
        uint32_t bucket;
        if (!ReadMemory(buckets + i * sizeof bucket, &bucket, sizeof bucket))
            return 0;
        if (bucket > last)
            last = bucket;
    }
    // Empty buckets hold 0, so nothing is hashed here and only the symbols before symbolOffset
    // exist.
    if (last < symbolOffset)
        return symbolOffset;
    const uintptr_t chains = buckets + bucketCount * sizeof(uint32_t);
    // The chain array leaves out the first symbolOffset symbols, and a set low bit marks the end
    // of a chain. With symbolOffset 10 and last 42, reading starts at chain entry 32; if the bit
    // is clear there and set in the next entry, the chain ends at index 43 and the count is 44.
    for (uint32_t index = last;; ++index) {
        uint32_t hash;
        if (!ReadMemory(chains + (index - symbolOffset) * sizeof hash, &hash, sizeof hash))
            return index;
        if (hash & 1)
            return index + 1;
    }
}

bool ReadDynamicSymbols(const link_map* map, DynamicSymbols* out)
{
    uintptr_t symbols = 0, strings = 0, hash = 0, gnuHash = 0;
    for (uintptr_t at = reinterpret_cast<uintptr_t>(map->l_ld);; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        if (!ReadMemory(at, &entry, sizeof entry))
            return false;
        if (entry.d_tag == DT_NULL)
            break;
        if (entry.d_tag == DT_SYMTAB)
            symbols = Relocated(entry.d_un.d_ptr, map->l_addr);
        else if (entry.d_tag == DT_STRTAB)
            strings = Relocated(entry.d_un.d_ptr, map->l_addr);
        else if (entry.d_tag == DT_HASH)
            hash = Relocated(entry.d_un.d_ptr, map->l_addr);
        else if (entry.d_tag == DT_GNU_HASH)
            gnuHash = Relocated(entry.d_un.d_ptr, map->l_addr);
    }
    if (!symbols || !strings)
        return false;
    size_t count = 0;
    uint32_t hashHead[2];
    // The second word of a DT_HASH table is its chain count, which equals the number of symbols,
    // so it is preferred to walking the GNU table.
    if (hash && ReadMemory(hash, hashHead, sizeof hashHead))
        count = hashHead[1];
    else if (gnuHash)
        count = CountFromGnuHash(gnuHash);
    out->symbols = reinterpret_cast<const Elf64_Sym*>(symbols);
    out->strings = strings ? reinterpret_cast<const char*>(strings) : nullptr;
    out->count = count;
    return count > 0;
}

// The best function symbol of a table for an address (as linked: bias removed). The
// table lies in mapped memory; its first and last entries are checked before the scan.
bool SearchTable(const Elf64_Sym* symbols, size_t count, uintptr_t address, const Elf64_Sym** best)
{
    *best = nullptr;
    Elf64_Sym probe;
    if (!count || !ReadMemory(reinterpret_cast<uintptr_t>(symbols), &probe, sizeof probe) ||
        !ReadMemory(reinterpret_cast<uintptr_t>(symbols + count - 1), &probe, sizeof probe))
        return false;
    for (size_t i = 0; i < count; ++i) {
        const Elf64_Sym& symbol = symbols[i];
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF || symbol.st_value > address)
            continue;
        // A symbol of size 0 has no known end and stays a candidate for any address from its start
        // on. One at 0x1000 with size 0x40 is passed over for 0x1050.
        if (symbol.st_size && address >= symbol.st_value + symbol.st_size)
            continue;
        // The closest start below the address wins; among equal starts the first in the table
        // stays.
        if (!*best || symbol.st_value > (*best)->st_value)
            *best = &symbols[i];
    }
    return *best != nullptr;
}

// A stringsSize of 0 means the length is unknown: the copy then ends at the terminator, at an
// unreadable byte or when out is full. A long name is cut and still counts as found; an empty one
// gives false.
bool CopyName(const char* strings, size_t stringsSize, uint32_t nameOffset, char* out, size_t outSize)
{
    if (!outSize)
        return false;
    if (stringsSize && nameOffset >= stringsSize)
        return false;
    size_t i = 0;
    for (; i + 1 < outSize; ++i) {
        char c;
        if (stringsSize && nameOffset + i >= stringsSize)
            break;
        if (!ReadMemory(reinterpret_cast<uintptr_t>(strings + nameOffset + i), &c, 1) || c == '\0')
            break;
        out[i] = c;
    }
    out[i] = '\0';
    return i > 0;
}

bool InExecutableImage(uintptr_t address)
{
    return gExecutable.symbols && address >= gExecutable.header && address < gExecutable.end;
}

} // namespace

bool PrepareImages()
{
    if (gExecutable.prepared)
        return gExecutable.symbols != nullptr;
    gExecutable.prepared = true;
    // Done before the file is touched, so the address range and bias are there even if opening or
    // mapping fails.
    dl_iterate_phdr(FindMainProgram, &gExecutable);
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t length = readlink("/proc/self/exe", gExecutable.path, sizeof gExecutable.path - 1);
    if (length <= 0)
        return false;
    gExecutable.path[length] = '\0';
    const int descriptor = open(gExecutable.path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat info;
    void* file = MAP_FAILED;
    if (fstat(descriptor, &info) == 0 && info.st_size >= static_cast<off_t>(sizeof(Elf64_Ehdr)))
        file = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
    close(descriptor);
    if (file == MAP_FAILED)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(file);
    const size_t size = static_cast<size_t>(info.st_size);
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
    // The offset is tested before the subtraction, which therefore cannot wrap, and dividing
    // avoids an overflowing product. A size of 10000 with e_shoff 9000 leaves room for 1000 / 64 =
    // 15 section headers.
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_shentsize != sizeof(Elf64_Shdr) || header->e_shoff > size ||
        header->e_shnum > (size - header->e_shoff) / sizeof(Elf64_Shdr)) {
        munmap(file, size);
        return false;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr& table = sections[i];
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum)
            continue;
        // For a symbol table, sh_link is the index of the section with its names.
        const Elf64_Shdr& strings = sections[table.sh_link];
        if (table.sh_offset > size || table.sh_size > size - table.sh_offset || strings.sh_offset > size ||
            strings.sh_size > size - strings.sh_offset)
            break;
        // From here the mapping must stay, since symbols and strings point into it; the failing
        // paths unmap it.
        gExecutable.file = bytes;
        gExecutable.fileSize = size;
        gExecutable.symbols = reinterpret_cast<const Elf64_Sym*>(bytes + table.sh_offset);
        gExecutable.symbolCount = table.sh_size / sizeof(Elf64_Sym);
        gExecutable.strings = reinterpret_cast<const char*>(bytes + strings.sh_offset);
        gExecutable.stringsSize = strings.sh_size;
        return true;
    }
    munmap(file, size);
    return false;
}

int EnumerateImages(bool (*visit)(const ImageInfo& image, void* context), void* context)
{
    int visited = 0;
    const link_map* map = _r_debug.r_map;
    // The limit ends the walk even if a damaged list loops back on itself.
    for (int guard = 0; map && guard < 1024; ++guard) {
        link_map entry;
        if (!ReadMemory(reinterpret_cast<uintptr_t>(map), &entry, sizeof entry))
            break;
        ImageInfo image = {};
        image.bias = entry.l_addr;
        const bool isProgram = visited == 0;
        // The program comes first in the list. Its bias is 0 when it is linked at a fixed address,
        // so the header address found at set-up is used instead of the bias.
        if (isProgram && gExecutable.prepared) {
            image.headerAddress = gExecutable.header;
            std::memcpy(image.path, gExecutable.path, sizeof image.path);
        } else {
            image.headerAddress = entry.l_addr;
            if (entry.l_name)
                CopyName(entry.l_name, 0, 0, image.path, sizeof image.path);
        }
        ReadImageFacts(image.headerAddress, image.bias, &image);
        ++visited;
        if (!visit(image, context))
            break;
        map = entry.l_next;
    }
    return visited;
}

bool InExecutable(uintptr_t address)
{
    return gExecutable.header && address >= gExecutable.header && address < gExecutable.end;
}

bool FindSymbol(uintptr_t address, char* out, size_t outSize, uintptr_t* offset)
{
    if (outSize)
        out[0] = '\0';
    *offset = 0;
    if (InExecutableImage(address) && address >= gExecutable.bias) {
        const Elf64_Sym* best = nullptr;
        if (SearchTable(gExecutable.symbols, gExecutable.symbolCount, address - gExecutable.bias, &best) &&
            CopyName(gExecutable.strings, gExecutable.stringsSize, best->st_name, out, outSize)) {
            *offset = address - gExecutable.bias - best->st_value;
            return true;
        }
    }
    // The library whose load bias lies closest below the address.
    const link_map* candidate = nullptr;
    link_map candidateEntry = {};
    const link_map* map = _r_debug.r_map;
    for (int guard = 0; map && guard < 1024; ++guard) {
        link_map entry;
        if (!ReadMemory(reinterpret_cast<uintptr_t>(map), &entry, sizeof entry))
            break;
        // Entry 0 is the program and is passed over. With libraries at 0x7000000 and 0x7200000,
        // the address 0x7201234 selects the second and is searched for as 0x1234.
        if (guard > 0 && entry.l_addr && entry.l_addr <= address && (!candidate || entry.l_addr > candidateEntry.l_addr)) {
            candidate = map;
            candidateEntry = entry;
        }
        map = entry.l_next;
    }
    DynamicSymbols table;
    if (!candidate || !ReadDynamicSymbols(&candidateEntry, &table))
        return false;
    const Elf64_Sym* best = nullptr;
    if (!SearchTable(table.symbols, table.count, address - candidateEntry.l_addr, &best))
        return false;
    if (!CopyName(table.strings, 0, best->st_name, out, outSize))
        return false;
    *offset = address - candidateEntry.l_addr - best->st_value;
    return true;
}

} // namespace Vantrell::Platform
