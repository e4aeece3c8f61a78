// Reading the component description embedded in an executable: the Mach-O header (plain or
// inside a universal file), its load commands, the wanted segment and its sections. Read
// with the C library's buffered streams; every count, size and offset is checked against
// the file, so a damaged or hostile file ends the search instead of being trusted.
#include "Packages/Version/VersionReaders.h"

#include <cstring>

namespace Version {
namespace {

// The layouts of the format, as the file stores them.
struct mach_header {
    uint32_t magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags;
};
struct mach_header_64 {
    uint32_t magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags, reserved;
};
struct segment_command { // after cmd and cmdsize
    char segname[16];
    uint32_t vmaddr, vmsize, fileoff, filesize, maxprot, initprot, nsects, flags;
};
struct segment_command_64 {
    char segname[16];
    uint64_t vmaddr, vmsize, fileoff, filesize;
    uint32_t maxprot, initprot, nsects, flags;
};
struct section {
    char sectname[16], segname[16];
    uint32_t addr, size, offset, align, reloff, nreloc, flags, reserved1, reserved2;
};
struct section_64 {
    char sectname[16], segname[16];
    uint64_t addr, size;
    uint32_t offset, align, reloff, nreloc, flags, reserved1, reserved2, reserved3;
};
// ReadAt copies file bytes straight into these structs, so padding would shift the fields after
// it; the asserts pin the sizes to those of the format.
static_assert(sizeof(mach_header) == 28 && sizeof(mach_header_64) == 32);
static_assert(sizeof(segment_command) == 48 && sizeof(segment_command_64) == 64);
static_assert(sizeof(section) == 68 && sizeof(section_64) == 80);

constexpr uint32_t kCpuTypeX86 = 7;
constexpr uint32_t kLoadSegment = 1;
constexpr uint32_t kLoadSegment64 = 25;

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }
// Universal headers are big-endian on every machine, so the value is put together byte by byte and
// needs no swap flag.
uint32_t Big32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void Message(const char* text) { std::fputs(text, stderr); }

// A short read counts as failure, which is what catches offsets past the end of the file. Each
// call seeks first, so no caller depends on the stream's position.
bool ReadAt(FILE* stream, uint64_t offset, void* buffer, size_t length)
{
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(buffer, 1, length, stream) == length;
}

// What every parser shares: the stream, its size, the wanted names and the results.
struct Search {
    FILE* stream;
    uint64_t fileSize;
    const char* segment;
    const char* section;
    bool swap;
    uint64_t offset = 0;
    uint32_t size = 0;
    bool found = false;

