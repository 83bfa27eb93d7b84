// The non-blocking pipe writer against real pipes whose reading end the test holds: sends
// never wait for the reader, waiting bytes arrive whole and in order, the bound drops only
// older whole lines, and a reader gone shows as a failed send.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include "pipe_writer.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;

constexpr size_t kLine = 16'384;

struct Pipe {
    Pipe() {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_end = qw::UniqueFd(fds[0]);
        write_end = qw::UniqueFd(fds[1]);
    }
    // Reads until the write end closes, or `bytes` have come, or nothing comes for 10 s.
    std::string read(size_t bytes = SIZE_MAX) {
        std::string out;
        char buf[65536];
        while (out.size() < bytes) {
            pollfd p{read_end.get(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) break;
            ssize_t n = ::read(read_end.get(), buf, std::min(sizeof buf, bytes - out.size()));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    qw::UniqueFd read_end, write_end;
};

std::unique_ptr<qw::PipeWriter> start(Pipe& p, size_t max_waiting) {
    auto w = qw::PipeWriter::start(std::move(p.write_end), max_waiting, "test-writer");
    if (!w) throw std::runtime_error(w.error().display());
    return std::move(w).value();
}

std::string numbered(int i) {
    std::string head = std::to_string(i) + ":";
    return head + std::string(kLine - head.size() - 1, 'x') + "\n";
}

// The numbers of the lines in the text, each checked to be whole.
std::vector<int> numbers_of_whole_lines(const std::string& text) {
    std::vector<int> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        EXPECT_EQ(nl + 1 - at, kLine) << "a cut line after " << (out.empty() ? -1 : out.back());
        out.push_back(std::stoi(text.substr(at, text.find(':', at) - at)));
    }
    EXPECT_EQ(at, text.size()) << "a line without its end";
    return out;
}

TEST(PipeWriter, SendsNeverWaitForTheReaderAndEverythingArrivesInOrder) {
    Pipe p;
    auto w = start(p, 8u << 20);
    // Sixteen pipes' worth while nobody reads: every send returns at once.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(w->send(numbered(i)).ok());
    EXPECT_GT(w->waiting(), 0u);
    std::vector<int> expected(64);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(numbers_of_whole_lines(p.read(64 * kLine)), expected);
    EXPECT_TRUE(qwtest::eventually([&] { return w->waiting() == 0; }));
}

TEST(PipeWriter, BoundDropsTheOldestWaitingLinesButKeepsTheNewest) {
    Pipe p;
    auto w = start(p, 4 * kLine);
    size_t dropped = 0;
    for (int i = 0; i < 40; ++i) {
        auto sent = w->send(numbered(i));
        ASSERT_TRUE(sent.ok());
        dropped += *sent;
        EXPECT_LE(w->waiting(), 4 * kLine);
    }
    EXPECT_GT(dropped, 0u);
    // A line larger than the bound still waits whole, alone or behind a begun one.
    std::string big = "40:" + std::string(8 * kLine - 4, 'y') + "\n";
    dropped = w->send(big).value_or(0);
    EXPECT_GT(dropped, 0u);
    EXPECT_GE(w->waiting(), big.size());
    EXPECT_LE(w->waiting(), big.size() + kLine);
}

TEST(PipeWriter, WaitingLinesAreDeliveredWithinTheBoundAndTheNewestArrives) {
    Pipe p;
    auto w = start(p, 4 * kLine);
    size_t dropped = 0;
    for (int i = 0; i < 40; ++i) dropped += w->send(numbered(i)).value_or(0);
    std::string got;
    // Read until the newest line has come whole.
    for (;;) {
        size_t newest = got.find("\n39:");
        if (newest != std::string::npos && got.size() >= newest + 1 + kLine) break;
        std::string more = p.read(kLine);
        ASSERT_FALSE(more.empty()) << "the newest line never came";
        got += more;
    }
    std::vector<int> numbers = numbers_of_whole_lines(got);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "a line came twice";
    EXPECT_EQ(numbers.size() + dropped, 40u);
    EXPECT_EQ(numbers.back(), 39);
}

TEST(PipeWriter, AReaderGoneFailsTheSendsAtOnceOrAfterTheWaitingBytes) {
    {
        Pipe p;
        auto w = start(p, 8u << 20);
        p.read_end.reset();
        EXPECT_FALSE(w->send("line\n").ok());
        EXPECT_FALSE(w->send("again\n").ok());
    }
    {
        Pipe p;
        auto w = start(p, 8u << 20);
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(w->send(numbered(i)).ok());
        ASSERT_GT(w->waiting(), 0u);
        p.read_end.reset();
        // The writer's thread meets the closed end; the next send reports it.
        EXPECT_TRUE(qwtest::eventually([&] { return w->waiting() == 0; }));
        EXPECT_FALSE(w->send("after\n").ok());
    }
}

TEST(PipeWriter, DroppingTheWriterClosesThePipeAtOnceEvenWithBytesWaiting) {
    Pipe p;
    auto w = start(p, 8u << 20);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(w->send(numbered(i)).ok());
    auto before = std::chrono::steady_clock::now();
    w.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // The reader sees what the pipe held, then the end.
    std::string got = p.read();
    EXPECT_LT(got.size(), 16 * kLine);
    pollfd pf{p.read_end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 0), 1);
    char c;
    EXPECT_EQ(::read(p.read_end.get(), &c, 1), 0);
}

}  // namespace
