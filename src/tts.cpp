#include "tts.hpp"

#include <exception>

#include "process.hpp"

namespace qw {

namespace {

// Runs the program with the daemon's own output streams and waits for it; false when it
// could not start or did not exit successfully.
bool run_and_wait(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    auto child = spawn(options);
    if (!child) return false;
    return child->wait().success();
}

}  // namespace

std::string voice_for(std::string_view lang) {
    std::string lower(lang);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* voice : {"zh", "ja", "ko", "de", "fr", "es", "ru"})
        if (lower.starts_with(voice)) return voice;
    return "en";
}

void speak_blocking(const std::string& text, const std::string& voice) {
    if (run_and_wait({"spd-say", "-l", voice, "--", text})) return;
    // "--" here too: a selected text such as "-w/home/u/.bashrc" would otherwise be an
    // option that overwrites that file with sound.
    (void)run_and_wait({"espeak-ng", "-v", voice, "--", text});
}

Task<Status> speak_text(std::string text, std::string lang) {
    auto job = [text = std::move(text), voice = voice_for(lang)]() -> Status {
        try {
            speak_blocking(text, voice);
            return {};
        } catch (const std::exception& e) {
            return fail(ErrorChain(e.what()).context("朗读任务失败"));
        }
    };
    try {
        co_return co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        // No thread could be had for the job.
        co_return fail(ErrorChain(e.what()).context("朗读任务失败"));
    }
}

}  // namespace qw
