// The version report's two halves on 1,000 records: writing the version XML and reading the
// service's 1,000-record answer through the report's reply parser, against expat parsing the
// same answer with empty handlers (the floor any expat-based reader stands on). Goal: within
// 2x. Also times GetAllRecords over the Tarnhold fixture tree (41 blueprints, no peer).
#include "BenchSupport.h"
#include "Packages/Version/ComponentDatabase.h"
#include "Packages/Version/VersionXml.h"
#include "Packages/Version/tests/VersionFixtures.h"

#include <expat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using namespace Version;

// Runs three Google Benchmark timings of the version report, two on generated records and one on a
// temporary fixture tree. Records and Answer build the input, so the reply parser and bare expat
// read identical XML, and their times are compared as one ratio. The third timing goes through the
// component database, with ReadAlias handing out the tree's path from g_install. main therefore
// creates the tree and registers the reader before running anything, and deletes the tree last.
constexpr int kRecords = 1000;

// 1,000 distinct codes: program "P<n/100>", component "C<n%100>" padded to four characters.
std::vector<ComponentRecord> Records()
{
    std::vector<ComponentRecord> records;
    for (int i = 0; i < kRecords; ++i) {
        const std::string program = "P" + std::to_string(i / 100);
        char component[5];
        // The letter, three digits and terminator fill the five bytes exactly, as i % 1000 never
        // passes 999. Record 437 becomes program P4, component C437, version 1.2.3.437.
        std::snprintf(component, sizeof component, "C%03d", i % 1000);
        records.emplace_back(ComponentCode::FromString(program), ComponentCode::FromString(component),
                             "/Applications/Game " + std::to_string(i), "1.2.3." + std::to_string(i));
    }
    return records;
}

// Echoes each record's own codes and version, so a reply built from the same list can find an
// answer for every entry.
std::string Answer(const std::vector<ComponentRecord>& records)
{
    std::string text = "<version program=\"Tnh\">";
    for (const ComponentRecord& record : records)
        text += "<record program=\"" + record.program.ToString() + "\" component=\"" + record.component.ToString() +
                "\">http://127.0.0.1/config.xml;0123456789ABCDEF0123456789ABCDEF;FEDCBA9876543210FEDCBA9876543210;" +
                record.version + "</record>";
    return text + "</version>";
}

void FormatAndParse(benchmark::State& state)
{
    const auto records = Records();
    const std::string answer = Answer(records);
    {
        // Every record is answered (checked once, outside the timed loop).
        HttpPostReply reply(records);
        // GetRecords runs only once ParseReply has succeeded, and the comma expression then yields
        // the size test. An error raised here, ahead of the loop, keeps the timed loop from
        // running.
        AnswerMap answers;
        if (!reply.ParseReply(answer) || (reply.GetRecords(&answers), answers.size() != records.size()))
            state.SkipWithError("records unanswered");
    }
    for (auto _ : state) {
        // The string and the reply are new in each pass, so their construction and allocation
        // count towards the time.
        std::string xml;
        FormatVersionXml(xml, "Tnh", records);
        HttpPostReply reply(records);
        if (!reply.ParseReply(answer))
            state.SkipWithError("reply did not parse");
        // Keeps the optimizer from discarding the formatted XML, which nothing else reads.
        benchmark::DoNotOptimize(xml.data());
    }
}

// Registered although empty, so that expat still pays for making the callbacks.
void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

void ExpatEmptyHandlers(benchmark::State& state)
{
    const std::string answer = Answer(Records());
    for (auto _ : state) {
        // A parser that has taken its final chunk cannot start another document without a reset,
        // so each pass creates its own.
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetElementHandler(parser, NoStart, NoEnd);
        XML_SetCharacterDataHandler(parser, NoText);
        if (XML_Parse(parser, answer.data(), static_cast<int>(answer.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat failed");
        XML_ParserFree(parser);
    }
}

std::string g_install;

bool ReadAlias(const char*, const char* name, int32_t root, char* buffer, size_t size)
{
    // The extra 1 is the terminator that strcpy writes: the 33-character fixture path needs a
    // buffer of at least 34 bytes.
    if (root != 1 || std::strcmp(name, "InstallPath") != 0 || g_install.size() + 1 > size)
        return false;
    std::strcpy(buffer, g_install.c_str());
    return true;
}

void TarnholdRecords(benchmark::State& state)
{
    ComponentDatabase* database = GetComponentDatabase(1);
    for (auto _ : state) {
        std::vector<ComponentRecord> records;
        if (!database->GetAllRecords(&records) || records.size() != 4)
            state.SkipWithError("fixture records missing");
    }
}

BENCHMARK(FormatAndParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(ExpatEmptyHandlers)->Unit(benchmark::kMicrosecond);
BENCHMARK(TarnholdRecords)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/VersionBench_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    g_install = std::string(pattern) + "/Tarnhold";
    VersionFixtures::MakeTarnhold(g_install);
    SetAliasReader(&ReadAlias);

    if (!Vantrell::Bench::Initialize(argc, argv))
        return 1;
    Vantrell::Bench::SampleReporter reporter(Vantrell::Bench::SampleReporter::Measure::RealTime, 1e6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names must match the functions registered with BENCHMARK, as results are looked up by
    // name.
    const Vantrell::Bench::RatioPair pairs[] = {
        {"version XML + reply parse vs expat", "FormatAndParse", "ExpatEmptyHandlers", 2.0}};
    Vantrell::Bench::PrintTimeRatios(reporter, pairs, {36, 10, 7, 2, "us"});
    std::printf("GetAllRecords over the Tarnhold fixture: %.1f us (median)\n", reporter.Median("TarnholdRecords"));
    benchmark::Shutdown();
    DestroyComponentDatabase();
    std::filesystem::remove_all(pattern);
    return 0;
}
