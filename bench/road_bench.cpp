// Timed client for the daemon's main road, against a real headless sway, a stand-in popup that
// passes its input to a FIFO and a loopback translation service that answers at once:
//   1. an action word arriving on the socket (or, while the socket server is not built in, on
//      the engine queue) until the stand-in has read the busy "show" line, the popup running;
//   2. the whole Selection road (on-demand read of PRIMARY, busy show, translation, result
//      show) compared with the bare curl command of the same translation request.
// Usage: road_bench [runs-for-1 [runs-for-2]]
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "config.hpp"
#include "engine.hpp"
#include "ipc_server.hpp"
#include "i18n.hpp"
#include "log.hpp"
#include "popup_host.hpp"
#include "process.hpp"
#include "short_mode.hpp"
#include "socket_path.hpp"
#include "support/answer_server.hpp"
#include "support/sway.hpp"
#include "support/test_support.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// The lines the stand-in popup passes on, read from the FIFO.
class PopupFeed {
public:
    explicit PopupFeed(const std::filesystem::path& fifo) {
        ::mkfifo(fifo.c_str(), 0600);
        fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~PopupFeed() { ::close(fd_); }
    // The next line, or none after `limit`.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto until = Clock::now() + limit;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[65536];
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n > 0) buf_.append(b, static_cast<size_t>(n));
            else if (n == 0) ::usleep(200);  // no writer yet
        }
    }
    // Reads up to the first line containing `marker`.
    bool until(std::string_view marker) {
        while (auto l = next())
            if (l->find(marker) != std::string::npos) return true;
        return false;
    }

private:
    int fd_ = -1;
    std::string buf_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    std::printf("%-46s runs=%zu p50=%.3f ms p90=%.3f ms p99=%.3f ms max=%.3f ms\n", what, v.size(), at(0.5), at(0.9),
                at(0.99), v.back());
}

