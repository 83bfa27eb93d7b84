// The Wayland clipboard layer: libwayland-client loaded at run time, one connection to the
// compositor with its data-control manager and the data-control device of one seat, and the
// offers that device announces. One-off selection reads and the PRIMARY watch both sit on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <wayland-client-core.h>

#include "error.hpp"
#include "unique_fd.hpp"

namespace qw::wayland {

// The functions of libwayland-client the program uses, resolved with dlsym.
struct ClientLibrary {
    void* handle = nullptr;
    decltype(&::wl_display_connect) display_connect = nullptr;
    decltype(&::wl_display_disconnect) display_disconnect = nullptr;
    decltype(&::wl_display_roundtrip) display_roundtrip = nullptr;
    decltype(&::wl_display_flush) display_flush = nullptr;
    decltype(&::wl_display_get_fd) display_get_fd = nullptr;
    decltype(&::wl_display_get_error) display_get_error = nullptr;
    decltype(&::wl_display_prepare_read) display_prepare_read = nullptr;
    decltype(&::wl_display_read_events) display_read_events = nullptr;
    decltype(&::wl_display_cancel_read) display_cancel_read = nullptr;
    decltype(&::wl_display_dispatch_pending) display_dispatch_pending = nullptr;
    decltype(&::wl_proxy_marshal_flags) proxy_marshal_flags = nullptr;
    decltype(&::wl_proxy_add_listener) proxy_add_listener = nullptr;
    decltype(&::wl_proxy_destroy) proxy_destroy = nullptr;
    decltype(&::wl_proxy_get_version) proxy_get_version = nullptr;
};

inline constexpr std::string_view kClientLibraryNames[] = {"libwayland-client.so.0", "libwayland-client.so"};

// Loads the first of `names` that opens and has every function; the error names them all.
// The library stays loaded for the life of the process.
Result<const ClientLibrary*> load_client_library(std::span<const std::string_view> names);
// The process's library, loaded on first use from kClientLibraryNames (a failure is retried
// at the next call).
Result<const ClientLibrary*> client_library();

// One offer of a selection: its MIME types in the order the owner announced them.
struct Offer {
    wl_proxy* proxy = nullptr;
    std::vector<std::string> mime_types;
};

// A connection with a data-control device on the first seat. Blocking; one thread at a time.
class DataControl {
public:
    // Connects, binds ext-data-control-v1 at version 1 or else wlr-data-control-unstable-v1 at
    // `wlr_version` (2 for anything that needs the PRIMARY selection, else 1), binds the seats
    // and creates the device of the first, then waits until the current selections are known.
    // The error texts are the clipboard layer's own (English, with causes where known).
    static Result<std::unique_ptr<DataControl>> open(uint32_t wlr_version, bool need_primary);
    ~DataControl();
    DataControl(const DataControl&) = delete;
    DataControl& operator=(const DataControl&) = delete;

    // The offer that holds the PRIMARY selection (or the clipboard); none when it is empty.
    const Offer* current(bool primary) const { return primary ? primary_ : clipboard_; }
    // Asks the owner for the offer's data in `mime`; returns the read end of the pipe.
    Result<UniqueFd> receive(const Offer& offer, const std::string& mime);
    // Waits for the compositor to answer everything sent so far, handling its events.
    Status roundtrip();
    // Waits until the connection or `extra_fd` is readable and handles the events that came.
    // `extra_ready` tells whether `extra_fd` (a stop pipe, -1 for none) became readable.
    Status wait_and_dispatch(int extra_fd, bool& extra_ready);

    // Called after every selection (primary = false) or primary_selection event of the device.
    std::function<void(bool primary)> on_selection;

    struct Global {
        uint32_t name;
        std::string interface;
        uint32_t version;
    };

    struct Private {};
    explicit DataControl(Private) {}

private:
    Status fail_io();
    void set_current(bool primary, wl_proxy* offer);
    void drop_offer_if_unused(Offer* offer);

    friend struct Callbacks;
    const ClientLibrary* lib_ = nullptr;
    wl_display* display_ = nullptr;
    wl_proxy* registry_ = nullptr;
    wl_proxy* manager_ = nullptr;
    wl_proxy* device_ = nullptr;
    std::vector<wl_proxy*> seats_;
    std::vector<Global> globals_;
    std::vector<uint32_t> removed_;
    std::vector<std::unique_ptr<Offer>> offers_;
    Offer* clipboard_ = nullptr;
    Offer* primary_ = nullptr;
    bool finished_ = false;
};

}  // namespace qw::wayland
