// The popup process host against a stand-in popup: starting on the first show, dropping
// update and hide while none runs, noticing an ended popup, restarting after a failed write.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "popup_host.hpp"
#include "support/popup_stand_in.hpp"
#include "support/test_support.hpp"
#include "support/x11.hpp"

using qwtest::StandInPopup;

namespace {

// Puts the stand-in first on PATH (the test programs have no quillwing-popup beside them).
class PopupHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the daemon: a write to an ended popup fails instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(qw::popup_program_for(std::nullopt), "quillwing-popup");
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (popup.dir().string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

    static qw::Json status(const std::string& s) { return qw::Json{{"status_text", s}}; }
    static std::string line(const std::string& kind, const std::string& s) {
        return qw::popup_message_line(status(s), kind).substr(0, qw::popup_message_line(status(s), kind).size() - 1);
    }
    void wait_until_ended(qw::PopupHost& host) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (host.child->alive->load()) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the reaper never noticed the end";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    qwtest::TempDir dir;
    StandInPopup popup{dir.path / "bin"};
    std::string old_path;
};

TEST_F(PopupHostTest, UpdateAndHideBeforeAnyShowStartNothing) {
    qw::PopupHost host;
    qw::popup_update(host, status("early"));
    qw::popup_send(host, qw::Json(), "hide", false);
    EXPECT_FALSE(host.child.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(popup.pids().empty());
    EXPECT_TRUE(popup.lines().empty());
}

TEST_F(PopupHostTest, FirstShowStartsThePopupAndLaterMessagesReachTheSameOne) {
    qw::PopupHost host;
    qw::popup_send(host, status("one"), "show", true);
    qw::popup_update(host, status("two"));
    qw::popup_send(host, status("ignored fields"), "hide", false);
    qw::popup_send(host, status("three"), "show", true);
    ASSERT_TRUE(popup.wait_for_lines(4));
    EXPECT_EQ(popup.lines(), (std::vector<std::string>{line("show", "one"), line("update", "two"), "{\"kind\":\"hide\"}",
                                                        line("show", "three")}));
    EXPECT_EQ(popup.pids().size(), 1u);
}

TEST_F(PopupHostTest, EndedPopupDropsUpdatesAndIsRestartedByTheNextShow) {
    qw::PopupHost host;
    popup.exit_after_next_line();
    qw::popup_send(host, status("last words"), "show", true);
    ASSERT_TRUE(popup.wait_for_lines(1));
    wait_until_ended(host);

    qw::popup_update(host, status("lost"));
    EXPECT_FALSE(host.child.has_value());  // the ended child was dropped, none started
    qw::popup_send(host, qw::Json(), "hide", false);
    EXPECT_FALSE(host.child.has_value());

    qw::popup_send(host, status("again"), "show", true);
    ASSERT_TRUE(popup.wait_for_lines(2));
    EXPECT_EQ(popup.lines(), (std::vector<std::string>{line("show", "last words"), line("show", "again")}));
    EXPECT_EQ(popup.pids().size(), 2u);
}

TEST_F(PopupHostTest, FailedShowIsWrittenAgainToANewPopup) {
    qw::PopupHost host;
    popup.go_deaf_after_next_line();  // alive, but its input is closed: the next write fails
    qw::popup_send(host, status("first"), "show", true);
    ASSERT_TRUE(popup.wait_for_lines(1));
    ASSERT_TRUE(popup.wait_deafened());

    qw::popup_send(host, status("retried"), "show", true);
    ASSERT_TRUE(popup.wait_for_lines(2));
    EXPECT_EQ(popup.lines(), (std::vector<std::string>{line("show", "first"), line("show", "retried")}));
    EXPECT_EQ(popup.pids().size(), 2u);
    ASSERT_TRUE(host.child.has_value());
    EXPECT_TRUE(host.child->alive->load());
}

TEST_F(PopupHostTest, FailedUpdateIsLostAndStartsNothing) {
    qw::PopupHost host;
    popup.go_deaf_after_next_line();
    qw::popup_send(host, status("first"), "show", true);
    ASSERT_TRUE(popup.wait_deafened());

    qw::popup_update(host, status("lost"));
    EXPECT_FALSE(host.child.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(popup.pids().size(), 1u);
    EXPECT_EQ(popup.lines().size(), 1u);
}

TEST_F(PopupHostTest, MissingProgramDropsTheShowAndTheNextShowTriesAgain) {
    ::setenv("PATH", (dir.path / "empty").c_str(), 1);
    qw::PopupHost host;
    qw::popup_send(host, status("nowhere"), "show", true);
    EXPECT_FALSE(host.child.has_value());
    auto spawned = qw::spawn_popup_process();
    ASSERT_FALSE(spawned);
    EXPECT_TRUE(qw::is_not_found(spawned.error())) << spawned.error().display();

    ::setenv("PATH", popup.dir().c_str(), 1);
    qw::popup_send(host, status("found"), "show", true);
    ASSERT_TRUE(popup.wait_for_lines(1));
    EXPECT_EQ(popup.lines(), std::vector<std::string>{line("show", "found")});
}

// A popup that stops reading (stopped, hung, slow) must hold up no sender: the lines wait
// for it and reach it whole and in order once it reads again.
TEST_F(PopupHostTest, StoppedPopupHoldsUpNoSenderAndGetsEveryLineInOrderLater) {
    qw::PopupHost host;
    qw::popup_send(host, status("first"), "show", true);
    ASSERT_TRUE(popup.wait_for_lines(1));
    ASSERT_EQ(popup.pids().size(), 1u);
    pid_t pid = popup.pids()[0];
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    // Far more than a pipe holds.
    std::vector<std::string> sent{line("show", "first")};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < 24; ++i) {
            std::string text = std::to_string(i) + ":" + std::string(16'000, 'x');
            qw::popup_send(host, status(text), i % 2 ? "update" : "show", true);
        }
        done = true;
    });
    for (int i = 0; i < 24; ++i) sent.push_back(line(i % 2 ? "update" : "show", std::to_string(i) + ":" + std::string(16'000, 'x')));
    bool returned = qwtest::eventually([&] { return done.load(); }, std::chrono::seconds(20));
    ::kill(pid, returned ? SIGCONT : SIGKILL);  // a blocked sender is freed only by the popup's end
    sender.join();
    ASSERT_TRUE(returned) << "a send waited for the stopped popup";

    ASSERT_TRUE(popup.wait_for_lines(sent.size(), std::chrono::seconds(60)));
    auto got = popup.lines();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "line " << i << " differs";
    EXPECT_EQ(popup.pids().size(), 1u);
}

// Killed while lines wait for it: the waiting lines go with it, and the next show reaches a
// new popup.
TEST_F(PopupHostTest, PopupKilledWithLinesWaitingIsReplacedByTheNextShow) {
    qw::PopupHost host;
    qw::popup_send(host, status("first"), "show", true);
    ASSERT_TRUE(popup.wait_for_lines(1));
    pid_t pid = popup.pids()[0];
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < 8; ++i) qw::popup_update(host, status(std::string(16'000, 'y')));
        done = true;
    });
    bool returned = qwtest::eventually([&] { return done.load(); }, std::chrono::seconds(20));
    ::kill(pid, SIGKILL);
    sender.join();
    ASSERT_TRUE(returned) << "a send waited for the stopped popup";
    {
        std::lock_guard l(host.m);
        ASSERT_TRUE(host.child.has_value());
    }
    wait_until_ended(host);

    qw::popup_send(host, status("after"), "show", true);
    ASSERT_TRUE(popup.wait_for_lines(2));
    EXPECT_EQ(popup.lines().back(), line("show", "after"));
    EXPECT_EQ(popup.pids().size(), 2u);
}

TEST(PopupProgram, BesideTheExecutableIsPreferred) {
    qwtest::TempDir dir;
    qwtest::write_text(dir.path / "quillwing", "");
    EXPECT_EQ(qw::popup_program_for(dir.path / "quillwing"), "quillwing-popup");
    // Any kind of entry counts, even a dangling link.
    std::filesystem::create_symlink(dir.path / "nowhere", dir.path / "quillwing-popup");
    EXPECT_EQ(qw::popup_program_for(dir.path / "quillwing"), (dir.path / "quillwing-popup").string());
}

}  // namespace