    uint32_t U32(uint32_t v) const { return swap ? Swap32(v) : v; }
    uint64_t U64(uint64_t v) const { return swap ? Swap64(v) : v; }
    uint32_t Low32(uint32_t v) const { return U32(v); }
    uint32_t Low32(uint64_t v) const { return static_cast<uint32_t>(U64(v)); }
};

// A stored name that fills all 16 bytes has no ending zero, so the comparison must stop there. A
// longer wanted name matches on its first 16 characters.
bool SameName(const char stored[16], const char* wanted) { return std::strncmp(stored, wanted, 16) == 0; }

class SegmentParser {
public:
    virtual ~SegmentParser() = default;
    // The command starts at `start` and is `size` bytes long (both checked by the caller).
    virtual bool Parse(Search& search, uint64_t start, uint32_t size) = 0;
};

template <class Segment, class Section>
class SegmentParserTemplate : public SegmentParser {
public:
    // False stops the whole search and true lets it go on; success is told apart by search.found.
    // A segment with another name, or without the section, returns true, so later commands are
    // still examined.
    bool Parse(Search& search, uint64_t start, uint32_t size) override
    {
        Segment segment;
        // The 8 bytes are the command's type and size, already read by the caller. The command
        // must at least hold the segment header as well: 56 bytes in the 32-bit form, 72 in the
        // 64-bit one.
        if (size < 8 + sizeof segment || !ReadAt(search.stream, start + 8, &segment, sizeof segment)) {
            Message("Unable to read segment header\n");
            return false;
        }
        if (!SameName(segment.segname, search.segment))
            return true;
        const uint64_t count = search.U32(segment.nsects);
        // Bounds the count by the room in the command: 124 bytes in the 32-bit form leave 124 - 8
        // - 48 = 68, so one section at most. The size test above keeps the subtraction from
        // wrapping.
        if (count > (size - 8 - sizeof segment) / sizeof(Section)) {
            Message("Unable to read section header\n");
            return false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            Section entry;
            if (!ReadAt(search.stream, start + 8 + sizeof segment + i * sizeof entry, &entry, sizeof entry)) {
                Message("Unable to read section header\n");
                return false;
            }
            if (SameName(entry.sectname, search.section) && SameName(entry.segname, search.segment)) {
                search.offset = search.U32(entry.offset);
                search.size = search.Low32(entry.size);
                search.found = true;
                return true;
            }
        }
        return true;
    }
};

class HeaderParser {
public:
    virtual ~HeaderParser() = default;
    virtual bool Parse(Search& search, uint64_t architectureOffset) = 0;
};

template <class Header>
class HeaderParserTemplate : public HeaderParser {
public:
    bool Parse(Search& search, uint64_t architectureOffset) override
    {
        Header header;
        if (!ReadAt(search.stream, architectureOffset, &header, sizeof header)) {
            Message("Unable to read Mach header\n");
            return false;
        }
        const uint32_t count = search.U32(header.ncmds);
        uint64_t start = architectureOffset + sizeof header;
        SegmentParserTemplate<segment_command, section> segments32;
        SegmentParserTemplate<segment_command_64, section_64> segments64;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t command[2];
            if (!ReadAt(search.stream, start, command, sizeof command)) {
                Message("Unable to read command header\n");
                return false;
            }
            // The top bit is a flag for the dynamic loader, not part of the command number, so it
            // is removed before comparing.
            const uint32_t type = search.U32(command[0]) & 0x7FFFFFFFu;
            const uint32_t size = search.U32(command[1]);
            // A command smaller than its own header, or one reaching past the file, ends the
            // search: it would loop on one place or read what is not there.
            if (size < sizeof command || start + size > search.fileSize) {
                Message("Unable to read command header\n");
                return false;
            }
            SegmentParser* parser = type == kLoadSegment ? static_cast<SegmentParser*>(&segments32)
                                    : type == kLoadSegment64 ? static_cast<SegmentParser*>(&segments64)
                                                             : nullptr;
            if (parser != nullptr) {
                if (!parser->Parse(search, start, size))
                    return false;
                if (search.found)
                    return true;
            }
            // The size is at least 8 here, so each round moves forward and the file's size bounds
            // the loop even when ncmds is huge.
            start += size;
        }
        std::fprintf(stderr, "Couldn't find requested segment/section %s/%s\n", search.segment, search.section);
        return false;
    }
};

} // namespace

