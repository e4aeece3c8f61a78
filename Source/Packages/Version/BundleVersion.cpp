/*
 * Reads a bundle's version from its Contents/Info.plist. The file is loaded whole and parsed with
 * expat, whose callbacks share one PlistParser per parse and gather the top-level string values
 * into a map. The version text is then looked up there, VantrellFileVersion first and
 * CFBundleVersion after it, and scanned into up to four parts. ReadInfoPlistVersion zeroes the
 * caller's version before it tries, while ReadBundleVersion leaves it untouched on failure.
 */
#include "Packages/Version/BundleVersion.h"

#include "System/File.h"

#include <cstdio>
#include <cstring>
#include <expat.h>
#include <vector>

namespace Version {
namespace {

// An information property list is a few kilobytes; anything far larger is not one.
constexpr uint64_t kMaxPropertyListSize = 4u << 20;

bool ReadWholeFile(const std::string& path, std::string* text)
{
    Vantrell::File::Handle* handle = nullptr;
    if (!Vantrell::File::Open(path.c_str(), Vantrell::File::kModeReadExisting, &handle))
        return false;
    Vantrell::File::FileInfo info;
    // The size is checked before memory is taken for it, and the 4 MiB limit also keeps the later
    // casts to uint32_t and int exact.
    bool ok = Vantrell::File::GetFileInfoByHandle(handle, &info) && info.size <= kMaxPropertyListSize;
    if (ok) {
        text->assign(static_cast<size_t>(info.size), '\0');
        ok = info.size == 0 ||
             Vantrell::File::ReadExactEx(handle, text->data(), 0, static_cast<uint32_t>(info.size));
    }
    Vantrell::File::Close(handle);
    return ok;
}

// Collects the string values of the top-level dictionary: <plist><dict> <key>K</key>
// <string>V</string> ... </dict></plist> (a bare <dict> as root is taken as well).
struct PlistParser {
    std::map<std::string, std::string>* strings = nullptr;
    int depth = 0;          // depth of the element being read (root = 1)
    int dictDepth = 0;      // depth of the top-level dictionary, 0 until found
    bool inKey = false;
    bool inString = false;
    bool haveKey = false;
    std::string key;
    std::string text;

    static void Start(void* data, const XML_Char* name, const XML_Char**)
    {
        auto* self = static_cast<PlistParser*>(data);
        ++self->depth;
        if (self->dictDepth == 0) {
            if (std::strcmp(name, "dict") == 0 && self->depth <= 2)
                self->dictDepth = self->depth;
            return;
        }
        // With the dictionary at depth 2, elements at depth 3 count and deeper ones do not, so the
        // keys of a nested dictionary are passed over.
        if (self->depth != self->dictDepth + 1)
            return;
        self->text.clear();
        if (std::strcmp(name, "key") == 0) {
            self->inKey = true;
        } else if (std::strcmp(name, "string") == 0 && self->haveKey) {
            self->inString = true;
        }
    }

    static void End(void* data, const XML_Char* name)
    {
        auto* self = static_cast<PlistParser*>(data);
        if (self->dictDepth != 0 && self->depth == self->dictDepth + 1) {
            if (self->inKey) {
                self->key = self->text;
                self->haveKey = true;
                self->inKey = false;
            } else {
                // Any value element ends the pending key; only strings are kept.
                if (self->inString)
                    (*self->strings)[self->key] = self->text;
                self->inString = false;
                self->haveKey = false;
            }
        } else if (self->dictDepth != 0 && self->depth == self->dictDepth && std::strcmp(name, "dict") == 0) {
            // From here on dictDepth + 1 is 0, while depth is at least 1 in both handlers, so no
            // later element matches. The value also differs from the 0 that means no dictionary
            // was found.
            self->dictDepth = -1; // the top-level dictionary is closed; ignore the rest
        }
        --self->depth;
    }

    // expat may deliver the text of one element in several pieces, so it is appended here and
    // cleared in Start.
    static void Text(void* data, const XML_Char* s, int length)
    {
        auto* self = static_cast<PlistParser*>(data);
        if (self->inKey || self->inString)
            self->text.append(s, static_cast<size_t>(length));
    }
};

// sscanf "%d.%d.%d.%d": the number of parts read; the parts not read stay as they are.
int ScanVersionText(const std::string& text, ProgramVersion* version)
{
    int parts[4] = {version->parts[0], version->parts[1], version->parts[2], version->parts[3]};
    const int count = std::sscanf(text.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
    version->Set(parts[0], parts[1], parts[2], parts[3]);
    return count < 0 ? 0 : count;
}

} // namespace

bool ReadPropertyListStrings(const std::string& path, std::map<std::string, std::string>* strings)
{
    std::string text;
    if (!strings || !ReadWholeFile(path, &text))
        return false;

    PlistParser state;
    // The result is moved to the caller after the parse has succeeded, so broken XML leaves the
    // caller's map as it was.
    std::map<std::string, std::string> found;
    state.strings = &found;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return false;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, &PlistParser::Start, &PlistParser::End);
    XML_SetCharacterDataHandler(parser, &PlistParser::Text);
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok || state.dictDepth == 0)
        return false;
    *strings = std::move(found);
    return true;
}

bool ReadInfoPlistVersion(const char* bundlePath, ProgramVersion* version)
{
    if (!version)
        return false;
    version->Fill(0);
    if (!bundlePath || !*bundlePath)
        return false;

    std::string path(bundlePath, strnlen(bundlePath, 1023));
    for (char& c : path)
        if (c == '\\')
            c = '/';
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();

    std::map<std::string, std::string> strings;
    if (!ReadPropertyListStrings(path + "/Contents/Info.plist", &strings))
        return false;

    if (auto it = strings.find("VantrellFileVersion"); it != strings.end()) {
        ProgramVersion scanned;
        scanned.Fill(0);
        // Four parts are required here, so "1.2.3" falls through to CFBundleVersion, for which one
        // part is enough.
        if (ScanVersionText(it->second, &scanned) == 4) {
            *version = scanned;
            return true;
        }
    }
    if (auto it = strings.find("CFBundleVersion"); it != strings.end()) {
        ProgramVersion scanned;
        scanned.Fill(0);
        if (ScanVersionText(it->second, &scanned) >= 1) {
            *version = scanned;
            return true;
        }
    }
    return false;
}

bool ReadBundleVersion(const char* bundlePath, ProgramVersion* version)
{
    if (!version || !bundlePath || !*bundlePath)
        return false;
    ProgramVersion read;
    if (!ReadInfoPlistVersion(bundlePath, &read))
        return false;
    *version = read;
    return true;
}

} // namespace Version
