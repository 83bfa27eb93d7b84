#include "screenshot.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sys/stat.h>
#include <unistd.h>

#include "async_process.hpp"
#include "fsutil.hpp"
#include "portal.hpp"
#include "process.hpp"
#include "socket_path.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {

constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
constexpr std::string_view kSpectacleFailed = "启动 Spectacle 失败（请安装 spectacle）";
constexpr std::string_view kPortalCallFailed = "调用截图 portal 失败（请确认 xdg-desktop-portal 正在运行）";
constexpr std::string_view kPortalRefused = "截图被取消或 portal 返回错误";

// Only this user can create or replace files in a directory of theirs with mode 0700.
bool private_directory(const fs::path& dir) {
    struct stat st{};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0777) == 0700;
}

std::string image_name() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return "quillwing-ocr-" + std::to_string(ms < 0 ? 0 : ms) + ".png";
}

// Where spectacle writes: the runtime directory when it is private; otherwise a directory of
// our own in it, so that nobody else can plant a link at the predictable name or swap the
// image before it is read.
Result<ScreenshotFile> spectacle_image() {
    fs::path dir = runtime_dir();
    if (private_directory(dir)) return ScreenshotFile(dir / image_name(), std::nullopt);
    std::string tmpl = (dir / "quillwing-ocr-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(os_error(errno).context("创建截图目录失败"));
    return ScreenshotFile(fs::path(tmpl) / image_name(), fs::path(tmpl));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The portal's image: where its answer said, and as it was checked there.
struct PortalImage {
    fs::path path;
    CheckedImage checked;
};

// The blocking part of the portal's way, on a thread of its own: the bus connection belongs
// to that thread, and the user may take as long as they like.
Result<PortalImage> portal_capture_blocking() {
    auto p = portal::open_portal(kScreenshotInterface);
    if (!p) return fail(std::move(p).error().context(std::string(kPortalCallFailed)));
    portal::VariantMap options{{"interactive", sdbus::Variant(true)}, {"modal", sdbus::Variant(true)}};
    auto response = portal::request(*p, kScreenshotInterface, "Screenshot", std::move(options), std::string());
    if (!response) return fail(std::move(response).error().context(std::string(kPortalCallFailed)));
    if (response->code != 0)
        return fail(ErrorChain(portal::response_error_text(response->code)).context(std::string(kPortalRefused)));
    std::string uri;
    try {
        auto it = response->results.find("uri");
        if (it == response->results.end() || !it->second.containsValueOfType<std::string>())
            return fail(ErrorChain("the response holds no uri").context(std::string(kPortalRefused)));
        uri = it->second.get<std::string>();
    } catch (const sdbus::Error& e) {
        return fail(portal::bus_error(e).context(std::string(kPortalRefused)));
    }
    auto path = local_path_from_uri(uri);
    if (!path) return fail(std::move(path).error());
    auto checked = open_checked_image(*path);
    if (!checked) return fail(std::move(checked).error());
    if (!*checked) return fail("截图文件不存在或为空: " + display_path(*path));
    return PortalImage{std::move(path).value(), std::move(**checked)};
}

// open_checked_image on a thread of its own, as the portal's way checks inside its blocking
// job: however long a file takes to check, the runtime's threads go on serving the socket.
Task<Result<std::optional<CheckedImage>>> check_off_runtime(fs::path path) {
    auto job = [path = std::move(path)] { return open_checked_image(path); };
    try {
        co_return co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        // No thread could be had for the check.
        co_return fail(ErrorChain(e.what()));
    }
}

}  // namespace

ScreenshotFile& ScreenshotFile::operator=(ScreenshotFile&& o) noexcept {
    if (this != &o) {
        remove();
        image_ = std::move(o.image_);
        private_dir_ = std::move(o.private_dir_);
        checked_ = std::move(o.checked_);
        o.image_.clear();
        o.private_dir_.reset();
    }
    return *this;
}

void ScreenshotFile::remove() {
    if (!image_.empty() && (!checked_ || checked_.named_by(image_))) ::unlink(image_.c_str());
    checked_ = CheckedImage();
    if (private_dir_) {
        std::error_code ec;
        fs::remove_all(*private_dir_, ec);
    }
    image_.clear();
    private_dir_.reset();
}

bool use_spectacle(const char* current_desktop, const char* path_env) {
    if (!current_desktop || !valid_utf8(current_desktop)) return false;
    std::string desktop(current_desktop);
    for (char& c : desktop)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (desktop.find("KDE") == std::string::npos || !path_env) return false;
    std::string_view rest = path_env;
    for (;;) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        fs::path candidate = dir.empty() ? fs::path("spectacle") : fs::path(dir) / "spectacle";
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

Result<fs::path> local_path_from_uri(std::string_view uri) {
    auto non_local = [&] { return fail("截图返回了非本地文件 URI: " + std::string(uri)); };
    size_t colon = uri.find(':');
    if (colon == std::string_view::npos || ascii_lower(uri.substr(0, colon)) != "file") return non_local();
    std::string_view rest = uri.substr(colon + 1);
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && ascii_lower(host) != "localhost") return non_local();
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!rest.starts_with('/')) return non_local();
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
        int hi = 0, lo = 0;
        if (rest[i] == '%' && i + 2 < rest.size() && (hi = hex_value(rest[i + 1])) >= 0 &&
            (lo = hex_value(rest[i + 2])) >= 0) {
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            decoded.push_back(rest[i]);
        }
    }
    // No file has a NUL in its path; the system calls would see a shorter, other path.
    if (decoded.find('\0') != std::string::npos) return non_local();
    return fs::path(decoded);
}

