#pragma once
// Fixture trees of installed programs, written by the tests into a temporary folder:
// bundles with Info.plist and VantrellComponent.xml, and Mach-O files built byte by byte.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace VersionFixtures {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Plist(const std::vector<std::pair<std::string, std::string>>& strings)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : strings)
        text += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

inline std::string Component(const std::string& product, const std::string& name, const std::string& version)
{
    return "<component>\n  <product>" + product + "</product>\n  <name>" + name + "</name>\n  <version>" + version +
           "</version>\n</component>\n";
}

inline std::string Description(const std::string& components) { return "<components>\n" + components + "</components>\n"; }

// A bundle folder with an Info.plist (when strings are given) and a component description
// (when one is given).
inline void MakeBundle(const fs::path& bundle, const std::vector<std::pair<std::string, std::string>>& plist,
                       const std::string& description)
{
    fs::create_directories(bundle / "Contents" / "Resources");
    if (!plist.empty())
        WriteFile(bundle / "Contents" / "Info.plist", Plist(plist));
    if (!description.empty())
        WriteFile(bundle / "Contents" / "Resources" / "VantrellComponent.xml", description);
}

// A Tarnhold installation: the game bundle (its description lists TnhB only, so Tnh comes
// from the game record of its version 4.3.0.15005), the launcher and the service bundle.
// GetAllRecords gives, in order: (Tnh, Game, "15005"), (TnhB, Game), (Tool, Mac), (Corv, Mac).
inline void MakeTarnhold(const fs::path& install)
{
    MakeBundle(install / "Tarnhold.app", {{"CFBundleVersion", "15005"}, {"VantrellFileVersion", "4.3.0.15005"}},
               Description(Component("TnhB", "Game", "4.3.0.15010")));
    MakeBundle(install / "Tarnhold Launcher.app", {}, Description(Component("Tool", "Mac", "1.2.0.7")));
    MakeBundle(install / "Tarnhold.app/Contents/Frameworks/Corvane.bundle", {},
               Description(Component("Corv", "Mac", "3.0.0.1")));
    fs::create_directories(install / "Data" / "enUS");
}

// ---- Mach-O images

inline void Put32(std::string& out, size_t at, uint32_t value, bool big)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>(big ? (value >> (24 - 8 * i)) : (value >> (8 * i)));
}
inline void Put64(std::string& out, size_t at, uint64_t value, bool big)
{
    if (big) {
        Put32(out, at, static_cast<uint32_t>(value >> 32), true);
        Put32(out, at + 4, static_cast<uint32_t>(value), true);
    } else {
        Put32(out, at, static_cast<uint32_t>(value), false);
        Put32(out, at + 4, static_cast<uint32_t>(value >> 32), false);
    }
}
inline void PutName(std::string& out, size_t at, const std::string& name)
{
    std::memcpy(&out[at], name.data(), std::min<size_t>(16, name.size()));
}

struct MachOOptions {
    bool wide = false;       // 64-bit
    bool bigEndian = false;  // the opposite of the test machine's order
    bool withSection = true; // the VANTRELLCOMPONENT section is present
    bool zeroCommandSize = false;
    std::string text;        // the section's bytes
};

// One image: header, one LC_SEGMENT(_64) "__TEXT" with a "__text" section and (optionally)
// the "VANTRELLCOMPONENT" section, then the section data. Offsets are relative to the image.
inline std::string MachO(const MachOOptions& o)
{
    const size_t headerSize = o.wide ? 32 : 28;
    const size_t segmentSize = o.wide ? 72 : 56;
    const size_t sectionSize = o.wide ? 80 : 68;
    const uint32_t sections = o.withSection ? 2 : 1;
    const size_t commandSize = segmentSize + sections * sectionSize;
    const size_t dataOffset = headerSize + commandSize;
    std::string out(dataOffset + o.text.size() + 1, '\0');
    const bool b = o.bigEndian;
    Put32(out, 0, o.wide ? 0xFEEDFACFu : 0xFEEDFACEu, b);
    Put32(out, 4, 7, b);
    Put32(out, 16, 1, b);                            // ncmds
    Put32(out, 20, static_cast<uint32_t>(commandSize), b);
    size_t at = headerSize;
    Put32(out, at, o.wide ? 25 : 1, b);
    Put32(out, at + 4, o.zeroCommandSize ? 0 : static_cast<uint32_t>(commandSize), b);
    PutName(out, at + 8, "__TEXT");
    Put32(out, at + (o.wide ? 64 : 48), sections, b); // nsects
    at += segmentSize;
    auto section = [&](const std::string& name, uint32_t offset, uint32_t size) {
        PutName(out, at, name);
        PutName(out, at + 16, "__TEXT");
        if (o.wide) {
            Put64(out, at + 40, size, b);
            Put32(out, at + 48, offset, b);
        } else {
            Put32(out, at + 36, size, b);
            Put32(out, at + 40, offset, b);
        }
        at += sectionSize;
    };
    section("__text", static_cast<uint32_t>(dataOffset), 0);
    if (o.withSection)
        section("VANTRELLCOMPONENT", static_cast<uint32_t>(dataOffset), static_cast<uint32_t>(o.text.size() + 1));
    std::memcpy(&out[dataOffset], o.text.data(), o.text.size());
    return out;
}

// A universal file of (CPU type, image) architectures, each image at a 4096-byte boundary.
inline std::string Universal(const std::vector<std::pair<uint32_t, std::string>>& images)
{
    std::string out(8 + 20 * images.size(), '\0');
    Put32(out, 0, 0xCAFEBABEu, true);
    Put32(out, 4, static_cast<uint32_t>(images.size()), true);
    for (size_t i = 0; i < images.size(); ++i) {
        const size_t offset = (out.size() + 4095) / 4096 * 4096;
        std::string head = out;
        Put32(head, 8 + 20 * i, images[i].first, true);
        Put32(head, 8 + 20 * i + 8, static_cast<uint32_t>(offset), true);
        Put32(head, 8 + 20 * i + 12, static_cast<uint32_t>(images[i].second.size()), true);
        head.resize(offset, '\0');
        out = head + images[i].second;
    }
    return out;
}

} // namespace VersionFixtures
