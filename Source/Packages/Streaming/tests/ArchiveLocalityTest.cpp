// Locality of the members of an archive that lies in a streamed file.
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Streaming/tests/StreamingFixture.h"
#include "Packages/Tessar/ArchivePrimer.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/Locality.h"
#include "Packages/Tessar/tests/ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

using namespace Vantrell;
using namespace StreamingTest;

// Builds a small archive, serves it through the streaming test server and opens it by its path in
// an empty data folder. Locality is checked before and after the member is read, so the change
// from 0 to 1 comes from that read alone.
TEST(ArchiveLocality, StreamedMembersBecomeLocalWhenRead)
{
    ServedFiles served(16384);
    ASSERT_TRUE(served.server->Start());
    TessarTest::Bytes content(70000);
    // The product alone repeats every 256 bytes. The added i >> 9 changes every 512 bytes and
    // reaches 136 at most here, so no two 512-byte pieces are alike and a block put in the wrong
    // place shows up in the comparison.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 7 + (i >> 9));
    TessarTest::Layout layout;
    layout.chunkSize = 16384;
    layout.flags = 0x8; // the streaming layout
    const std::string built = served.root / "a.tsr";
    uint64_t archive = TessarTest::CreateArchive(built, layout);
    ASSERT_TRUE(TessarTest::AddFile(archive, "data", content, 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    std::ifstream in(built, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string archiveBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const std::string manifest = served.Manifest() + "file=a.tsr\n\tname=a.tsr\n\tsize=" +
                                 std::to_string(archiveBytes.size()) + "\n\tfileversion=1\n";
    // The name carries the MD5 of the manifest text, so the text has to be complete before the
    // name is made.
    const std::string manifestName = "prod-1-" + Md5Hex(manifest) + ".mfil";
    WriteWhole(served.root / manifestName, manifest);
    TempFolder data;
    SetStartupPolicy(Streaming::StartupPolicy::Agent());
    ASSERT_TRUE(InitializeStreaming(served.server->Url("/files/" + manifestName).c_str(), data.Path().c_str(),
                                    nullptr, nullptr))
        << ErrorText();
    // The switch works in reverse: false lets streaming count in the locality checks, true turns
    // it off. It holds for the whole process.
    System_Tessar::SetProcessSwitch(false);

    const std::string path = data / "a.tsr";
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    Tessar::ArchiveFileLocation at;
    ASSERT_TRUE(Tessar::LocateArchiveFile(archive, "data", 0, &at));
    EXPECT_TRUE(Streaming::IsStreamedHandle(at.container));
    EXPECT_EQ(Tessar::GetFileLocalAmountInternal(archive, "data"), 0) << "the open reads only the header and tables";
    EXPECT_FALSE(Tessar::IsFileRangeLocal(at.container, at.position, 1));
    // An empty range is local even at a position where not one byte is present.
    EXPECT_TRUE(Tessar::IsFileRangeLocal(at.container, at.position, 0));
    // With the streaming switch off every range counts as local.
    System_Tessar::SetProcessSwitch(true);
    EXPECT_TRUE(Tessar::IsFileRangeLocal(at.container, at.position, 1));
    // The answer changes to 1 although nothing was fetched, which shows that the switch is looked
    // at on each query and not only when the archive is opened.
    EXPECT_EQ(Tessar::GetFileLocalAmountInternal(archive, "data"), 1);
    System_Tessar::SetProcessSwitch(false);

    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "data", 0, &file));
    EXPECT_TRUE(Tessar::GetStorageFileRef(file));
    TessarTest::Bytes read;
    EXPECT_TRUE(TessarTest::ReadAll(file, &read));
    EXPECT_EQ(read, content);
    SFileCloseFile(file);
    EXPECT_EQ(Tessar::GetFileLocalAmountInternal(archive, "data"), 1);

    // The switch is process-wide, so it goes back to true before the test ends and later tests do
    // not inherit it.
    System_Tessar::SetProcessSwitch(true);
    SFileCloseArchive(archive);
    Streaming::ShutdownStreaming();
}

namespace {

// The log function gets a format and its arguments but no context pointer, so the text is gathered
// in a variable that Collect can reach. It grows with each call; a test clears it before each
// primer whose messages it checks.
std::string Capture;
void Collect(const char* format, ...)
{
    // A longer message is cut to 511 characters and still ends in a null, so text searched for in
    // Capture has to stand near the start of a message.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Capture += line;
}

} // namespace

// The header and the tables of an archive are packed into a primer, which Extract puts in place
// under the streamed path before the first open. Three primers that are unusable or damaged go
// first, and the good one last, so that its success owes nothing to them.
TEST(ArchivePrimer, PrimedStreamedArchiveOpensWithoutRequests)
{
    ServedFiles served(16384);
    ASSERT_TRUE(served.server->Start());
    TessarTest::Bytes content(50000, 'z');
    TessarTest::Layout layout;
    layout.chunkSize = 16384;
    layout.flags = 0x8;
    const std::string built = served.root / "a.tsr";
    uint64_t archive = TessarTest::CreateArchive(built, layout);
    ASSERT_TRUE(TessarTest::AddFile(archive, "data", content, 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    std::ifstream in(built, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    ASSERT_TRUE(SFileOpenArchive(built.c_str(), 0, 0, &archive));
    // The header is read from the local build to learn where the tables begin. Both offsets are
    // copied out before the close, so nothing goes through this pointer afterwards.
    Tessar::TsrArchive* opened = GetArchivePtr(archive, false);
    ASSERT_NE(opened, nullptr);
    const uint64_t headerSize = opened->header.headerSize;
    const uint64_t tables = opened->header.dataEnd;
    SFileCloseArchive(archive);
    std::vector<uint8_t> primer;
    // Each range is a begin and an end offset, not a length: the second one runs from the end of
    // the member data to the end of the archive. The 1 is the file version and matches
    // fileversion=1 in the manifest.
    ASSERT_TRUE(Tessar::ArchivePrimer::Build(bytes, {{0, headerSize}, {tables, bytes.size()}}, 1, &primer));
    TempFolder data;
    const std::string primerPath = data / "primers/a.tsr.primer";
    std::filesystem::create_directories(data / "primers");
    WriteWhole(primerPath, std::string(primer.begin(), primer.end()));
    // A second primer whose range is damaged and whose digest list runs past its end.
    std::vector<uint8_t> cut;
    ASSERT_TRUE(Tessar::ArchivePrimer::Build(bytes, {{0, headerSize}}, 1, &cut));
    cut.resize(cut.size() - 8);
    // Index 16484 must still exist after the eight bytes are cut off, because the vector does not
    // check it.
    cut[16384 + 100] ^= 1;
    WriteWhole(data / "primers/cut.primer", std::string(cut.begin(), cut.end()));

    const std::string manifest = served.Manifest() + "file=a.tsr\n\tname=a.tsr\n\tsize=" +
                                 std::to_string(bytes.size()) + "\n\tfileversion=1\n";
    const std::string manifestName = "prod-1-" + Md5Hex(manifest) + ".mfil";
    WriteWhole(served.root / manifestName, manifest);
    SetStartupPolicy(Streaming::StartupPolicy::Agent());
    ASSERT_TRUE(InitializeStreaming(served.server->Url("/files/" + manifestName).c_str(), data.Path().c_str(),
                                    nullptr, nullptr))
        << ErrorText();

    const std::string path = data / "a.tsr";
    Tessar::ArchivePrimer wrongVersion;
    Capture.clear();
    wrongVersion.SetLogFunction(Collect);
    std::vector<uint8_t> other;
    ASSERT_TRUE(Tessar::ArchivePrimer::Build(bytes, {{0, headerSize}}, 7, &other));
    WriteWhole(data / "primers/v7.primer", std::string(other.begin(), other.end()));
    // The primer was built for version 7 and the manifest says 1, so the whole primer is refused.
    EXPECT_FALSE(wrongVersion.Extract((data / "primers/v7.primer").c_str(), path.c_str()));
    EXPECT_NE(Capture.find("Failed to validate streamed file version #7"), std::string::npos) << Capture;

    Tessar::ArchivePrimer skipped;
    Capture.clear();
    skipped.SetLogFunction(Collect);
    // An entry that fails its check is logged and left out, but the call still returns true. The
    // spelling in the text searched for is the one that the log prints.
    EXPECT_TRUE(skipped.Extract((data / "primers/cut.primer").c_str(), path.c_str()));
    EXPECT_NE(Capture.find("Missing data for entry. ArchiveOffest 0"), std::string::npos) << Capture;

    Tessar::ArchivePrimer missing;
    Capture.clear();
    missing.SetLogFunction(Collect);
    EXPECT_FALSE(missing.Extract((data / "primers/none.primer").c_str(), path.c_str()));
    EXPECT_NE(Capture.find("Failed to open primer path"), std::string::npos) << Capture;

    Tessar::ArchivePrimer good;
    Capture.clear();
    good.SetLogFunction(Collect);
    EXPECT_TRUE(good.Extract(primerPath.c_str(), path.c_str())) << Capture << " tables " << tables << " size " << bytes.size();
    // The count is taken after the extraction, so only requests made by the open can change it.
    const std::string before = served.Hits("/files/a.tsr");
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    EXPECT_EQ(served.Hits("/files/a.tsr"), before) << "the primed archive opens without a request";
    HSFile* file = nullptr;
    // The member's data lies between the two primed ranges, so this read depends on the server and
    // shows that primed and fetched parts work together.
    ASSERT_TRUE(SFileOpenFile(archive, "data", 0, &file));
    TessarTest::Bytes read;
    EXPECT_TRUE(TessarTest::ReadAll(file, &read));
    EXPECT_EQ(read, content);
    SFileCloseFile(file);
    SFileCloseArchive(archive);
    Streaming::ShutdownStreaming();
}
