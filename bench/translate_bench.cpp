// Cost of one translation through translate_text (request building, curl child on the
// blocking pool, answer parsing) against the loopback service stand-in, next to running the
// same curl command directly; prints the ratio of the two. Also the cost of an error answer
// with the key masked in it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <map>

#include "short_mode.hpp"
#include "support/http_server.hpp"
#include "translate.hpp"

namespace {

qwtest::FakeServices& services() {
    static qwtest::FakeServices s;
    return s;
}

qw::Config bench_config() {
    qw::Config c;
    c.providers.push_back(qw::ProviderConfig{"bench", "openai", services().url("/v1"), "sk-bench", std::nullopt, true});
    return c;
}

qw::Task<void> deliver(qw::Task<qw::Result<qw::Translation>> task, std::promise<qw::Result<qw::Translation>>* out) {
    out->set_value(co_await std::move(task));
}

void BM_TranslateText(benchmark::State& state) {
    qw::Runtime rt{2};
    qw::Config config = bench_config();
    for (auto _ : state) {
        std::promise<qw::Result<qw::Translation>> slot;
        auto f = slot.get_future();
        asio::co_spawn(rt.executor(), deliver(qw::translate_text(config, "Hello, world"), &slot), asio::detached);
        auto r = f.get();
        if (!r.ok()) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->text);
    }
}

void BM_CurlDirect(benchmark::State& state) {
    // The very command translate_text runs, with its body and header prepared once.
    auto request = qw::build_service_request(bench_config(), bench_config().providers[0], "Hello, world");
    auto command = qw::curl_command(request->url, request->auth);
    qw::SpawnOptions options;
    options.argv.push_back("curl");
    options.argv.insert(options.argv.end(), command->args.begin(), command->args.end());
    options.input_fds = {3};
    std::string body = qw::json_compact(request->body);
    std::vector<std::string> header{*command->auth_header};
    for (auto _ : state) {
        auto r = qw::run_to_end(options, body, std::nullopt, header);
        if (!r.ok() || !r->status.success()) {
            state.SkipWithError("curl failed");
            break;
        }
        benchmark::DoNotOptimize(r->out);
    }
}

// The error path of an answer with the key masked in it (parse, mask, write again): a usual
// error body, and 64 KB of text escaped twice as JSON (an echoed page inside an error body);
// each with a key to mask and without (no masking) for comparison.
const std::string& error_body(bool large) {
    static const std::string usual =
        R"({"error":{"message":"Incorrect API key provided: sk-abc***xyz. You can find your API key at )"
        R"(https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,)"
        R"("code":"invalid_api_key"}})";
    static const std::string escaped = [] {
        std::string page;
        while (page.size() < 16'000) page += "<p class=\"note\">Café & \"quotes\" / ünïcode</p>\n";
        std::string inner = qw::Json{{"page", page}}.dump(-1, ' ', true);
        return qw::Json{{"error", inner}}.dump(-1, ' ', true);
    }();
    return large ? escaped : usual;
}

void BM_ErrorAnswerMasked(benchmark::State& state) {
    qw::HttpAnswer answer{401, error_body(state.range(0) != 0)};
    std::string key = state.range(1) != 0 ? "sk-bench-4711&<>" : "";
    for (auto _ : state) {
        auto r = qw::parse_service_answer(qw::ServiceKind::OpenAi, answer, key);
        benchmark::DoNotOptimize(r);
    }
}

BENCHMARK(BM_TranslateText)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ErrorAnswerMasked)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"large", "key"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration (the mean over repetitions when there are
// several) to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            std::string name = r.run_name.function_name;
            failed = failed || r.error_occurred;
            if (r.run_type == Run::RT_Iteration) {
                sums[name] += r.GetAdjustedRealTime();
                ++counts[name];
            } else if (r.aggregate_name == "mean") {
                means[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time_of(const std::string& name) const {
        if (auto m = means.find(name); m != means.end()) return m->second;
        auto s = sums.find(name);
        return s == sums.end() ? 0 : s->second / counts.at(name);
    }
    bool failed = false;  // a benchmark stopped with an error

private:
    std::map<std::string, double> sums, means;
    std::map<std::string, int> counts;
};

}  // namespace

int main(int argc, char** argv) {
    auto args = qwbench::benchmark_argv(argc, argv);
    int n = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double t = reporter.time_of("BM_TranslateText"), c = reporter.time_of("BM_CurlDirect");
    if (t > 0 && c > 0) std::printf("translate_text / direct curl: %.3f\n", t / c);
    benchmark::Shutdown();
    return reporter.failed ? 1 : 0;
}
