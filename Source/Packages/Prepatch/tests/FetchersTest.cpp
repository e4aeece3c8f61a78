/*
 * Downloads from local servers with both fetchers and checks the fields and files they leave
 * behind. The text fetcher asks a scripted server, whose URL path chooses the answer; the file
 * fetcher copies a file that nginx serves from a temporary folder. Progress calls are collected in
 * a global, because the callback is a plain function pointer with no context argument.
 */
#include "Packages/Prepatch/Fetchers.h"
#include "Packages/URL/tests/UrlTestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;

TEST(TextFetcher, TextAndNoContent)
{
    Kestrow::TextFetcher text(UrlTest::Scripted().Url("/status/200/t?body=hello").c_str(), nullptr, 5000);
    EXPECT_TRUE(text.Fetch());
    EXPECT_EQ(text.reply, "hello");
    EXPECT_EQ(text.httpStatus, 200);

    Vantrell::Lock::Event done;
    Vantrell::Lock::EventCreate(&done);
    Kestrow::TextFetcher empty(UrlTest::Scripted().Url("/204body/t").c_str(), &done, 5000);
    EXPECT_TRUE(empty.Fetch());
    EXPECT_EQ(empty.result, Vantrell::URL::kOk);
    EXPECT_EQ(empty.httpStatus, 204);
    EXPECT_EQ(empty.reply, "");
    // With a timeout of 0 this does not wait: the event must already be signalled when Fetch
    // returns.
    EXPECT_NE(Vantrell::Lock::EventWaitTimeout(0, &done), nullptr);
    Vantrell::Lock::EventDestroy(&done);
}

std::vector<std::pair<uint64_t, uint64_t>> g_progress;
void Progress(uint64_t received, uint64_t total) { g_progress.emplace_back(received, total); }

TEST(FileFetcher, CopyFromNginxIsIdenticalAndProgressEndsAtTheLength)
{
    // The process id keeps test processes that run at the same time out of each other's folders.
    const fs::path root = fs::temp_directory_path() / ("fetchers_" + std::to_string(getpid()));
    fs::create_directories(root / "www");
    std::string content(300000, '\0');
    // The fixed seed gives the same bytes in each run.
    std::mt19937 random(7);
    for (char& c : content)
        c = static_cast<char>(random());
    std::ofstream(root / "www" / "data.bin", std::ios::binary) << content;
    TestSupport::NginxServer nginx((root / "www").string());
    ASSERT_TRUE(nginx.Start());

    Kestrow::FileFetcher fetcher;
    // The folder "made" does not exist yet, so the copy depends on createFolders.
    fetcher.targetPath = (root / "made" / "copy.bin").string();
    fetcher.createFolders = true;
    fetcher.progress = Progress;
    g_progress.clear();
    EXPECT_TRUE(Vantrell::URL::Download(nginx.Url("/data.bin").c_str(), &fetcher));
    EXPECT_EQ(fetcher.result, Vantrell::URL::kOk);
    EXPECT_EQ(fetcher.contentLength, content.size());
    ASSERT_FALSE(g_progress.empty());
    // Just the last call is compared, since the sizes of the pieces before it are not fixed.
    EXPECT_EQ(g_progress.back().first, content.size());
    EXPECT_EQ(g_progress.back().second, content.size());
    std::ifstream in(root / "made" / "copy.bin", std::ios::binary);
    std::stringstream copy;
    copy << in.rdbuf();
    EXPECT_TRUE(copy.str() == content);

    // A failed transfer clears the target, so nothing more is written.
    Kestrow::FileFetcher missing;
    missing.targetPath = (root / "missing.bin").string();
    EXPECT_FALSE(Vantrell::URL::Download(nginx.Url("/nothing-here").c_str(), &missing));
    EXPECT_EQ(missing.result, Vantrell::URL::kNotFound);
    EXPECT_EQ(missing.targetPath, "");
    EXPECT_FALSE(fs::exists(root / "missing.bin"));
    fs::remove_all(root);
}

} // namespace
