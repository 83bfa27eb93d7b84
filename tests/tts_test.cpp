// Speech: the real espeak-ng (writing its sound to a file through a wrapper) behind a
// stand-in for Speech Dispatcher's spd-say.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>

#include "support/draining_runtime.hpp"
#include "support/test_support.hpp"
#include "tts.hpp"

namespace {

namespace fs = std::filesystem;

// Awaits the speech task on the runtime's thread and passes its status to the promise; the promise
// lives in speak(), which blocks on its future until this has run, so the pointer stays valid.
qw::Task<void> deliver(qw::Task<qw::Status> task, std::promise<qw::Status>* out) {
    out->set_value(co_await std::move(task));
}

// Splits the records written by printf '%s\0', where each argument ends in a NUL, so "-l\0en\0"
// gives {"-l", "en"} and an empty argument "\0" gives one empty string rather than nothing.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    for (size_t at = 0; at < s.size();) {
        size_t end = s.find('\0', at);
        out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

enum class SpdSay { Missing, Fails, Succeeds };

class SpeechTest : public ::testing::Test {
protected:
    // Each test gets its own bin directory; PATH is saved here and restored in TearDown because it
    // is changed for the whole process.
    void SetUp() override {
        bin = dir.path / "bin";
        fs::create_directories(bin);
        saved_path = std::getenv("PATH");
        // Only the stand-ins: a spd-say installed on the machine must not answer instead.
        ::setenv("PATH", bin.c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

    // The owner needs execute permission for the shebang script to be found and run through PATH.
    void script(const std::string& name, const std::string& body) {
        qwtest::write_text(bin / name, "#!/bin/sh\n" + body);
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    // Stands in for spd-say: records its arguments and exits as told.
    void spd_say(SpdSay how) {
        if (how == SpdSay::Missing) return;
        // Each argument is printed followed by a NUL, so arguments holding spaces, newlines or a
        // leading dash come back unchanged through split_nul.
        script("spd-say", "printf '%s\\0' \"$@\" > '" + (dir.path / "spd-args").string() + "'\nexit " +
                              (how == SpdSay::Fails ? "1" : "0") + "\n");
    }
    // The real espeak-ng, made to write its sound to a file instead of the sound card.
    void espeak_wrapper() {
        // Records the arguments the same way, then runs the real program with -w placed before the
        // given arguments so the sound goes to out.wav.
        script("espeak-ng", "printf '%s\\0' \"$@\" > '" + (dir.path / "espeak-args").string() + "'\nexec /usr/bin/espeak-ng -w '" +
                                wav().string() + "' \"$@\"\n");
    }
    // Returns nullopt when the program never ran, because the record file is only created by
    // running it; this tells "not run" apart from "run with no arguments".
    std::optional<std::vector<std::string>> args_of(const char* who) const {
        if (!fs::exists(dir.path / who)) return std::nullopt;
        return split_nul(qwtest::read_text(dir.path / who));
    }
    fs::path wav() const { return dir.path / "out.wav"; }

    // Blocks the test thread until the coroutine on the runtime has delivered the status.
    qw::Status speak(std::string text, std::string lang) {
        std::promise<qw::Status> slot;
        auto f = slot.get_future();
        asio::co_spawn(rt.executor(), deliver(qw::speak_text(std::move(text), std::move(lang)), &slot), asio::detached);
        return f.get();
    }

    qwtest::TempDir dir;
    fs::path bin;
    std::string saved_path;
    // Declared last, so the runtime is destroyed before the temporary directory it may still write
    // into.
    qwtest::DrainingRuntime rt{1};
};

using Args = std::vector<std::string>;

// A missing want_spd or want_espeak means that program must not have run at all.
TEST_F(SpeechTest, FallbackTable) {
    const std::string victim = (dir.path / "victim").string();
    struct Case {
        const char* name;
        SpdSay spd;
        bool espeak;
        std::string text, lang;
        std::optional<Args> want_spd, want_espeak;
        bool want_sound;
    } cases[] = {
        {"spd_say_fails_espeak_speaks_option_like_text_safely", SpdSay::Fails, true, "-w" + victim, "en-GB",
         Args{"-l", "en", "--", "-w" + victim}, Args{"-v", "en", "--", "-w" + victim}, true},
        {"spd_say_succeeds_espeak_not_run", SpdSay::Succeeds, true, "你好", "ZH-tw", Args{"-l", "zh", "--", "你好"},
         std::nullopt, false},
        {"spd_say_missing_espeak_speaks", SpdSay::Missing, true, "Hello there", "pt", std::nullopt,
         Args{"-v", "en", "--", "Hello there"}, true},
        {"voice_from_capital_code", SpdSay::Fails, true, "Guten Tag", "DE-at", Args{"-l", "de", "--", "Guten Tag"},
         Args{"-v", "de", "--", "Guten Tag"}, true},
        {"empty_text_passed_unchanged", SpdSay::Fails, true, "", "auto", Args{"-l", "en", "--", ""},
         Args{"-v", "en", "--", ""}, false},
        {"both_missing_is_silence", SpdSay::Missing, false, "Hello", "en", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin);
        fs::create_directories(bin);
        for (const char* f : {"spd-args", "espeak-args", "out.wav"}) fs::remove(dir.path / f);
        spd_say(c.spd);
        if (c.espeak) espeak_wrapper();

        auto r = speak(c.text, c.lang);
        // Every case counts as success, including the one where neither program exists: silence is
        // not an error.
        EXPECT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(args_of("spd-args"), c.want_spd);
        EXPECT_EQ(args_of("espeak-args"), c.want_espeak);
        if (c.want_sound) {
            std::string sound = qwtest::read_text(wav());
            // A WAV file starts with "RIFF", then four size bytes, then "WAVE" at offset 8; more
            // than 1000 bytes shows that real sound was written, not just a header.
            EXPECT_GT(sound.size(), 1000u);
            EXPECT_EQ(sound.substr(0, 4), "RIFF");
            EXPECT_EQ(sound.substr(8, 4), "WAVE");
        }
        // The first case passes "-w<victim>" as text after "--"; if either program took it as an
        // option, it would create this file.
        EXPECT_FALSE(fs::exists(victim));
    }
}

// The code is lower-cased and its first two letters are matched: "french" gives "fr", "zhx" gives
// "zh", while "z", "" and unsupported codes such as "pt" fall back to "en".
TEST(SpeechVoice, ChosenByPrefixOfTheLowerCasedCode) {
    struct Case {
        const char* lang;
        const char* voice;
    } cases[] = {
        {"zh-CN", "zh"}, {"zh-TW", "zh"}, {"ZH-cn", "zh"}, {"ja", "ja"}, {"JA", "ja"}, {"ko", "ko"},
        {"de", "de"},    {"de-AT", "de"}, {"fr", "fr"},    {"es", "es"}, {"ru", "ru"}, {"Ru", "ru"},
        {"en", "en"},    {"pt", "en"},    {"it", "en"},    {"auto", "en"}, {"", "en"}, {"z", "en"},
        {"french", "fr"}, {"zhx", "zh"},
    };
    for (const auto& c : cases) EXPECT_EQ(qw::voice_for(c.lang), c.voice) << c.lang;
}

}  // namespace
