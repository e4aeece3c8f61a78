/*
 * Gets component description text out of a bundle folder, an archive or a plain file and turns it
 * into component records. The three description readers differ in how they find and bound the
 * text; each releases its file or archive and then hands the text to ParseComponentXml. That
 * function drives expat, whose callbacks share one DescriptionParser and append a record at each
 * closing component tag. The game record needs no XML and is built from the bundle's version
 * numbers. A failed parse can leave records already appended, so the result counts before the list
 * does.
 */
#include "Packages/Version/VersionReaders.h"
#include "Packages/Tessar/SFile.h"
#include "System/Memory.h"

#include "System/File.h"
#include "System/Regex.h"
#include "System/Strings.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <expat.h>

namespace Version {

bool ReadBundleVersionString(const char* bundlePath, ProgramVersion* out)
{
    // Reading into a local keeps *out untouched on failure; a null out makes the call a mere
    // check.
    ProgramVersion version;
    if (!ReadBundleVersion(bundlePath, &version))
        return false;
    if (out != nullptr)
        *out = version;
    return true;
}

// ---- Component descriptions

namespace {

enum class Field { kNone, kProgram, kComponent, kVersion };

// Expat's user data for one parse. The three strings collect the fields of the component being
// read; records and location are borrowed from the caller and must outlive the parse.
struct DescriptionParser {
    std::vector<ComponentRecord>* records = nullptr;
    const std::string* location = nullptr;
    std::vector<Field> open; // the field of every open element, innermost last
    std::string program;
    std::string component;
    std::string version;

    // Null for kNone, which is how text outside the three fields gets dropped.
    std::string* Target(Field field)
    {
        switch (field) {
        case Field::kProgram: return &program;
        case Field::kComponent: return &component;
        case Field::kVersion: return &version;
        default: return nullptr;
        }
    }

    static void Start(void* data, const XML_Char* name, const XML_Char**)
    {
        auto* self = static_cast<DescriptionParser*>(data);
        Field field = Field::kNone;
        // Clearing here keeps a component that lacks a field from inheriting the value of the one
        // before it.
        if (std::strcmp(name, "component") == 0) {
            self->program.clear();
            self->component.clear();
            self->version.clear();
        } else if (std::strcmp(name, "product") == 0) {
            field = Field::kProgram;
        } else if (std::strcmp(name, "name") == 0) {
            field = Field::kComponent;
        } else if (std::strcmp(name, "version") == 0) {
            field = Field::kVersion;
        }
        // An element's text is its own: a field element starts its value afresh.
        if (std::string* target = self->Target(field))
            target->clear();
        // Unknown elements are pushed too, as kNone, so that each End pops its own entry. With
        // <name>Ga<b>x</b>me</name> the "x" goes nowhere and the name is "Game".
        self->open.push_back(field);
    }

    static void End(void* data, const XML_Char* name)
    {
        auto* self = static_cast<DescriptionParser*>(data);
        if (!self->open.empty()) {
            // Trimming waits for the closing tag because a piece may end in a blank that belongs
            // inside the value.
            if (std::string* target = self->Target(self->open.back()))
                Trim(target);
            self->open.pop_back();
        }
        // The record is made at the closing tag, when all children have been seen, so their order
        // does not matter. A missing child leaves an empty string.
        if (std::strcmp(name, "component") == 0)
            self->records->emplace_back(ComponentCode::FromString(self->program),
                                        ComponentCode::FromString(self->component), *self->location, self->version);
    }

    // The parser reports a text in pieces (at line breaks, entities and buffer ends): the
    // pieces are joined.
    static void Text(void* data, const XML_Char* text, int length)
    {
        auto* self = static_cast<DescriptionParser*>(data);
        if (self->open.empty() || length <= 0)
            return;
        if (std::string* target = self->Target(self->open.back()))
            target->append(text, static_cast<size_t>(length));
    }

