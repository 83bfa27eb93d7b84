/*
 * Reads a selection offer as text in three steps: choose_text_mime picks one type from the owner's
 * list, the data-control connection hands back a pipe for that type, and read_offer_data drains
 * the pipe under a deadline and a byte cap, then requires UTF-8.
 */
#include "selection.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "text.hpp"
#include "wayland.hpp"

namespace qw {

namespace {
constexpr const char* kReadFailed = "读取 Wayland 剪贴板失败";
constexpr const char* kContentFailed = "读取剪贴板内容失败";

// Accepts the X11 text names, every text/ type, any type containing "json", and types such as
// application/javascript, which ends in "script".
bool counts_as_text(std::string_view t) {
    if (t == "TEXT" || t == "STRING" || t == "UTF8_STRING") return true;
    if (t.starts_with("text/") || t.find("json") != std::string_view::npos) return true;
    for (std::string_view end : {"script", "xml", "yaml", "csv", "ini"})
        if (t.ends_with(end)) return true;
    return false;
}
}  // namespace

std::optional<std::string> choose_text_mime(const std::vector<std::string>& offered) {
    // Exact UTF-8 plain text wins over the owner's order; otherwise the first offered type that
    // counts as text is used, so an offer of only image/png gives none.
    for (std::string_view preferred : {"text/plain;charset=utf-8", "UTF8_STRING"})
        if (std::find(offered.begin(), offered.end(), preferred) != offered.end()) return std::string(preferred);
    for (const auto& t : offered)
        if (counts_as_text(t)) return t;
    return std::nullopt;
}

Result<std::string> read_offer_data(UniqueFd fd, TransferLimits limits) {
    auto deadline = std::chrono::steady_clock::now() + limits.time;
    std::string out;
    char buf[65536];
    for (;;) {
        // Recomputed on each pass, so EINTR retries and empty polls never extend the total wait;
        // less than 1 ms left truncates to 0 and fails as a timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail(ErrorChain("读取超时（" + std::to_string(limits.time.count()) + " 毫秒）").context(kContentFailed));
        pollfd p{fd.get(), POLLIN, 0};
        // The cap keeps the millisecond count within the int that poll takes as its timeout.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno).context(kContentFailed));
        }
        if (n == 0) continue;
        ssize_t k = ::read(fd.get(), buf, sizeof buf);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(os_error(errno).context(kContentFailed));
        }
        if (k == 0) break;
        // Checked before appending, so a transfer of exactly max_bytes passes and one byte more
        // fails.
        if (out.size() + static_cast<size_t>(k) > limits.max_bytes)
            return fail(ErrorChain("内容超过上限（" + std::to_string(limits.max_bytes) + " 字节）").context(kContentFailed));
        out.append(buf, static_cast<size_t>(k));
    }
    // Checked once on the whole text, since a chunk boundary can split a multibyte sequence.
    if (!valid_utf8(out)) return fail(ErrorChain("stream did not contain valid UTF-8").context(kContentFailed));
    return out;
}

Result<std::string> read_wayland_selection(bool primary, TransferLimits limits) {
    auto dc = wayland::DataControl::open(primary ? 2 : 1, primary);
    if (!dc) return fail(std::move(dc).error().context(kReadFailed));
    const wayland::Offer* offer = (*dc)->current(primary);
    if (!offer) return fail(ErrorChain("The clipboard of the requested seat is empty").context(kReadFailed));
    auto mime = choose_text_mime(offer->mime_types);
    if (!mime) return fail(ErrorChain("No suitable type of content copied").context(kReadFailed));
    auto fd = (*dc)->receive(*offer, *mime);
    if (!fd) return fail(std::move(fd).error().context(kReadFailed));
    // The connection stays open until the transfer is over.
    return read_offer_data(std::move(fd).value(), limits);
}

}  // namespace qw
