// Peer: a bare libcurl POST of the same request body to the same nginx location, in the same
// process. Ours: one Query of a ToolRemoteVersioner (format the request, post it, parse the
// five-row answer, apply it). nginx answers every post from a fixed "return 200" location.
// Both alternate for 7 rounds of 300 queries; the medians give the ratio (ours / bare, lower
// is better, goal at most 1.25).
#include "Agent/Products/RemoteVersioner.h"
#include "Agent/Products/Platform.h"
#include "BenchSupport.h"
#include "TestSupport/TestServers.h"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>

namespace {

// Measures what a versioner's Query costs on top of the HTTP exchange itself. main starts nginx
// with a canned answer, takes the request body from the versioner's own Format, and posts it
// through one plain curl handle for comparison. Collect gathers the bare replies and returns the
// full byte count, since curl treats any other value as a write error. A failed query on either
// side stops the run, and medians are printed only when every query succeeded.
size_t Collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

} // namespace

int main()
{
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/VersionQueryBench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path root = pattern;
    // The platform name becomes the component of the Corv and Tnh rows, so the answer follows the
    // machine the benchmark runs on.
    const std::string mac = Agent::Platform::GetPlatformName();
    const std::string answer =
        "<version program=\"Tnh\"><record program=\"Corv\" component=\"" + mac + "\">1</record>"
        "<record program=\"Vida\" component=\"cdn\">http://cdn1/|http://cdn2/</record>"
        "<record program=\"Vida\" component=\"cfg\">http://cfg/settings.xml</record>"
        "<record program=\"Tnh\" component=\"" + mac + "\">http://p/a.tsr;http://p/b.tsr;1300;1234;1200</record>"
        "<record program=\"Tnh\" component=\"blob\">http://blobs;0123456789abcdef0123456789abcdef;"
        "fedcba9876543210fedcba9876543210</record></version>";
    // Stays 1 unless all rounds succeed. The block below ends the server's lifetime before its
    // root folder is removed.
    int status = 1;
    {
        TestSupport::NginxServer nginx(root.string(),
                                       "location = /patch { default_type text/html; return 200 '" + answer + "'; }");
        if (!nginx.Start()) {
            fs::remove_all(root);
            return 1;
        }
        const std::string url = nginx.Url("/patch");

        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Ours posts through the agent's PostTo, as a product's versioner does.
        Agent::ToolRemoteVersionerRef versioner(
            new Agent::ToolRemoteVersioner(url, "Tnh", [](bool alternate) { return alternate ? 1 : 1234; }));
        std::string request;
        versioner->Format("", request);
        // Built once ahead of the timing, so the bare loop spends nothing on formatting.
        const std::string body = request + "\r\n";

        // One handle serves all 2,100 bare posts, which lets curl reuse its connection between
        // them.
        CURL* bare = curl_easy_init();
        // Replaces the form content type that curl would otherwise send with POSTFIELDS.
        curl_slist* headers = curl_slist_append(nullptr, "Content-type: text/html");
        std::string reply;
        curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
        curl_easy_setopt(bare, CURLOPT_HTTPHEADER, headers);
        // curl keeps only the pointer here, so body must stay alive and unchanged until the last
        // post.
        curl_easy_setopt(bare, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(bare, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(bare, CURLOPT_WRITEDATA, &reply);

        constexpr int kRounds = 7;
        constexpr int kQueries = 300;
        std::vector<double> ours;
        std::vector<double> theirs;
        bool ok = true;
        // ok is tested in all three loops, so the first failure ends the run early. The sample cut
        // short is still divided by 300, but no median is taken from it.
        for (int round = 0; round < kRounds && ok; ++round) {
            auto start = Vantrell::Bench::Clock::now();
            for (int i = 0; i < kQueries && ok; ++i)
                ok = versioner->Query() && versioner->updateInfo.newestBuild == 1300;
            // Converts seconds per round to microseconds per query: 0.06 s over 300 queries gives
            // 200 us.
            ours.push_back(Vantrell::Bench::Seconds(start) / kQueries * 1e6);
            start = Vantrell::Bench::Clock::now();
            for (int i = 0; i < kQueries && ok; ++i) {
                // Collect appends, so without clearing, an earlier reply would hide an empty one
                // from the check below.
                reply.clear();
                ok = curl_easy_perform(bare) == CURLE_OK && !reply.empty();
            }
            theirs.push_back(Vantrell::Bench::Seconds(start) / kQueries * 1e6);
            std::printf("round %d: ours %.1f us, bare POST %.1f us\n", round + 1, ours.back(), theirs.back());
        }
        if (ok) {
            // With seven rounds the median is the fourth smallest time, so a single slow round
            // cannot set the result.
            const double a = Vantrell::Bench::Median(ours);
            const double b = Vantrell::Bench::Median(theirs);
            std::printf("Version query: ours %.1f us, bare POST %.1f us, ratio %.3f (goal 1.25 %s)\n", a, b, a / b,
                        a / b <= 1.25 ? "met" : "missed");
            // Success means that the queries worked; a missed goal shows only in the printed text.
            status = 0;
        } else {
            std::printf("a query failed\n");
        }
        // The handle refers to this list without copying it, so it is freed only after the last
        // transfer.
        curl_slist_free_all(headers);
        curl_easy_cleanup(bare);
        curl_global_cleanup();
    }
    fs::remove_all(root);
    return status;
}
