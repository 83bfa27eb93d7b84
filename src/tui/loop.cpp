// The terminal UI's event loop (declared in app.hpp beside the state it drives).
#include <chrono>
#include <variant>

#include "tui/app.hpp"
#include "tui/draw.hpp"

namespace qw::tui {

Status run_app(App& app, Terminal& terminal, EventSource& events, const volatile int* stop) {
    using namespace std::chrono_literals;
    send_initial_requests(app);
    for (;;) {
        if (stop && *stop) return {};
        if (app.dirty) {
            if (auto r = terminal.draw([&](Buffer& buf) { draw_tui(app, buf); }); !r) return r;
            app.dirty = false;
        }
        if (drain_replies(app)) app.dirty = true;
        // A reply just applied is drawn at once (the socket thread's wake-up brought the loop
        // here); otherwise wait for the terminal, a reply or the 60 ms tick.
        auto event = events.next(app.dirty ? 0ms : 60ms);
        if (!event) return fail(std::move(event).error());
        if (!*event) continue;
        if (const auto* key = std::get_if<KeyEvent>(&**event)) {
            if (!handle_key_event(app, *key)) return {};
            app.dirty = true;
        } else if (const auto* paste = std::get_if<PasteEvent>(&**event)) {
            handle_paste(app, paste->text);
        } else {
            app.dirty = true;  // resize
        }
    }
}

}  // namespace qw::tui
