// The product record's stored form: one round of WriteStateJson into text plus LoadRecord
// of that text, for a fully filled record (short texts, no sessions), against the peer
// nlohmann::ordered_json parsing and dumping the same text. Both sides parse and write the
// same bytes; ours also applies every member to the record by key and builds the object
// again from the record's fields. The JSON facade alone on the same text is shown as well.
// After the usual table it prints the median times and their ratio (goal: within 2x).
//
//   build/bench/ProductBench [--benchmark_repetitions=N]
#include "Agent/Products/Product.h"
#include "System/Log.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

const char* const kFilled =
    R"({"uid_override":"o","expansion_level":3,"migration_required_build":100,"ptr":true,"beta":false,)"
    R"("opaque_product_specific":{"a":"b","n":1},"supports_multibox":true,"fullpath_hash":true,)"
    R"("archive_override_subpath":"Arc","data_dir":"Data","trevane":true,"use_sparse":2,)"
    R"("side_by_side_patching":true,"universal_patch_id":7,"base_update_files_dir":"Updates",)"
    R"("patch_url":"http://enUS.patch.example:1119/patch","patch_url_beta":"http://test.example:1119/patch",)"
    R"("priority_file_layout":"layout","product":"tnh","updater_product":"tnhu","update_identifier":"id",)"
    R"("update_method":"simple update","update_regex":"re","torrent_file_path":"Data/t.torrent",)"
    R"("manifest_file_path":"Data/m.mfil","priority_file_path":"Data/p.prio","binary_version_path":"Game.app",)"
    R"("binary_launch_path":"Game.app","binary_launch_path64":"Game64.app","shortcut_target_path":"Game.app",)"
    R"("uninstall_path":"Uninstall.app","alternate":true,"supports_offline":true,)"
    R"("installed_locales":["enUS","deDE"],"display_locales":["enUS","deDE","frFR"],)"
    R"("launch_arguments":["-a","-b"],"install_dir":"/Games/Tarnhold","current_version":15050,)"
    R"("playable":true,"ever_playable":true,"selected_locale":"enUS","selected_asset_locale":"enUS",)"
    R"("update_progress":0.75,"update_playable_progress":1,"last_played":123456789,)"
    R"("config_url":"","mfil_hash":"00112233445566778899AABBCCDDEEFF",)"
    R"("torrent_hash":"FFEEDDCCBBAA99887766554433221100","build":15050,"config_xml":"",)"
    R"("game_data_hash":"00000000000000000000000000000000","game_data":"",)"
    R"("patch_application_complete":true,"download_complete":true,"background_download_available":true,)"
    R"("background_download_complete":false,"perform_ogg_to_wav":true,"baseline":"b1"})";

std::string StoredText()
{
    static const std::string text = [] {
        Agent::Scoped<Agent::Product> product(new Agent::Product("tnh_enus", false));
        json::Object object;
        json::Reader::Read(object, kFilled);
        product->LoadRecord(object);
        json::Object stored;
        product->WriteStateJson(stored);
        std::string out;
        json::Writer::Write(stored, out);
        return out;
    }();
    return text;
}

void RecordRoundTrip(benchmark::State& state)
{
    const std::string text = StoredText();
    Agent::Scoped<Agent::Product> product(new Agent::Product("tnh_enus", false));
    for (auto _ : state) {
        json::Object object;
        json::Reader::Read(object, text);
        product->LoadRecord(object);
        json::Object stored;
        product->WriteStateJson(stored);
        std::string out;
        json::Writer::Write(stored, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void NlohmannRoundTrip(benchmark::State& state)
{
    const std::string text = StoredText();
    for (auto _ : state) {
        const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
        std::string out = parsed.dump(1, '\t');
        benchmark::DoNotOptimize(out.data());
    }
}

// The JSON facade alone on the same text: what reading and writing cost without the record.
void FacadeRoundTrip(benchmark::State& state)
{
    const std::string text = StoredText();
    for (auto _ : state) {
        json::Object object;
        json::Reader::Read(object, text);
        std::string out;
        json::Writer::Write(object, out);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(FacadeRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(RecordRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannRoundTrip)->Unit(benchmark::kMicrosecond);

const Vantrell::Bench::RatioPair kPairs[] = {
    {"record write + load / nlohmann parse + dump", "RecordRoundTrip", "NlohmannRoundTrip", 2.0},
    {"facade read + write / nlohmann parse + dump", "FacadeRoundTrip", "NlohmannRoundTrip", 0},
};

} // namespace

int main(int argc, char** argv)
{
    if (!Vantrell::Bench::Initialize(argc, argv))
        return 1;
    std::printf("stored record of %zu bytes\n", StoredText().size());
    Vantrell::Bench::SampleReporter reporter(Vantrell::Bench::SampleReporter::Measure::RealTime, 1e6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian time per iteration, ours against the reference\n");
    Vantrell::Bench::PrintTimeRatios(reporter, kPairs, {46, 10, 7, 2, "us"});
    benchmark::Shutdown();
    return 0;
}
