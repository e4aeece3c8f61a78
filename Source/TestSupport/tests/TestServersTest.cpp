/*
 * Checks both test servers end to end with curl as the client: nginx has to serve a byte range and
 * log it, and a generated python3 script has to answer and count its requests. The process id in
 * the temporary names keeps parallel runs apart.
 */
#include "TestSupport/TestServers.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// The URL is quoted for the shell while `extra` goes in raw, so it may hold several options. The
// result is "" when popen fails.
std::string Fetch(const std::string& url, const std::string& extra = {})
{
    std::string command = "curl -s " + extra + " '" + url + "'";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(TestServers, NginxServesRangesAndLogsThem)
{
    fs::path root = fs::temp_directory_path() / ("nginxroot_" + std::to_string(getpid()));
    fs::create_directories(root);
    std::ofstream(root / "a.txt") << "0123456789";
    {
        // The inner scope stops nginx through its destructor before its root folder is removed.
        TestSupport::NginxServer nginx(root.string());
        ASSERT_TRUE(nginx.Start());
        EXPECT_EQ(Fetch(nginx.Url("/a.txt"), "-r 2-4"), "234");
        auto log = nginx.AccessLog();
        ASSERT_EQ(log.size(), 1u);
        // Both ends of a range count: offsets 2, 3 and 4 make 3 bytes.
        EXPECT_EQ(log[0], "GET /a.txt 206 3 \"bytes=2-4\"");
    }
    fs::remove_all(root);
}

TEST(TestServers, ScriptServerReportsItsPortAndCountsHits)
{
    fs::path script = fs::temp_directory_path() / ("echo_" + std::to_string(getpid()) + ".py");
    // The temporary stream closes at the end of this statement, so the script is complete before
    // python3 reads it.
    std::ofstream(script) << "import sys\nsys.path.insert(0, '" << TestSupport::ScriptFolder() << "')\n"
                          << "import testserver\n"
                          << "class H(testserver.CountingHandler):\n"
                          << "    def do_GET(self):\n"
                          << "        if self.handle_introspection(): return\n"
                          << "        self.record()\n"
                          << "        self.send_text(200, 'hello')\n"
                          << "testserver.serve(H)\n";
    TestSupport::ScriptServer server(script.string());
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(Fetch(server.Url("/x")), "hello");
    EXPECT_EQ(Fetch(server.Url("/x")), "hello");
    // Introspection returns before record(), so this request does not count itself.
    EXPECT_EQ(Fetch(server.Url("/__hits?path=/x")), "2");
    server.Stop();
    fs::remove(script);
}

} // namespace