    static void Trim(std::string* text)
    {
        // For "\n Q2 \n" first is 2 and last is 3, so two characters are kept. All-blank text
        // needs its own exit, since substr would throw at npos.
        const char* blanks = "\r\n \t";
        const size_t first = text->find_first_not_of(blanks);
        if (first == std::string::npos) {
            text->clear();
            return;
        }
        const size_t last = text->find_last_not_of(blanks);
        *text = text->substr(first, last - first + 1);
    }
};

// The whole regular file, at most kMaxComponentTextSize bytes; false for a missing, empty or
// larger file or a short read.
bool ReadSmallFile(const std::string& path, std::string* text)
{
    Vantrell::File::FileInfo info;
    // The size is checked before anything is allocated, and the limit also makes the 32-bit cast
    // of the read length lossless.
    if (!Vantrell::File::GetFileInfo(path.c_str(), &info) || info.type != Vantrell::File::kTypeFile ||
        info.size == 0 || info.size > kMaxComponentTextSize)
        return false;
    Vantrell::File::Handle* handle = nullptr;
    if (!Vantrell::File::Open(path.c_str(), Vantrell::File::kModeReadExisting, &handle))
        return false;
    text->assign(static_cast<size_t>(info.size), '\0');
    const bool ok = Vantrell::File::ReadExactEx(handle, text->data(), 0, static_cast<uint32_t>(info.size));
    Vantrell::File::Close(handle);
    return ok;
}

} // namespace

bool ParseComponentXml(std::vector<ComponentRecord>* records, const std::string& location, const std::string& xml)
{
    // XML_Parse takes its length as an int, so a longer text could not be passed whole.
    if (records == nullptr || xml.size() > static_cast<size_t>(INT_MAX))
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    // May live on the stack: expat calls the handlers only from within XML_Parse below.
    DescriptionParser state;
    state.records = records;
    state.location = &location;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, &DescriptionParser::Start, &DescriptionParser::End);
    XML_SetCharacterDataHandler(parser, &DescriptionParser::Text);
    // The final 1 marks this as the whole document, so an unclosed element is an error. Handlers
    // run as the text is read, so components closed before an error are already in the list.
    const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

bool ReadBundleComponentXml(const std::string& bundlePath, std::vector<ComponentRecord>* records)
{
    records->clear();
    std::string path;
    Vantrell::String::JoinPathString(path, bundlePath.c_str(), "Contents/Resources/VantrellComponent.xml");
    std::string text;
    if (!ReadSmallFile(path, &text))
        return false;
    // The records carry the bundle's path as location, not that of the XML file inside it.
    return ParseComponentXml(records, bundlePath, text);
}

bool ReadComponentXmlFile(const std::string& locatedPath, std::vector<ComponentRecord>* records)
{
    // "archive#folder": the description lies in the folder inside the archive (no "#": at the
    // archive's root). The location of the records is the whole located path.
    records->clear();
    if (locatedPath.empty())
        return false;
    // The first '#' splits: "a#b#c" gives archive "a" and folder "b#c". Without one, find answers
    // npos and substr takes the whole path. "a#" has an empty folder and means the root, like "a".
    const size_t hash = locatedPath.find('#');
    const std::string archivePath = locatedPath.substr(0, hash);
    const std::string folder = hash == std::string::npos ? std::string() : locatedPath.substr(hash + 1);
    std::string name;
    if (folder.empty())
        name = "VantrellComponent.xml";
    else
        Vantrell::String::JoinPathString(name, folder.c_str(), "VantrellComponent.xml");
    uint64_t archive = 0;
    if (archivePath.empty() || !SFileOpenArchive(archivePath.c_str(), 0, 0, &archive))
        return false;
    std::string text;
    void* buffer = nullptr;
    uint32_t size = 0;
    if (SFileLoadFile(archive, name.c_str(), &buffer, &size, 1, 0) && buffer && size <= kMaxComponentTextSize)
        text.assign(static_cast<const char*>(buffer), size);
    // Freed whenever it was set, also when the load failed or the text was too large; text holds
    // its own copy.
    if (buffer)
        Vantrell::Memory::FreeChecked(buffer);
    // The archive is closed before parsing, so the parse result cannot skip it. An empty text
    // fails without being parsed.
    SFileCloseArchive(archive);
    return !text.empty() && ParseComponentXml(records, locatedPath, text);
}

bool ReadGameVersionRecord(const std::string& bundlePath, std::vector<ComponentRecord>* records)
{
    records->clear();
    ProgramVersion version;
    if (!ReadInfoPlistVersion(bundlePath.c_str(), &version))
        return false;
    // Room for the longest 32-bit value, "-2147483648", which takes 12 bytes with its zero.
    char build[16];
    Vantrell::String::Format(build, sizeof build, "%d", version.parts[3]);
    // The record's version is the build part alone: 4.3.0.15005 gives Tnh, Game, "15005". A major
    // part of 0 selects the code TnhT instead.
    records->emplace_back(ComponentCode::FromString(version.parts[0] != 0 ? "Tnh" : "TnhT"),
                          ComponentCode::FromString("Game"), bundlePath, build);
    return true;
}

bool ReadComponentFile(const std::string& path, std::vector<ComponentRecord>* records)
{
    records->clear();
    Vantrell::File::FileInfo info;
    if (!Vantrell::File::GetFileInfo(path.c_str(), &info) || info.type != Vantrell::File::kTypeFile)
        return false;
    Vantrell::File::Handle* handle = nullptr;
    if (!Vantrell::File::Open(path.c_str(), Vantrell::File::kModeReadExisting, &handle))
        return false;
    // A 32-bit length N in the machine's byte order, then the N characters at offset N.
    uint32_t length = 0;
    // N is both the text's offset and its length, so N = 100 means bytes 100 to 199 and a file of
    // at least 200 bytes. N of at least 4 keeps the text clear of the length field itself, and the
    // upper limit bounds the allocation below.
    bool ok = Vantrell::File::ReadExactEx(handle, &length, 0, sizeof length) && length >= sizeof length &&
              length <= kMaxComponentTextSize && static_cast<uint64_t>(length) * 2 <= info.size;
    std::string text;
    if (ok) {
        text.assign(length, '\0');
        ok = Vantrell::File::ReadExactEx(handle, text.data(), length, length);
    }
    Vantrell::File::Close(handle);
    return ok && ParseComponentXml(records, path, text);
}

// ---- Numbers in names

bool ExtractNumbers(const char* pattern, const char* text, int32_t* first, int32_t* second)
{
    const Vantrell::Regex regex(pattern, Vantrell::Regex::kCaseless);
    std::vector<Vantrell::Regex::Group> groups;
    // A null text is searched as an empty one, which a pattern may still match.
    const std::string subject = text ? text : "";
    if (!regex.IsValid() || !regex.Search(subject, &groups))
        return false;
    int32_t* outs[2] = {first, second};
    // Group 0 is the whole match, so group i belongs to outs[i - 1]. A pattern with one group ends
    // the loop early and leaves second as the caller set it.
    for (size_t i = 1; i <= 2 && i < groups.size(); ++i) {
        // A negative start marks a group that took no part in the match, such as an optional one;
        // its output keeps its old value.
        if (groups[i].start < 0 || outs[i - 1] == nullptr)
            continue;
        // atoi's reading, with a value beyond 32 bits held at the nearest limit.
        const long long value = std::strtoll(subject.substr(static_cast<size_t>(groups[i].start), groups[i].length).c_str(),
                                             nullptr, 10);
        *outs[i - 1] = static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : value);
    }
    // True tells of the match only: an output may be unchanged, so callers should set defaults
    // beforehand.
    return true;
}

} // namespace Version
