// Helpers for tests that drive real windows: an Xvfb server on a display it picks itself, X
// client tools run against it, screenshots parsed from binary PPM, and polling until a
// condition holds.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.hpp"
#include "test_support.hpp"

namespace qwtest {

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 8s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// An Xvfb server on a display number it picks itself.
class XServer {
public:
    XServer() {
        qw::SpawnOptions o;
        // No reset when the last client leaves: a client connecting during a reset is refused.
        o.argv = {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        o.pipe_stdout = true;
        o.null_stderr = true;
        auto c = qw::spawn(o);
        if (!c) throw std::runtime_error("cannot start Xvfb: " + c.error().display());
        child_ = std::move(c).value();
        std::string number;
        char ch;
        pollfd pfd{child_.stdout_fd().get(), POLLIN, 0};
        while (::poll(&pfd, 1, 15000) > 0 && ::read(pfd.fd, &ch, 1) == 1 && ch != '\n') number.push_back(ch);
        if (number.empty()) throw std::runtime_error("Xvfb reported no display");
        display_ = ":" + number;
    }
    ~XServer() { child_.kill(SIGTERM), child_.wait(); }
    const std::string& display() const { return display_; }

    // Runs an X client tool to its end and returns its standard output.
    std::string tool(std::vector<std::string> argv) const {
        qw::SpawnOptions o;
        o.argv = std::move(argv);
        o.env_set = {{"DISPLAY", display_}};
        auto r = qw::run_to_end(o, "", 20s);
        if (!r) throw std::runtime_error("cannot run " + o.argv[0] + ": " + r.error().display());
        return r->out;
    }

private:
    qw::Child child_;
    std::string display_;
};

// The text without its white space: the popup wraps at any character, so a word can be split
// over two lines, and a phrase is looked for with its blanks taken out on both sides.
inline std::string without_blanks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

// What tesseract reads in a rectangle of a window (window coordinates), without its white
// space. The popup draws light text on a dark card, so the crop is negated and enlarged first.
inline std::string read_window_text(const XServer& x, const std::string& window, int x0, int y0, int w, int h,
                                    const std::string& langs = "eng") {
    TempDir dir;
    const std::string png = (dir.path / "crop.png").string();
    x.tool({"import", "-window", window, "-crop",
            std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x0) + "+" + std::to_string(y0),
            "+repage", "-negate", "-resize", "300%", "png:" + png});
    qw::SpawnOptions o;
    o.argv = {"tesseract", png, "stdout", "-l", langs, "--psm", "6"};
    o.env_set = {{"OMP_THREAD_LIMIT", "1"}};
    auto r = qw::run_to_end(o, "", 60s);
    if (!r) throw std::runtime_error("cannot run tesseract: " + r.error().display());
    return without_blanks(r->out);
}

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};
inline Rgb hex(uint32_t v) { return {static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)}; }

struct Image {
    int width = 0, height = 0;
    std::string pixels;  // RGB
    Rgb at(int x, int y) const {
        size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
                static_cast<unsigned char>(pixels[i + 2])};
    }
    // Pixels brighter than every colour of the header and footer: only the result text has them.
    int count_bright(int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
                Rgb p = at(x, y);
                n += std::min({p.r, p.g, p.b}) > 0xc0;
            }
        return n;
    }
    // Pixels of exactly `c` inside the rectangle.
    int count(Rgb c, int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) n += at(x, y) == c;
        return n;
    }
};

// Reads a binary PPM ("P6 w h 255" and the pixels).
inline Image parse_ppm(const std::string& data) {
    Image img;
    size_t pos = 0;
    std::vector<int> header;
    auto token = [&] {
        while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
        size_t start = pos;
        while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
        return data.substr(start, pos - start);
    };
    if (token() != "P6") throw std::runtime_error("not a PPM image");
    img.width = std::stoi(token());
    img.height = std::stoi(token());
    if (token() != "255") throw std::runtime_error("not an 8-bit PPM image");
    ++pos;
    img.pixels = data.substr(pos);
    if (img.pixels.size() < static_cast<size_t>(img.width) * img.height * 3) throw std::runtime_error("short PPM");
    return img;
}

}  // namespace qwtest
