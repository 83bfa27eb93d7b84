// The simulated paste into a real terminal: foot on a headless sway runs qw-key-counter,
// which counts the Ctrl+V bytes that reach it. Every paste the daemon makes must arrive.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <fstream>

#include "clipboard.hpp"
#include "support/draining_runtime.hpp"
#include "support/sway.hpp"
#include "support/test_support.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;

struct Counts {
    long ctrl_v = -1, other = -1;
};

Counts read_counts(const std::filesystem::path& file) {
    Counts c;
    std::ifstream in(file);
    in >> c.ctrl_v >> c.other;
    return c;
}

TEST(PasteIntoATerminal, EveryPasteArrives) {
    qwtest::Sway sway;
    qwtest::TempDir dir;
    std::filesystem::path counts = dir.path / "counts";
    qw::SpawnOptions o;
    o.argv = {"foot", "-e", qwtest::bin_path("qw-key-counter").string(), counts.string()};
    o.env_set = sway.env();
    o.env_set.emplace_back("XDG_RUNTIME_DIR", dir.path.string());
    o.env_unset = {"WAYLAND_SOCKET", "DISPLAY"};
    o.null_stdout = true;
    o.null_stderr = true;
    auto terminal = qw::spawn(o);
    ASSERT_TRUE(terminal.ok()) << terminal.error().display();
    ASSERT_TRUE(qwtest::eventually([&] { return read_counts(counts).ctrl_v == 0; }, 20s)) << "the terminal never came up";

    sway.apply_to_process();
    qwtest::DrainingRuntime rt;
    auto paste = [&] {
        qw::Status pasted = asio::co_spawn(rt.executor(), qw::paste_with_wtype(), asio::use_future).get();
        EXPECT_TRUE(pasted.ok()) << pasted.error().display();
    };
    // The program runs before its window has the keyboard focus: the count starts once a
    // paste has arrived.
    for (int i = 0; i < 100 && read_counts(counts).ctrl_v < 1; ++i) {
        paste();
        qwtest::eventually([&] { return read_counts(counts).ctrl_v >= 1; }, 300ms);
    }
    std::this_thread::sleep_for(300ms);
    const Counts base = read_counts(counts);
    ASSERT_GE(base.ctrl_v, 1) << "no paste ever reached the terminal";

    constexpr long kPastes = 100;
    for (long i = 0; i < kPastes; ++i) paste();
    qwtest::eventually([&] { return read_counts(counts).ctrl_v >= base.ctrl_v + kPastes; }, 10s);
    std::this_thread::sleep_for(300ms);  // nothing more comes
    Counts got = read_counts(counts);
    EXPECT_EQ(got.ctrl_v - base.ctrl_v, kPastes) << "Ctrl+V arrived " << got.ctrl_v - base.ctrl_v << " times of " << kPastes;
    EXPECT_EQ(got.other, 0) << "a paste arrived as other keys";
    terminal->kill(SIGTERM);
    terminal->wait();
}

}  // namespace
