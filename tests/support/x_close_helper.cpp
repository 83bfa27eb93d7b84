// qw-x-close [--when-mapped] WINDOW: asks an X window to close as a window manager does, with
// the WM_DELETE_WINDOW client message; exits 0 once the server has taken the request. With
// --when-mapped it first waits (up to 20 s) for the window to be mapped and then sends the
// request at once, so that the request follows the mapping within a millisecond or two.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return a;
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
    auto* reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    bool mapped = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return mapped;
}

}  // namespace

int main(int argc, char** argv) {
    bool when_mapped = argc == 3 && std::string(argv[1]) == "--when-mapped";
    if (argc != 2 && !when_mapped) return 2;
    xcb_window_t window = static_cast<xcb_window_t>(std::stoul(argv[argc - 1], nullptr, 0));
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    if (when_mapped) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!viewable(c, window)) {
            if (std::chrono::steady_clock::now() > until) return 1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom(c, "WM_PROTOCOLS");
    ev.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    // A round trip: the server has taken the event when the answer comes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return 0;
}
