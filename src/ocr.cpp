/*
 * Runs the screen-text action as one coroutine: hide the popup, pause, capture an area, recognise
 * its text with a tesseract child process and pass the text on to translation. Every failure ends
 * in the popup: a failed screenshot as a status line, a failed recognition as error text in the
 * result with status_error set. The shared view state is reset from the loaded config, or the
 * defaults when loading fails, before the popup shows again. Logging and state writes sit in plain
 * helper functions that the coroutines call.
 */
#include "ocr.hpp"

#include "async_process.hpp"
#include "config.hpp"
#include "fsutil.hpp"
#include "i18n.hpp"
#include "log.hpp"
#include "popup_messages.hpp"
#include "screenshot.hpp"
#include "text.hpp"
#include "translate_show.hpp"

namespace qw {

namespace {

constexpr std::string_view kTarget = "quillwing::engine";

// Plain functions: g++ 12 cannot keep braced lists alive across a coroutine's suspension.
std::string screenshot_failed(const ErrorChain& e) {
    log::warn_failure(kTarget, "截图失败", e);
    // The same full chain goes to the WARN log and into the status text the user sees.
    return localized_text("status.screenshot_failed", {{"error", e.display()}});
}

void log_captured(const std::filesystem::path& p) { log::info(kTarget, "截图完成", {{"path", display_path(p)}}); }

void log_recognized(const std::string& text) {
    log::info(kTarget, "OCR 完成", {{"chars", std::to_string(utf8_length(text))}});
}

void show_recognition_failure(EngineState& state, const ErrorChain& e) {
    // The log gets only the outermost text; the popup shows the whole chain through result_text.
    log::warn(kTarget, "OCR 失败", {{"error", e.outer()}});
    write_shared_string(state.result_text, e.display());
    state.status_error.store(true);
}

// A fresh view for the recognised text; `favorited` keeps its value.
void reset_view(EngineState& state, const Config& config) {
    write_shared_string(state.source_text, "");
    write_shared_string(state.result_text, "");
    write_shared_string(state.source_lang, config.source_lang);
    write_shared_string(state.target_lang, config.target_lang);
    write_shared_string(state.provider_text, summarize_provider(config.providers));
    // Clears an error flag that an earlier run may have left set.
    state.status_error.store(false);
}

}  // namespace

Task<Result<std::string>> recognize_text(const CheckedImage& image, std::string langs) {
    // Given by its descriptor, not its name: the name could stand for another file by now,
    // and tesseract would fetch a name holding "://" as a URL.
    constexpr int kImageFd = 3;
    // The child gets the image descriptor as its descriptor 3 and opens the file through
    // child_path(3); stdin is inherited.
    SpawnOptions options;
    options.argv = {"tesseract", CheckedImage::child_path(kImageFd), "stdout", "-l", std::move(langs)};
    options.inherit_stdin = true;
    options.pass_fds = {{image.fd.get(), kImageFd}};
    auto ran = co_await run_captured(std::move(options));
    // The process could not be started, for example with no tesseract installed; the install hint
    // is added as context.
    if (!ran) co_return fail(std::move(ran).error().context("启动 tesseract 失败（请安装 tesseract-ocr）"));
    // On an unsuccessful exit the message carries tesseract's stderr, read as lossy UTF-8 and
    // trimmed.
    if (!ran->status.success())
        co_return fail("tesseract 失败: " + std::string(trim_unicode_whitespace(utf8_lossy(ran->err))));
    std::string text(trim_unicode_whitespace(utf8_lossy(ran->out)));
    // Output of only whitespace counts the same as no output.
    if (text.empty()) co_return fail("未识别到文字");
    co_return text;
}

Task<void> ocr_translate(EngineState& state, PopupHost& host) {
    popup_hide(state, host);
    // Lets the popup leave the screen before the area is picked.
    co_await sleep_for(std::chrono::milliseconds(120));
    log::info(kTarget, "开始截图");
    auto shot = co_await capture_screenshot();
    if (!shot) {
        std::string status = screenshot_failed(shot.error());
        co_await show_status(state, host, std::move(status));
        co_return;
    }
    ScreenshotFile image = std::move(shot).value();
    log_captured(image.path());

    auto loaded = load_config();
    // A config that fails to load falls back to the defaults without a message, so the action
    // still runs.
    Config config = loaded ? std::move(loaded).value() : default_config();
    reset_view(state, config);
    co_await popup_show(state, host, true, localized_text("status.ocr_running"));

    // `image` lives in this frame until after this await returns, which meets recognize_text's
    // rule that it outlive the task.
    auto text = co_await recognize_text(image.checked(), config.ocr_langs);
    // The file is deleted right after recognition, whether or not it succeeded, and before the
    // translation starts.
    image.remove();
    if (text) {
        log_recognized(*text);
        co_await translate_and_show(state, host, std::move(text).value());
    } else {
        show_recognition_failure(state, text.error());
        co_await popup_show(state, host, false, localized_text("status.ocr_failed"));
    }
}

}  // namespace qw
