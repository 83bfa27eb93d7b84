// The cost of error bodies that are costly to mask, through the real daemon, curl and the
// loopback service stand-in: a self-decoding escape (640 bytes) before 1 MiB of text, and a
// 6.3 MB body rich in backslashes, each next to a plain body of the same size. Per body: the
// median time of a translation request answered with it, and the peak memory of a daemon of its
// own over its resident memory before (VmHWM, reset through clear_refs). Targets: under
// 32 MiB over that baseline, and under 5 times the plain body's time. Also the masker alone on
// each body, in this process: its time, peak memory and steps per byte.
//
// Usage: key_mask_bench [runs per body] (short mode: 1 run)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "key_mask.hpp"
#include "process.hpp"
#include "short_mode.hpp"
#include "support/error_bodies.hpp"
#include "support/http_server.hpp"
#include "ipc_test_client.hpp"
#include "support/proc_usage.hpp"
#include "support/test_support.hpp"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "sk-bench-4711";

struct Body {
    const char* name;
    std::string text;
    int plain;  // the body of the same size to compare with, -1 for a plain one
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Starts the peak resident memory again from the current one.
bool reset_peak(pid_t pid) {
    std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
    f << "5";
    f.flush();
    return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = qwbench::count_arg(argc, argv, 1, 7, 1, "[runs per body]");
    const std::vector<Body> bodies = {
        {"plain 1 MiB", qwtest::plain_error_body(1 << 20), -1},
        {"self-decoding escape + 1 MiB", qwtest::self_decoding_error_body(1 << 20, kKey), 0},
        {"plain 6.3 MB", qwtest::plain_error_body(6'300'000), -1},
        {"backslash-rich 6.3 MB", qwtest::backslash_rich_error_body(6'300'000, kKey), 2},
    };

    std::printf("the masker alone (median of %d; memory: this process's peak over its resident memory before):\n", runs);
    std::vector<double> alone(bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
        std::vector<double> ms;
        size_t steps = 0;
        const long before = qwtest::proc_usage(::getpid()).rss_kib;
        reset_peak(::getpid());
        for (int r = 0; r < runs; ++r) {
            steps = 0;
            auto t0 = Clock::now();
            std::string out = qw::mask_key(bodies[i].text, kKey, steps);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (out.find(kKey) != std::string::npos) {
                std::fprintf(stderr, "failed: the key is left in %s\n", bodies[i].name);
                return 1;
            }
        }
        alone[i] = median(ms);
        double mib = double(qwtest::proc_usage(::getpid()).peak_kib - before) / 1024;
        std::printf("  %-30s %9zu bytes: %8.2f ms, peak +%.1f MiB, %.1f steps per byte\n", bodies[i].name,
                    bodies[i].text.size(), alone[i], mib, double(steps) / double(bodies[i].text.size()));
    }

    qwtest::Sandbox sb;
    qwtest::FakeServices svc;
    qwtest::write_text(sb.config_file(), "[[providers]]\nname = \"gw\"\nkind = \"openai\"\nendpoint = \"" + svc.url("/v1") +
                                             "\"\napi_key = \"" + kKey + "\"\nenabled = true\n");
    auto request = [&](qwtest::Daemon& daemon, const std::string& body, bool& masked) {
        svc.answer(401, body);
        auto t0 = Clock::now();
        std::string reply = qwtest::round_trip(daemon.socket(), "{\"id\":1,\"cmd\":\"translate\",\"payload\":{\"text\":\"x\"}}\n");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        masked = reply.find("HTTP 401: ") != std::string::npos && reply.find(kKey) == std::string::npos;
        return ms;
    };
    bool masked = true;
    const std::string small = qwtest::plain_error_body(1000);

    std::printf("through the daemon (median of %d requests; memory: its peak during the first over its resident\n"
                "memory after three small error answers, a daemon of its own for each body):\n",
                runs);
    std::vector<double> ms(bodies.size());
    std::vector<long> grown_kib(bodies.size());
    bool ok = true;
    for (size_t i = 0; i < bodies.size(); ++i) {
        qwtest::Daemon daemon(sb, qwtest::Daemon::Options({{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}}));
        for (int w = 0; w < 3; ++w) request(daemon, small, masked);
        const long before = qwtest::proc_usage(daemon.pid()).rss_kib;
        if (!reset_peak(daemon.pid())) std::fprintf(stderr, "cannot reset the daemon's peak memory\n");
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            times.push_back(request(daemon, bodies[i].text, masked));
            if (!masked) {
                std::fprintf(stderr, "failed: the reply to %s is not the masked error\n", bodies[i].name);
                ok = false;
            }
            // The first request's peak: later ones find the heap each runtime thread kept.
            if (r == 0) grown_kib[i] = qwtest::proc_usage(daemon.pid()).peak_kib - before;
        }
        ms[i] = median(times);
        std::printf("  %-30s %8.1f ms, peak +%.1f MiB", bodies[i].name, ms[i], double(grown_kib[i]) / 1024);
        if (bodies[i].plain >= 0) {
            double ratio = ms[i] / ms[static_cast<size_t>(bodies[i].plain)];
            double mib = double(grown_kib[i]) / 1024;
            std::printf("  (target: under 32 MiB: %s; under 5x the plain body's time: %.2fx, %s)", mib < 32 ? "met" : "MISSED",
                        ratio, ratio < 5 ? "met" : "MISSED");
        }
        std::printf("\n");
    }
    return ok ? 0 : 1;
}