bool send_word(const std::string& word) {
    auto fd = qw::connect_own_socket(qw::socket_path());
    if (!fd) return false;
    std::string line = word + "\n";
    return ::write(fd->get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "[runs-for-1 [runs-for-2]]";
    int runs1 = qwbench::count_arg(argc, argv, 1, 1000, 5, usage);
    int runs2 = qwbench::count_arg(argc, argv, 2, 200, 3, usage);
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("QUILLWING_LOG", "error", 1);
    qw::log::init(stderr);

    // The fixtures are ended by finish(), which then leaves without running destructors: like
    // the daemon, the bench does not wait for detached tasks and threads.
    std::optional<qwtest::Sandbox> sandbox(std::in_place);
    std::optional<qwtest::Sway> compositor(std::in_place);
    std::optional<qwtest::TempDir> popup_tmp(std::in_place);
    auto finish = [&](int code) {
        std::fflush(stdout);
        compositor.reset();
        popup_tmp.reset();
        sandbox.reset();
        ::_exit(code);
        return code;
    };
    qwtest::Sandbox& sb = *sandbox;
    sb.apply_to_process();
    qwtest::AnswerServer server(R"({"translatedText":"路的译文"})");
    qwtest::write_text(sb.config_file(), "target_lang = \"zh-CN\"\nsource_lang = \"auto\"\n\n[[providers]]\nname = \"local\"\n"
                                         "kind = \"libre\"\nendpoint = \"" + server.base_url() + "\"\nenabled = true\n");
    qwtest::Sway& sway = *compositor;
    sway.apply_to_process();
    qwtest::TempDir& popup_dir = *popup_tmp;
    qwtest::write_text(popup_dir.path / "quillwing-popup", "#!/bin/sh\nexec cat > \"${0%/*}/popup-fifo\"\n");
    std::filesystem::permissions(popup_dir.path / "quillwing-popup", std::filesystem::perms::owner_all);
    PopupFeed feed(popup_dir.path / "popup-fifo");
    ::setenv("PATH", (popup_dir.path.string() + ":" + std::getenv("PATH")).c_str(), 1);

    auto config = qw::load_config();
    if (!config) {
        std::fprintf(stderr, "config: %s\n", config.error().display().c_str());
        return finish(1);
    }
    qw::apply_ui_language(config->ui.language);
    auto [tx, rx] = qw::command_channel();
    auto state = qw::make_engine_state(*config);
    auto host = std::make_shared<qw::PopupHost>();
    qw::Runtime rt(3);
    auto opened = qw::open_listener(qw::socket_path());
    qw::Result<qw::UniqueFd> listener = qw::fail("no listener");
    if (opened && *opened) listener = std::move(**opened);
    qw::spawn_detached(rt.executor(), qw::run_engine(std::move(rx), tx, host, state, std::move(listener)), "engine");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the socket server binds

    bool socket = send_word("translate:warm up");
    if (!socket) qw::send_command(tx, qw::action::TranslateText{"warm up"});
    if (!feed.until("\"busy\":true") || !feed.until("\"busy\":false")) {
        std::fprintf(stderr, "the stand-in popup saw nothing\n");
        return finish(1);
    }
    std::printf("road_bench: action words via %s\n",
                socket ? "the socket" : "the engine queue (no socket server in this build)");

    std::vector<double> word;
    for (int i = 0; i < runs1; ++i) {
        std::string text = "bench " + std::to_string(i);
        auto t0 = Clock::now();
        if (socket) send_word("translate:" + text);
        else qw::send_command(tx, qw::action::TranslateText{text});
        if (!feed.until("\"busy\":true")) return finish(1);
        word.push_back(ms(Clock::now() - t0));
        if (!feed.until("\"busy\":false")) return finish(1);
    }
    report("action word -> busy show read by the popup", word);

    if (sway.run_client({"wl-copy", "--primary", "road text"}) != 0) return finish(1);
    qw::SpawnOptions curl;
    curl.argv = {"curl", "-sS", "--max-time", "30", "-H", "Content-Type: application/json", "--data-binary", "@-",
                 "--write-out", "\n%{http_code}", server.base_url() + "/translate"};
    const std::string body = R"({"api_key":"","format":"text","q":"road text","source":"auto","target":"zh-CN"})";
    size_t served_before = server.requests().size();
    // Road and bare curl take turns, so that both see the same load on the machine.
    std::vector<double> road, read, translate, bare;
    std::string last;
    for (int i = 0; i < runs2; ++i) {
        auto t0 = Clock::now();
        qw::send_command(tx, qw::action::Selection{});
        if (!feed.until("\"busy\":true")) return finish(1);
        auto t_busy = Clock::now();
        std::optional<std::string> done;
        while ((done = feed.next()) && done->find("\"busy\":false") == std::string::npos) {
        }
        if (!done) return finish(1);
        auto t1 = Clock::now();
        road.push_back(ms(t1 - t0));
        read.push_back(ms(t_busy - t0));
        translate.push_back(ms(t1 - t_busy));
        last = *done;

        auto c0 = Clock::now();
        auto r = qw::run_to_end(curl, body, std::chrono::seconds(30));
        if (!r || !r->status.success()) return finish(1);
        bare.push_back(ms(Clock::now() - c0));
    }
    size_t served = server.requests().size() - served_before - static_cast<size_t>(runs2);
    report("Selection road -> result show", road);
    report("  of which: selection read -> busy show", read);
    report("  of which: busy show -> result show", translate);
    report("bare curl of the same request", bare);
    std::sort(road.begin(), road.end());
    std::sort(bare.begin(), bare.end());
    std::printf("ratio of p50 (road / bare curl): %.2f\n", road[road.size() / 2] / bare[bare.size() / 2]);
    std::printf("translation requests served during the road: %zu of %d%s\n", served, runs2,
                served ? "" : " (this build's translation module does not call the service)");
    std::printf("last result show: %s\n", last.c_str());
    return finish(0);
}