Task<Result<ScreenshotFile>> capture_with_spectacle(std::chrono::milliseconds limit) {
    auto prepared = spectacle_image();
    if (!prepared) co_return fail(std::move(prepared).error());
    ScreenshotFile image = std::move(prepared).value();
    // An old file at the name must not pass for the new screenshot.
    ::unlink(image.path().c_str());

    SpawnOptions options;
    options.argv = {"spectacle", "-r", "-b", "-n", "-o", image.path().string()};
    options.inherit_stdin = true;
    auto child = spawn(options);
    if (!child) co_return fail(std::move(child).error().context(std::string(kSpectacleFailed)));
    auto ended = co_await wait_child(*child, limit);
    if (!ended) co_return fail(std::move(ended).error().context(std::string(kSpectacleFailed)));
    if (!*ended) {
        // Left to finish on its own; reaped whenever it ends.
        child->detach();
        co_return fail(ErrorChain("deadline has elapsed").context("Spectacle 截图超时"));
    }
    // The exit status says nothing reliable: only the file counts.
    auto checked = co_await check_off_runtime(image.path());
    if (!checked) co_return fail(std::move(checked).error());
    if (!*checked) co_return fail("截图已取消（Spectacle 未生成图片）");
    image.set_checked(std::move(**checked));
    co_return image;
}

Task<Result<ScreenshotFile>> capture_with_portal() {
    auto job = [] {
        try {
            return portal_capture_blocking();
        } catch (const std::exception& e) {
            return Result<PortalImage>(fail(ErrorChain(e.what()).context(std::string(kPortalCallFailed))));
        }
    };
    std::optional<Result<PortalImage>> image;
    try {
        image.emplace(co_await run_blocking(std::move(job)));
    } catch (const std::exception& e) {
        // No thread could be had for the wait.
        co_return fail(ErrorChain(e.what()).context(std::string(kPortalCallFailed)));
    }
    if (!*image) co_return fail(std::move(*image).error());
    PortalImage got = std::move(*image).value();
    co_return ScreenshotFile(std::move(got.path), std::nullopt, std::move(got.checked));
}

Task<Result<ScreenshotFile>> capture_screenshot() {
    if (use_spectacle(std::getenv("XDG_CURRENT_DESKTOP"), std::getenv("PATH"))) co_return co_await capture_with_spectacle();
    co_return co_await capture_with_portal();
}

}  // namespace qw
