// Views over archives (search order with override priorities, relative names, nesting, a view
// outliving its parent, enumeration and writes through a view) and folder archives.
#include "Packages/Tessar/ArchiveSignature.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrArchive.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

namespace fs = std::filesystem;

class TessarViews : public ArchiveTest {
protected:
    static std::vector<std::pair<std::string, int>> List(uint64_t archive, uint32_t flags, const char* sub = "")
    {
        std::vector<std::pair<std::string, int>> out;
        Enumerator* e = nullptr;
        EXPECT_TRUE(SFileOpenArchiveEnumerator(archive, sub, flags, &e));
        if (!e)
            return out;
        char name[1100];
        for (int kind; (kind = e->Next(name, sizeof name)) != kEnumEnd;)
            out.emplace_back(name, kind);
        Enumerator::Release(e);
        return out;
    }
    static std::string Read(uint64_t archive, const std::string& name)
    {
        bool ok = false;
        const Bytes bytes = ReadMember(archive, name, 0, &ok);
        return ok ? std::string(bytes.begin(), bytes.end()) : "<absent>";
    }
    static Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }
};

TEST_F(TessarViews, SearchOrderNamesNestingAndLifetime)
{
    const std::string basePath = dir_ / "base.tsr", layerPath = dir_ / "layer.tsr";
    uint64_t base = CreateArchive(basePath);
    for (const char* name : {"data\\a.txt", "data\\sub\\b.txt", "other\\c.txt", "data\\gone.txt"})
        ASSERT_TRUE(AddFile(base, name, Of(std::string("base:") + name), 0));
    ASSERT_TRUE(SFileCreateFileReplace(base, "data\\old.txt"));
    ASSERT_TRUE(SFileCloseArchive(base));
    uint64_t layer = CreateArchive(layerPath, {.priority = 10});
    ASSERT_TRUE(AddFile(layer, "data\\a.txt", Of("layer:a"), 0));
    ASSERT_TRUE(AddFile(layer, "x.txt", Of("layer:x"), 0));
    ASSERT_TRUE(SFileCreateFileReplace(layer, "data\\sub\\b.txt"));
    ASSERT_TRUE(SFileCloseArchive(layer));
    ASSERT_TRUE(SFileOpenArchive(basePath.c_str(), 0, 0, &base));
    ASSERT_TRUE(SFileOpenArchive(layerPath.c_str(), 10, 0, &layer));

    uint64_t data = 0, nested = 0, all = 0, empty = 0, low = 0;
    ASSERT_TRUE(SFileOpenArchiveView(base, "DATA/", 20, &data));
    ASSERT_TRUE(SFileOpenArchiveView(data, "sub", 30, &nested));
    ASSERT_TRUE(SFileOpenArchiveView(base, "", 1, &all));
    ASSERT_TRUE(SFileOpenArchiveView(base, "nothing\\here", 40, &empty));
    ASSERT_TRUE(SFileOpenArchiveView(layer, "data", -5, &low));
    EXPECT_EQ(GetArchivePtr(data, false)->viewFolder, "DATA\\");
    EXPECT_EQ(GetArchivePtr(nested, false)->viewFolder, "DATA\\sub\\");
    EXPECT_EQ(GetArchivePtr(all, false)->viewFolder, "");

    // Archive 0: layers by priority (empty 40, nested 30, data 20, layer 10, all 1, base 0,
    // low -5); a view answers with its parent's entries below its folder.
    const struct {
        const char* name;
        const char* expected;
    } searches[] = {
        {"b.txt", "base:data\\sub\\b.txt"},        // the nested view, above the layer's marker
        {"a.txt", "base:data\\a.txt"},             // the data view (20) before the low view (-5)
        {"data\\a.txt", "layer:a"},                // no view holds data\data\a.txt; the layer wins
        {"data\\sub\\b.txt", "<absent>"},          // the layer's delete marker hides the base
        {"other\\c.txt", "base:other\\c.txt"},     // the empty-path view shows everything
        {"sub\\b.txt", "base:data\\sub\\b.txt"},   // relative to the data view
        {"old.txt", "<absent>"},                   // the base's marker, seen through the view
        {"x.txt", "layer:x"},
    };
    for (const auto& s : searches)
        EXPECT_EQ(Read(0, s.name), s.expected) << s.name;
    EXPECT_EQ(Read(empty, "a.txt"), "<absent>");
    EXPECT_EQ(Read(low, "a.txt"), "layer:a");
    EXPECT_TRUE(List(empty, kEnumFiles | kEnumRecurse | kEnumFolders).empty());

    // A file opened through a view belongs to the view; lookups answer the view as the layer.
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(0, "a.txt", 0, &file));
    EXPECT_EQ(SFileGetFileArchive(file), data);
    SFileCloseFile(file);
    uint64_t found = 0;
    uint32_t index = 0;
    ASSERT_TRUE(SFileGetFileEntryEx(0, "sub\\b.txt", nullptr, 0, &found, &index, UINT64_MAX));
    EXPECT_EQ(found, data);
    EXPECT_EQ(SFileGetFileSizeOnDisk(data, index), SFileGetFileSizeOnDisk(base, index));
    EXPECT_EQ(SFileGetFileSectorCount(nested, "b.txt"), SFileGetFileSectorCount(base, "data\\sub\\b.txt"));

    // Queries: the parent's name and format, the view's own priority and context; archives
    // answer the name searches, never views; every handle is listed.
    char name[256];
    ASSERT_TRUE(SFileGetArchiveName(nested, name, sizeof name));
    EXPECT_EQ(std::string(name), basePath);
    int32_t priority = 0;
    EXPECT_TRUE(SFileGetArchivePriority(nested, &priority));
    EXPECT_EQ(priority, 30);
    EXPECT_TRUE(SFileSetArchiveContext(data, 77));
    EXPECT_EQ(SFileGetArchiveContext(data), 77u);
    EXPECT_EQ(SFileGetArchiveContext(base), 0u);
    EXPECT_EQ(SFileIsArchiveOpen(basePath.c_str()), base);
    EXPECT_EQ(SFileGetOpenArchiveHandles(nullptr, 0), 7u);
    EXPECT_FALSE(SFileCreateFileReplace(data, "z")); // the parent is read-only

    // Enumeration through a view, with flags 5, 7 and 11.
    using Listing = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(List(data, 5), (Listing{{"a.txt", 2}, {"gone.txt", 2}, {"sub", 3}}));
    EXPECT_EQ(List(data, 7), (Listing{{"a.txt", 2}, {"gone.txt", 2}, {"sub", 3}, {"sub\\b.txt", 2}}));
    EXPECT_EQ(List(data, 11), (Listing{{"a.txt", 2}, {"gone.txt", 2}, {"old.txt", 4}, {"sub\\b.txt", 2}}));
    EXPECT_EQ(List(nested, 1), (Listing{{"b.txt", 2}}));

    // The view outlives its parent's close.
    EXPECT_TRUE(SFileCloseArchive(base));
    EXPECT_EQ(SFileIsArchiveOpen(basePath.c_str()), 0u);
    EXPECT_EQ(Read(nested, "b.txt"), "base:data\\sub\\b.txt");
    EXPECT_EQ(Read(data, "gone.txt"), "base:data\\gone.txt");
    for (const uint64_t handle : {data, nested, all, empty, low, layer})
        EXPECT_TRUE(SFileCloseArchive(handle));
}

