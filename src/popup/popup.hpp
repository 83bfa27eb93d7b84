// The popup program: start-up and exit, the reader of the daemon's command stream on standard
// input, show/update/hide, the dismiss rules with their grace time, and the idle exit. The
// window itself is the markup in ui/; this module sets its properties and handles its signals.
#pragma once

#include <QPointer>
#include <QQuickWindow>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json_util.hpp"

class QQmlEngine;
class QTimer;

namespace qw::popup {

inline constexpr std::string_view LOG_TARGET = "quillwing_popup::popup";
// Dismiss requests this soon after a show are dropped (the focus dance of a new window).
inline constexpr std::chrono::milliseconds DISMISS_GRACE{280};
// A hidden popup ends itself after this long without a show.
inline constexpr std::chrono::milliseconds IDLE_EXIT{45'000};

// Shared by the window's callbacks and every command posted from the stdin thread.
struct PopupState {
    std::atomic<bool> visible{false};
    std::mutex grace_mutex;
    std::chrono::steady_clock::time_point dismiss_grace_until = std::chrono::steady_clock::now();

    std::chrono::steady_clock::time_point grace_until() {
        std::lock_guard l(grace_mutex);
        return dismiss_grace_until;
    }
    void set_grace_until(std::chrono::steady_clock::time_point t) {
        std::lock_guard l(grace_mutex);
        dismiss_grace_until = t;
    }
};

// Weak handle of the window; dereferenced on the UI thread only.
using PopupHandle = QPointer<QQuickWindow>;

// The window component with the engine that built it (the engine outlives the window).
struct PopupWindow {
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    PopupWindow();
    PopupWindow(PopupWindow&&) noexcept;
    PopupWindow& operator=(PopupWindow&&) noexcept;
    ~PopupWindow();
};

// The program's main function; returns the exit status.
int popup_main();

// Creates the window component (not shown). Needs a QGuiApplication.
Result<PopupWindow> create_popup_window();
// Connects the window's signals and close request to the handlers.
void wire_callbacks(QQuickWindow& window, const std::shared_ptr<PopupState>& state);

// Body of the "popup-stdin" thread: hands each command line of standard input to `on_command`,
// in order, and returns at the end of the input.
void read_stdin_commands(const std::function<void(Json)>& on_command);
// Runs one command of the stream on the UI thread.
void handle_popup_command(const Json& message, const PopupHandle& window, PopupState& state);
// Copies the known fields that are present with the right JSON type into the properties.
void apply_fields(QQuickWindow& window, const Json& fields);
std::optional<std::string> field_str(const Json& fields, std::string_view key);
std::optional<bool> field_bool(const Json& fields, std::string_view key);

void dismiss_popup(const PopupHandle& window, PopupState& state);
void hide_popup(const PopupHandle& window, PopupState& state);
void on_idle_timeout();
// The UI thread's idle timer, created on first use.
QTimer* idle_timer();
// Destroys the idle timer while the application object still exists.
void release_idle_timer();

}  // namespace qw::popup
