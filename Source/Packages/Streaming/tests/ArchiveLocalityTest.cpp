// Locality of the members of an archive that lies in a streamed file.
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Streaming/tests/StreamingFixture.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/Locality.h"
#include "Packages/Tessar/tests/ArchiveTestUtil.h"

#include <gtest/gtest.h>

using namespace Vantrell;
using namespace StreamingTest;

TEST(ArchiveLocality, StreamedMembersBecomeLocalWhenRead)
{
    ServedFiles served(16384);
    ASSERT_TRUE(served.server->Start());
    TessarTest::Bytes content(70000);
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
    const std::string archiveBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const std::string manifest = served.Manifest() + "file=a.tsr\n\tname=a.tsr\n\tsize=" +
                                 std::to_string(archiveBytes.size()) + "\n\tfileversion=1\n";
    const std::string manifestName = "prod-1-" + Md5Hex(manifest) + ".mfil";
    WriteWhole(served.root / manifestName, manifest);
    TempFolder data;
    SetStartupPolicy(Streaming::StartupPolicy::Agent());
    ASSERT_TRUE(InitializeStreaming(served.server->Url("/files/" + manifestName).c_str(), data.Path().c_str(),
                                    nullptr, nullptr))
        << ErrorText();
    System_Tessar::SetProcessSwitch(false);

    const std::string path = data / "a.tsr";
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    Tessar::ArchiveFileLocation at;
    ASSERT_TRUE(Tessar::LocateArchiveFile(archive, "data", 0, &at));
    EXPECT_TRUE(Streaming::IsStreamedHandle(at.container));
    EXPECT_EQ(Tessar::GetFileLocalAmountInternal(archive, "data"), 0) << "the open reads only the header and tables";
    EXPECT_FALSE(Tessar::IsFileRangeLocal(at.container, at.position, 1));
    EXPECT_TRUE(Tessar::IsFileRangeLocal(at.container, at.position, 0));
    // With the streaming switch off every range counts as local.
    System_Tessar::SetProcessSwitch(true);
    EXPECT_TRUE(Tessar::IsFileRangeLocal(at.container, at.position, 1));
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

    System_Tessar::SetProcessSwitch(true);
    SFileCloseArchive(archive);
    Streaming::ShutdownStreaming();
}
