#include "kwin.hpp"

#include "error.hpp"
#include "log.hpp"

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing::kwin";

// The scripting calls over the session bus are not wired up yet: every raise fails as it
// does on a desktop without KWin.
Status run_raise_script() { return fail(ErrorChain("KWin 脚本调用尚不可用")); }
}  // namespace

Task<void> kwin_raise_main_window() {
    co_await sleep_for(std::chrono::milliseconds(50));
    if (auto r = run_raise_script(); !r) log::debug(kTarget, "KWin 激活窗口失败（可能不是 KDE）", {{"error", r.error().outer()}});
}

}  // namespace qw

namespace qw {

void spawn_kwin_raise_tui(asio::any_io_executor, std::optional<std::uint32_t>) {}

}  // namespace qw
