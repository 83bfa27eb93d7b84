// Test helper: a Wayland client that owns the PRIMARY selection or the clipboard through
// wlr-data-control and offers exactly the MIME types it is given, in that order.
//
//   qw-wl-offer (--primary | --clipboard) [--type T]... [--data TEXT | --data-file FILE]
//               [--log FILE] [--hang]
//
// Prints "ready" once the compositor has taken the selection, then serves every request:
// each asked-for type is appended to the log as "send <type>", and the data is written
// (or, with --hang, the pipe is kept open and never written). Exits when the selection is
// taken over by another client.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

struct State {
    bool primary = true;
    std::vector<std::string> types;
    std::string data;
    std::string log;
    bool hang = false;
    bool cancelled = false;
    std::vector<int> held;
    zwlr_data_control_manager_v1* manager = nullptr;
    wl_seat* seat = nullptr;
};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* s = static_cast<State*>(data);
    if (!std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) && version >= 2 && !s->manager)
        s->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 2));
    if (!std::strcmp(interface, wl_seat_interface.name) && version >= 2 && !s->seat)
        s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 2));
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry{global, global_remove};

void send(void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
    auto* s = static_cast<State*>(data);
    if (!s->log.empty()) {
        if (FILE* f = std::fopen(s->log.c_str(), "a")) {
            std::fprintf(f, "send %s\n", mime);
            std::fclose(f);
        }
    }
    if (s->hang) {
        s->held.push_back(fd);
        return;
    }
    const char* p = s->data.data();
    size_t left = s->data.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
}
void cancelled(void* data, zwlr_data_control_source_v1*) { static_cast<State*>(data)->cancelled = true; }
const zwlr_data_control_source_v1_listener kSource{send, cancelled};

}  // namespace

int main(int argc, char** argv) {
    // A reader that stops early (the size cap) must not kill the owner with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    State s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--primary") s.primary = true;
        else if (a == "--clipboard") s.primary = false;
        else if (a == "--type") s.types.push_back(next());
        else if (a == "--data") s.data = next();
        else if (a == "--data-file") {
            s.data.clear();
            if (FILE* f = std::fopen(next().c_str(), "rb")) {
                char buf[65536];
                size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.data.append(buf, n);
                std::fclose(f);
            }
        } else if (a == "--log") s.log = next();
        else if (a == "--hang") s.hang = true;
        else {
            std::fprintf(stderr, "qw-wl-offer: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::perror("qw-wl-offer: connect");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistry, &s);
    wl_display_roundtrip(display);
    if (!s.manager || !s.seat) {
        std::fprintf(stderr, "qw-wl-offer: no data-control manager or seat\n");
        return 1;
    }
    auto* device = zwlr_data_control_manager_v1_get_data_device(s.manager, s.seat);
    auto* source = zwlr_data_control_manager_v1_create_data_source(s.manager);
    zwlr_data_control_source_v1_add_listener(source, &kSource, &s);
    for (const auto& t : s.types) zwlr_data_control_source_v1_offer(source, t.c_str());
    if (s.primary) zwlr_data_control_device_v1_set_primary_selection(device, source);
    else zwlr_data_control_device_v1_set_selection(device, source);
    if (wl_display_roundtrip(display) < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    while (!s.cancelled && wl_display_dispatch(display) >= 0) {
    }
    for (int fd : s.held) close(fd);
    wl_display_disconnect(display);
    return 0;
}