// Outputs are written only on success and keep their former values otherwise. In a universal file
// one slice is chosen up front; the others are not tried when it lacks the section.
bool LocateMachOSection(FILE* stream, const char* segment, const char* section, uint64_t* offset, uint32_t* size)
{
    if (stream == nullptr || segment == nullptr || section == nullptr)
        return false;
    if (fseeko(stream, 0, SEEK_END) != 0)
        return false;
    const off_t end = ftello(stream);
    if (end < 0)
        return false;
    const uint64_t fileSize = static_cast<uint64_t>(end);

    uint8_t magic[4];
    if (!ReadAt(stream, 0, magic, sizeof magic)) {
        Message("Unable to read Mach magic value\n");
        return false;
    }
    uint64_t architectureOffset = 0;
    if (Big32(magic) == 0xCAFEBABEu) {
        uint8_t header[8];
        if (!ReadAt(stream, 0, header, sizeof header)) {
            Message("Unable to read universal binary header\n");
            return false;
        }
        const uint32_t count = Big32(header + 4);
        if (count == 0) {
            Message("Universal binary has no architectures\n");
            return false;
        }
        // Each architecture record takes 20 bytes, so two of them need a file of at least 48. The
        // subtraction cannot wrap, because the 8-byte header has just been read.
        if (static_cast<uint64_t>(count) * 20 > fileSize - 8) {
            Message("Unable to read fat architecture headers\n");
            return false;
        }
        // The last Intel architecture, else the first one.
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t record[20];
            if (!ReadAt(stream, 8 + static_cast<uint64_t>(i) * 20, record, sizeof record)) {
                Message("Unable to read fat architecture headers\n");
                return false;
            }
            // The comparison is exact: a 64-bit Intel slice has the type 0x01000007 and does not
            // count. With such a slice first and a 32-bit Intel one second, the second is taken;
            // with no exact match the first record stands.
            if (i == 0 || Big32(record) == kCpuTypeX86)
                architectureOffset = Big32(record + 8);
        }
    }

    uint32_t imageMagic = 0;
    if (!ReadAt(stream, architectureOffset, &imageMagic, sizeof imageMagic)) {
        Message("Unable to read Mach magic\n");
        return false;
    }
    Search search{stream, fileSize, segment, section, false};
    bool wide = false;
    // The magic was read as a host number, so FEEDFACE and FEEDFACF mean host byte order, and
    // their reversed forms mean that the header numbers must be swapped. FEEDFACF and its reverse
    // select the 64-bit layouts.
    switch (imageMagic) {
    case 0xFEEDFACEu: break;
    case 0xFEEDFACFu: wide = true; break;
    case 0xCEFAEDFEu: search.swap = true; break;
    case 0xCFFAEDFEu: search.swap = wide = true; break;
    default: return false;
    }
    HeaderParserTemplate<mach_header> narrow;
    HeaderParserTemplate<mach_header_64> broad;
    HeaderParser& parser = wide ? static_cast<HeaderParser&>(broad) : static_cast<HeaderParser&>(narrow);
    // A section's offset counts from the start of its slice: a slice at 4096 with a section at 512
    // gives 4608 in the file.
    if (!parser.Parse(search, architectureOffset))
        return false;
    *offset = search.offset + architectureOffset;
    *size = search.size;
    return true;
}

bool ReadMachOSectionText(std::string* out, FILE* stream, const char* segment, const char* section)
{
    uint64_t offset = 0;
    uint32_t size = 0;
    // The size comes from the file, so the limit is tested before a buffer of that size is
    // allocated.
    if (!LocateMachOSection(stream, segment, section, &offset, &size) || size > kMaxComponentTextSize)
        return false;
    std::string bytes(size, '\0');
    // An empty section is no failure and adds nothing. One that reaches past the end of the file
    // is caught here by the short read.
    if (size > 0 && !ReadAt(stream, offset, bytes.data(), size))
        return false;
    // Appends to what out already holds and stops at the first zero byte, so padding after the
    // text is left out.
    out->append(bytes.c_str(), strnlen(bytes.c_str(), bytes.size()));
    return true;
}

bool ReadMachOComponentXml(const std::string& path, std::vector<ComponentRecord>* records)
{
    // Cleared first, so that a file that cannot be opened or has no such section leaves an empty
    // list.
    records->clear();
    FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr)
        return false;
    std::string text;
    // The section name has 17 characters while the format stores 16, so it is found as
    // VANTRELLCOMPONEN and the last letter is never compared.
    const bool found = ReadMachOSectionText(&text, stream, "__TEXT", "VANTRELLCOMPONENT");
    std::fclose(stream);
    return found && ParseComponentXml(records, path, text);
}

} // namespace Version
