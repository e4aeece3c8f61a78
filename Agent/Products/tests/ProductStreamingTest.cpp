// The product's checks of its streamed data on disk: archives as partial files, their patch
// cache archives, the files its containers list, and the path answers of the update tasks.
#include "Agent/Products/Product.h"
#include "Agent/Products/UpdateServices.h"
#include "Packages/Storage/PartialFile.h"
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Streaming/ManifestInfo.h"
#include "ProductTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace Agent;
using ProductTest::TempFolder;
using Vantrell::Streaming::ActiveFile;

namespace {

// Runs a product installed in a temporary folder through the checks that compare its recorded
// state with the files on disk. Small partial files with a chosen number of blocks stand for
// archives, and table-driven fake containers are handed to the product through
// SetFileContainerSetMaker. The checks lower the product's completion flags, so a test raises them
// with SetComplete before a step whose result must not depend on the step before. The container
// maker lives outside the product and stays in force until it is replaced or cleared.
constexpr int64_t kArchiveSize = 3 * Vantrell::Storage::kBlockSize + 100;

// A single-layout partial file of kArchiveSize bytes with the first `blocks` blocks present.
void WritePartialFile(const std::string& path, uint32_t blocks)
{
    // The caller owns the returned object and deletes it below, before a test hands the path to
    // the product.
    Vantrell::Storage::PartialFile* file =
        Vantrell::Storage::PartialFile::Open(Vantrell::File::GetStack(), path.c_str(), kArchiveSize, 7, nullptr);
    ASSERT_NE(file, nullptr);
    const std::vector<char> data(static_cast<size_t>(kArchiveSize), 'x');
    // At most 4 blocks fit: with a fifth, the offset would lie past the end of the data and the
    // length would be computed from a negative number.
    for (uint32_t block = 0; block < blocks; ++block) {
        const int64_t offset = int64_t(block) * Vantrell::Storage::kBlockSize;
        // The last block is short. For block 3 the offset is 3 * kBlockSize, so min(kBlockSize,
        // 100) writes the remaining 100 bytes.
        const uint32_t length = uint32_t(std::min<int64_t>(Vantrell::Storage::kBlockSize, kArchiveSize - offset));
        ASSERT_TRUE(file->WriteBlocks(data.data() + offset, offset, length));
    }
    delete file;
}

// Gives each test its own install folder with an empty Data folder below it, and a product that
// points there.
class ProductStreaming : public ::testing::Test {
protected:
    void SetUp() override
    {
        product_ = Scoped<Product>(new Product("tnh_enus", false));
        product_->SetInstallDir(install_.Path());
        product_->updateIdentifier = "tnh";
        ::mkdir((install_ / "Data").c_str(), 0755);
        product_->dataDir = "Data";
    }
    // The maker can capture a pointer to a test's local case table, so it must not outlive that
    // test.
    void TearDown() override { SetFileContainerSetMaker(nullptr); }

    // Raises the flags that the checks can lower. Without it a false left by one case would pass
    // for the result of the next.
    void SetComplete()
    {
        product_->localBuild.downloadComplete = true;
        product_->localBuild.patchApplicationComplete = true;
        product_->localBuild.stageComplete = true;
        product_->playable = true;
    }