TEST_F(TessarViews, WritesThroughAViewGoBelowItsFolder)
{
    const std::string path = dir_ / "w.tsr";
    uint64_t archive = CreateArchive(path);
    uint64_t view = 0;
    ASSERT_TRUE(SFileOpenArchiveView(archive, "dir", 0, &view));
    ASSERT_TRUE(AddFile(view, "new.txt", Of("new"), 0));
    ASSERT_TRUE(SFileCreateFileReplace(view, "marker"));
    EXPECT_EQ(Read(archive, "dir\\new.txt"), "new");
    EXPECT_TRUE(SFileRemoveFile(view, "new.txt", 0));
    EXPECT_EQ(Read(archive, "dir\\new.txt"), "<absent>");
    EXPECT_TRUE(SFileCloseArchive(view));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(TessarViews, FolderArchivesReadListAndStayInside)
{
    const std::string root = dir_ / "folder", outside = dir_ / "outside";
    fs::create_directories(root + "/Sub");
    fs::create_directories(outside);
    WriteBytes(root + "/Readme.TXT", Of("readme"));
    WriteBytes(root + "/Sub/Deep.bin", Of("deep"));
    WriteBytes(outside + "/secret", Of("secret"));
    fs::create_symlink(outside + "/secret", root + "/link");
    fs::create_symlink(outside, root + "/Sub/linked");

    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(root.c_str(), 3, 0, &archive)) << SFileGetLastError();
    EXPECT_EQ(Read(archive, "readme.txt"), "readme");
    EXPECT_EQ(Read(archive, "SUB/deep.BIN"), "deep");
    EXPECT_EQ(Read(0, "sub\\Deep.bin"), "deep"); // a layer of archive-0 searches
    for (const char* refused : {"link", "Sub\\linked\\secret", "Sub\\..\\Readme.TXT", "..\\outside\\secret", "Sub"})
        EXPECT_EQ(Read(archive, refused), "<absent>") << refused;
    // No MD5s: digest selectors pass folder files over.
    const Bytes digest = Md5(Of("readme"));
    HSFile* file = nullptr;
    EXPECT_TRUE(SFileOpenFileEx(archive, "readme.txt", digest.data(), 0, 0, &file)); // by name
    SFileCloseFile(file);
    int32_t level = -1;
    ArchivePublicKey key;
    key.exponent[3] = 3;
    EXPECT_FALSE(SFileAuthenticateArchiveEx(archive, &level, key.modulus, 256, key.exponent, 4, "ARCHIVE"));
    EXPECT_EQ(level, 0);

    using Listing = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(List(archive, 3), (Listing{{"Readme.TXT", 2}, {"Sub\\Deep.bin", 2}}));
    EXPECT_EQ(List(archive, 5), (Listing{{"Readme.TXT", 2}, {"Sub", 3}}));
    EXPECT_EQ(List(archive, 7), (Listing{{"Readme.TXT", 2}, {"Sub", 3}, {"Sub\\Deep.bin", 2}}));

    // A file added while the folder is listed shows up before the listing ends.
    Enumerator* e = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive, "", kEnumFiles, &e));
    char name[256];
    ASSERT_EQ(e->Next(name, sizeof name), kEnumFile);
    EXPECT_STREQ(name, "Readme.TXT");
    WriteBytes(root + "/Added.txt", Of("added"));
    WriteBytes(root + "/Zz.txt", Of("late"));
    std::vector<std::string> rest;
    for (int kind; (kind = e->Next(name, sizeof name)) != kEnumEnd;)
        rest.emplace_back(name);
    EXPECT_EQ(rest, (std::vector<std::string>{"Added.txt", "Zz.txt"}));
    Enumerator::Release(e);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

} // namespace