    TempFolder install_;
    Scoped<Product> product_;
};

// Flag 4 marks a patched archive and flag 16 a required one. An incomplete archive costs
// downloadComplete but still passes unless it is required; then the call fails and the patch and
// playable flags fall too. A missing archive has that full effect even with flags 0.
TEST_F(ProductStreaming, CheckArchiveLowersTheFlagsForMissingAndIncompleteArchives)
{
    const std::string complete = install_ / "Data/tnh-enUS-1300.tsr";
    const std::string partial = install_ / "Data/tnh-base-1300.tsr";
    const std::string plain = install_ / "Data/plain-enUS-1300.tsr";
    WritePartialFile(complete, 4);
    WritePartialFile(partial, 2);
    // A file of exactly the data size has no bitfield: nothing in it is known to be present.
    ProductTest::WriteText(plain, std::string(static_cast<size_t>(kArchiveSize), 'x'));

    struct Case {
        const char* name;
        std::string path;
        int32_t flags;
        bool result;
        bool download;
        bool patch;
        bool playable;
    };
    // The partial archive holds 2 of its 4 blocks. The complete one is used with flag 4 while no
    // cache file exists yet, so patchApplicationComplete is the one flag that can fall there.
    const Case cases[] = {
        {"missing", install_ / "Data/gone-enUS-1.tsr", 0, false, false, false, false},
        {"complete", complete, 0, true, true, true, true},
        {"incomplete", partial, 0, true, false, true, true},
        {"incomplete required", partial, 16, false, false, false, false},
        {"no bitfield", plain, 0, true, false, true, true},
        {"patched without cache", complete, 4, true, true, false, true},
        {"required patched is not asked for a cache", complete, 4 | 16, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetComplete();
        EXPECT_EQ(product_->CheckArchive(ActiveFile{c.path, "", c.flags, kArchiveSize}), c.result);
        EXPECT_EQ(product_->localBuild.downloadComplete, c.download);
        EXPECT_EQ(product_->localBuild.patchApplicationComplete, c.patch);
        EXPECT_EQ(product_->playable, c.playable);
    }

    // With its cache archive in place the patched archive keeps its flag; for the data set
    // "base" the cache lies in the base folder.
    ::mkdir((install_ / "Data/Cache").c_str(), 0755);
    ::mkdir((install_ / "Data/Cache/enUS").c_str(), 0755);
    ::mkdir((install_ / "Data/Cache/Base").c_str(), 0755);
    // The name follows from the archive's: tnh-enUS-1300.tsr gives the data set enUS and the build
    // 1300, hence Cache/enUS/patch-enUS-1300.tsr.
    ProductTest::WriteText(install_ / "Data/Cache/enUS/patch-enUS-1300.tsr", "cache");
    SetComplete();
    EXPECT_TRUE(product_->CheckArchive(ActiveFile{complete, "", 4, kArchiveSize}));
    EXPECT_TRUE(product_->localBuild.patchApplicationComplete);

    // All 4 blocks are written now, so that a lowered flag could come only from the cache lookup
    // and not from missing data.
    WritePartialFile(partial, 4);
    product_->baseUpdateFilesDir = "Base/";
    product_->baseUpdateFilesDirSet = true;
    ProductTest::WriteText(install_ / "Data/Cache/Base/patch-base-1300.tsr", "cache");
    SetComplete();
    EXPECT_TRUE(product_->CheckArchive(ActiveFile{partial, "", 4, kArchiveSize}));
    EXPECT_TRUE(product_->localBuild.patchApplicationComplete);
}

// An archive name needs three parts joined by dashes: identifier, data set and build. The result
// uses forward slashes, puts one slash after the data folder whether or not it was given with one,
// and ends in a lower-case extension. A build is cut to 8 digits, so 123456789012 becomes
// 12345678.
TEST(CacheArchivePath, NamesTheCacheByDataSetAndBuild)
{
    const CacheResolver resolver("C:\\Games\\Data", "tnh", "", nullptr);
    // With a base folder set, the data set "base" is matched in any letter case and its folder
    // replaced, while the file name keeps the archive's spelling: tnh-BASE-7.tsr gives
    // Cache/Base/patch-BASE-7.tsr.
    const CacheResolver based("/g/Data/", "tnh", "", "Base/");
    struct Case {
        const CacheResolver* resolver;
        const char* archive;
        const char* expected; // null: no path
    } cases[] = {
        {&resolver, "/x/tnh-enUS-15050.TSR", "C:/Games/Data/Cache/enUS/patch-enUS-15050.tsr"},
        {&resolver, "tnh-base-15050.tsr", "C:/Games/Data/Cache/base/patch-base-15050.tsr"},
        {&based, "tnh-BASE-7.tsr", "/g/Data/Cache/Base/patch-BASE-7.tsr"},
        {&resolver, "tnh-enUS-123456789012.tsr", "C:/Games/Data/Cache/enUS/patch-enUS-12345678.tsr"},
        {&resolver, "tnh15050.tsr", nullptr},
        {&resolver, "enUS-15050.tsr", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        char out[1024];
        EXPECT_EQ(BuildCacheArchivePath(*c.resolver, c.archive, "patch", out, sizeof out), c.expected != nullptr);
        // The buffer is read only after a success; a refused name promises nothing about its
        // contents.
        if (c.expected) {
            EXPECT_STREQ(out, c.expected);
        }
    }
    // The full path, C:/Games/Data/Cache/enUS/patch-enUS-1.tsr, takes 41 characters and a
    // terminator. A buffer of 20 must make the call fail, not return a shortened path.
    char small[20];
    EXPECT_FALSE(BuildCacheArchivePath(resolver, "tnh-enUS-1.tsr", "patch", small, sizeof small));
}

// Containers described by tables: file entries with sizes, and entries of the second kind.
class FakeContainer : public FileContainer {
public:
    FakeContainer(std::string name, std::vector<std::pair<std::string, int64_t>> files, std::vector<std::string> others)
        : name_(std::move(name)), files_(std::move(files)), others_(std::move(others))
    {
    }
    std::string GetFileName() const override { return name_; }
    // Compares names exactly, including letter case, and leaves size untouched when there is no
    // match.
    bool GetEntrySize(const std::string& name, int64_t& size) const override
    {
        for (const auto& [file, bytes] : files_)
            if (file == name) {
                size = bytes;
                return true;
            }
        return false;
    }
    // Reports the entries of the second kind before the files. A callback that returns false ends
    // the whole walk, so a stop in the first loop also skips the files.
    void Enumerate(const std::function<bool(const std::string&)>& onFile,
                   const std::function<bool(const std::string&)>& onOther) const override
    {
        for (const std::string& other : others_)
            if (!onOther(other))
                return;
        for (const auto& file : files_)
            if (!onFile(file.first))
                return;
    }

private:
    std::string name_;
    std::vector<std::pair<std::string, int64_t>> files_;
    std::vector<std::string> others_;
};

// Open reports the result given at construction and loads nothing. The container list is public so
// that a maker can fill it before it hands the set over.
class FakeSet : public FileContainerSet {
public:
    explicit FakeSet(int32_t openResult) : openResult_(openResult) {}
    int32_t Open(Product*) override { return openResult_; }
    const std::vector<std::unique_ptr<FileContainer>>& Containers() const override { return containers; }
    std::vector<std::unique_ptr<FileContainer>> containers;

private:
    int32_t openResult_;
};

// The first file entry that is absent, or whose size differs from the disk, makes the check fail,
// unless the entry is exempt.
TEST_F(ProductStreaming, VerifyContainersComparesListedFilesWithTheDisk)
{
    ProductTest::WriteText(install_ / "a.txt", "12345");
    ProductTest::WriteText(install_ / "b.txt", "123");

    // No set can be opened yet: the check passes.
    EXPECT_TRUE(product_->VerifyContainers());

    // The first container is named tnh-enUS-1.tsr, so tnh-enUS-1-md5.lst is its own list and
    // passes though it is not on disk. A name already met is not checked again, whatever its
    // letter case: a.txt matches with 5 bytes, so A.TXT with 99 passes. In the same way c.txt,
    // noted by the first container, passes in the second although no such file exists.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int64_t>> first;
        std::vector<std::string> firstOthers;
        std::vector<std::pair<std::string, int64_t>> second;
        bool result;
    } cases[] = {
        {"sizes match", {{"a.txt", 5}, {"b.txt", 3}}, {}, {}, true},
        {"size differs", {{"a.txt", 4}}, {}, {}, false},
        {"missing file", {{"c.txt", 1}}, {}, {}, false},
        {"own digest list passes", {{"tnh-enUS-1-md5.lst", 9}}, {}, {}, true},
        {"seen in an earlier container", {{"a.txt", 5}}, {}, {{"A.TXT", 99}}, true},
        {"entry of the second kind is only noted", {}, {"c.txt"}, {{"c.txt", 1}}, true},
        {"a name leaving the folder fails", {{"../a.txt", 5}}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The maker keeps this pointer, not a copy; the table outlives the loop, and the maker is
        // replaced after it.
        const Case* current = &c;
        SetFileContainerSetMaker([current](bool useAlternate) {
            EXPECT_TRUE(useAlternate);
            // Each call builds a new set, because ownership passes to the caller.
            auto set = std::make_unique<FakeSet>(0);
            set->containers.push_back(
                std::make_unique<FakeContainer>("tnh-enUS-1.tsr", current->first, current->firstOthers));
            set->containers.push_back(std::make_unique<FakeContainer>("tnh-base-1.tsr", current->second,
                                                                      std::vector<std::string>{}));
            return set;
        });
        EXPECT_EQ(product_->VerifyContainers(), c.result);
    }

    // A set that fails to open is not checked.
    SetFileContainerSetMaker([](bool) { return std::make_unique<FakeSet>(kContainerSetOpenFailed); });
    EXPECT_TRUE(product_->VerifyContainers());
}

TEST_F(ProductStreaming, PlaceholderArchiveShortcutNameAndUpdateEvents)
{
    const std::string placeholder = install_ / "Data/placeholderArchive.temp";
    EXPECT_EQ(RegisterPlaceholderArchive(*product_), placeholder);
    ProductTest::WriteText(placeholder, "x");
    // 4 sets bit 2 alone, so the file must stay; 2 sets bit 1, which is enough for the removal.
    product_->useSparse = 4;
    product_->RemovePlaceholderArchive();
    EXPECT_EQ(::access(placeholder.c_str(), F_OK), 0) << "kept without sparse bits 0 and 1";
    product_->useSparse = 2;
    product_->RemovePlaceholderArchive();
    EXPECT_NE(::access(placeholder.c_str(), F_OK), 0);

    // A shortcut target wins over the launch path. Without one, a launch path ending in .app gets
    // " Launcher" before the extension. The dot in Games.d belongs to a folder, so that path stays
    // unchanged.
    struct Case {
        const char* target;
        const char* launch;
        std::string expected;
    } cases[] = {
        {"", "Tarnhold.app", install_ / "Tarnhold Launcher.app"},
        {"", "Games.d/Tarnhold", install_ / "Games.d/Tarnhold"},
        {"Launch/Tarnhold.app", "Tarnhold.app", install_ / "Launch/Tarnhold.app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.launch);
        product_->shortcutTargetPath = c.target;
        product_->binaryLaunchPath = c.launch;
        EXPECT_EQ(product_->GetShortcutName(), c.expected);
    }

    // The post-update actions run in order; the first failure ends them.
    ProductTest::WriteText(install_ / "old.txt", "x");
    const json::Object events = ProductTest::Parse(
        R"({"on_update_events": [{"type": "remove_files", "relative_paths": ["old.txt"]},
                                 {"type": "write_config_file", "relative_path": "../escape.cfg", "contents": "x"},
                                 {"type": "write_config_file", "relative_path": "late.cfg", "contents": "x"}]})");
    product_->ApplySettings(events, false);
    ASSERT_EQ(product_->onUpdateEvents.size(), 3u);
    // The first action deletes old.txt, and the second fails because its path leaves the install
    // folder. The deletion is not undone, and the missing late.cfg shows that the third action did
    // not run.
    EXPECT_FALSE(product_->RunUpdateEvents());
    EXPECT_NE(::access((install_ / "old.txt").c_str(), F_OK), 0);
    EXPECT_NE(::access((install_ / "late.cfg").c_str(), F_OK), 0);
    // An empty list counts as success.
    product_->onUpdateEvents.clear();
    EXPECT_TRUE(product_->RunUpdateEvents());
}

// The manifest on disk names the archives to check, and the container check follows on the same
// call. A failure in either clears playable.
TEST_F(ProductStreaming, VerifyStreamingDataWalksTheManifestOnDisk)
{
    const std::string archive = "Data/tnh-enUS-1300.tsr";
    WritePartialFile(install_ / archive, 4);
    product_->manifestFilePath = "tnh.manifest";
    product_->useOldUpdater = false;
    // Writes a manifest of one archive. Its flags=16 makes the archive required, so its absence
    // must clear the flags.
    auto writeManifest = [&](const std::string& name) {
        ProductTest::WriteText(install_ / "tnh.manifest", "version=2\nfile=" + name + "\n\tsize=" +
                                                              std::to_string(kArchiveSize) + "\n\tflags=16\n");
    };

    // Every archive complete and no container set: nothing changes.
    writeManifest(archive);
    SetComplete();
    product_->VerifyStreamingData();
    EXPECT_TRUE(product_->playable);
    EXPECT_TRUE(product_->localBuild.downloadComplete);

    // A container whose file is missing clears the flags.
    SetFileContainerSetMaker([](bool) {
        auto set = std::make_unique<FakeSet>(0);
        set->containers.push_back(std::make_unique<FakeContainer>(
            "tnh-enUS-1300.tsr", std::vector<std::pair<std::string, int64_t>>{{"missing.txt", 1}},
            std::vector<std::string>{}));
        return set;
    });
    // The flags are still raised from the step before and the archive is still complete, so the
    // fall of playable comes from the container alone.
    product_->VerifyStreamingData();
    EXPECT_FALSE(product_->playable);
    // Without a maker the next failure can come only from the manifest's archive.
    SetFileContainerSetMaker(nullptr);

    // A required archive that is missing clears them too; the calling thread's manifest is
    // released again.
    writeManifest("Data/tnh-deDE-1300.tsr");
    SetComplete();
    product_->VerifyStreamingData();
    EXPECT_FALSE(product_->playable);
    EXPECT_FALSE(product_->localBuild.downloadComplete);
    // The call hands out a reference that must be given back with Release. An empty file list
    // shows that the manifest just checked is no longer the current one.
    Vantrell::Streaming::ManifestInfo* current = Vantrell::Streaming::AcquireManifestInfo();
    EXPECT_TRUE(current->files.empty());
    current->Release();

    // No manifest: nothing is checked.
    ::unlink((install_ / "tnh.manifest").c_str());
    // The flags were cleared by the previous step; raised again, they would fall if anything were
    // still checked.
    SetComplete();
    product_->VerifyStreamingData();
    EXPECT_TRUE(product_->playable);
}

} // namespace
