/*
 * Loads libwayland-client at run time and talks to the compositor's data-control protocol to read
 * selections. load_locked opens the library and resolves its functions into a ClientLibrary record
 * that is never freed. DataControl::open connects and does a roundtrip to collect the registry
 * globals. It then binds the ext or else the wlr data-control manager and every seat of version 2
 * or more, creates the device on the first seat, and does a second roundtrip to learn the current
 * selections. The Callbacks listeners turn device events into Offer objects owned by offers_ and
 * update the clipboard and primary slots. receive and wait_and_dispatch then carry data transfers
 * and event handling.
 */
#include "wayland.hpp"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include <wayland-client-protocol.h>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace qw::wayland {

// Both data-control protocols have the same requests and events in the same order, so one set
// of opcodes and one listener layout serve both.
static_assert(EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE == ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
// Requests are always sent with the ZWLR opcodes, even on an ext proxy, which these equalities
// make valid.
static_assert(EXT_DATA_CONTROL_MANAGER_V1_DESTROY == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_DESTROY == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_OFFER_V1_RECEIVE == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(EXT_DATA_CONTROL_OFFER_V1_DESTROY == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);
// The wlr-typed listener tables are attached to ext proxies too, which needs identical layouts.
static_assert(sizeof(ext_data_control_device_v1_listener) == sizeof(zwlr_data_control_device_v1_listener));
static_assert(sizeof(ext_data_control_offer_v1_listener) == sizeof(zwlr_data_control_offer_v1_listener));

namespace {

constexpr const char* kCommunicationError = "Wayland compositor communication error";

// Returns whether the symbol was found, so the && chain in load_locked stops at the first missing
// one.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(::dlsym(handle, name));
    return slot != nullptr;
}

// Guards both g_process_library and loaded_libraries().
std::mutex g_library_mutex;
// Set only on success, so a failed load is tried again at the next client_library() call.
const ClientLibrary* g_process_library = nullptr;

// The loaded libraries' records, never unloaded nor freed, not even by the destructors that run
// at exit: proxies may outlive any one call, and a detached selection thread may still be
// calling through its record while the process ends.
std::deque<ClientLibrary>& loaded_libraries() {
    // A union does not destroy its member, so the deque survives static destruction at exit.
    // push_back on a deque keeps references to existing elements valid, so earlier returned
    // pointers stay good.
    union Kept {
        std::deque<ClientLibrary> list;
        Kept() : list() {}
        ~Kept() {}
    };
    static Kept kept;
    return kept.list;
}

// The caller holds g_library_mutex. The names are tried in order, and last_error keeps the most
// recent failure for the final message.
Result<const ClientLibrary*> load_locked(std::span<const std::string_view> names) {
    std::string last_error = "no library name given";
    for (std::string_view name : names) {
        std::string n(name);
        void* handle = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = ::dlerror();
            // Falls back to the library name when dlerror has no text.
            last_error = e ? e : n;
            continue;
        }
        ClientLibrary lib;
        lib.handle = handle;
        bool ok = resolve(handle, "wl_display_connect", lib.display_connect) &&
                  resolve(handle, "wl_display_disconnect", lib.display_disconnect) &&
                  resolve(handle, "wl_display_roundtrip", lib.display_roundtrip) &&
                  resolve(handle, "wl_display_flush", lib.display_flush) &&
                  resolve(handle, "wl_display_get_fd", lib.display_get_fd) &&
                  resolve(handle, "wl_display_get_error", lib.display_get_error) &&
                  resolve(handle, "wl_display_prepare_read", lib.display_prepare_read) &&
                  resolve(handle, "wl_display_read_events", lib.display_read_events) &&
                  resolve(handle, "wl_display_cancel_read", lib.display_cancel_read) &&
                  resolve(handle, "wl_display_dispatch_pending", lib.display_dispatch_pending) &&
                  resolve(handle, "wl_proxy_marshal_flags", lib.proxy_marshal_flags) &&
                  resolve(handle, "wl_proxy_add_listener", lib.proxy_add_listener) &&
                  resolve(handle, "wl_proxy_destroy", lib.proxy_destroy) &&
                  resolve(handle, "wl_proxy_get_version", lib.proxy_get_version);
        // A library missing any function is closed and the next name is tried.
        if (!ok) {
            const char* e = ::dlerror();
            last_error = e ? e : n + ": missing symbol";
            ::dlclose(handle);
            continue;
        }
        loaded_libraries().push_back(lib);
        return &loaded_libraries().back();
    }
    // Joins every name tried into the error's context. With no names, last_error is still its
    // initial text.
    std::string list;
    for (std::string_view name : names) {
        if (!list.empty()) list += "、";
        list += name;
    }
    return fail(ErrorChain(last_error).context("无法加载 Wayland 客户端库（" + list + "）"));
}

}  // namespace

// Does not touch g_process_library. Each successful call appends a new record.
Result<const ClientLibrary*> load_client_library(std::span<const std::string_view> names) {
    std::lock_guard lock(g_library_mutex);
    return load_locked(names);
}

Result<const ClientLibrary*> client_library() {
    std::lock_guard lock(g_library_mutex);
    // The cached record is returned without loading again.
    if (g_process_library) return g_process_library;
    auto r = load_locked(kClientLibraryNames);
    if (r) g_process_library = *r;
    return r;
}

// The listeners, as plain functions that libwayland-client calls with the user data it was given;
// nothing may unwind through its C frames.
struct Callbacks {
    // Every announced global is recorded. open scans them after the first roundtrip.
    static void global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) noexcept {
        auto* dc = static_cast<DataControl*>(data);
        dc->globals_.push_back({name, interface ? interface : "", version});
    }
    // Removed global names are recorded so that open can tell whether the chosen seat vanished.
    static void global_remove(void* data, wl_registry*, uint32_t name) noexcept {
        static_cast<DataControl*>(data)->removed_.push_back(name);
    }
    static void offer_mime(void* data, zwlr_data_control_offer_v1*, const char* mime) noexcept {
        if (mime) static_cast<Offer*>(data)->mime_types.emplace_back(mime);
    }
    // The offer comes before the selection event that names it. Its listener gets the Offer as
    // user data, so later MIME events fill mime_types, and offers_ owns it.
    static void data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) noexcept {
        auto* dc = static_cast<DataControl*>(data);
        auto offer = std::make_unique<Offer>();
        offer->proxy = reinterpret_cast<wl_proxy*>(id);
        dc->lib_->proxy_add_listener(offer->proxy, listener_table(kOfferListener), offer.get());
        dc->offers_.push_back(std::move(offer));
    }
    // A null id, meaning an empty selection, matches no offer, so set_current clears that slot.
    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) noexcept {
        static_cast<DataControl*>(data)->set_current(false, reinterpret_cast<wl_proxy*>(id));
    }
    static void primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) noexcept {
        static_cast<DataControl*>(data)->set_current(true, reinterpret_cast<wl_proxy*>(id));
    }
    static void finished(void* data, zwlr_data_control_device_v1*) noexcept { static_cast<DataControl*>(data)->finished_ = true; }

    // libwayland-client takes a listener as a mutable table of functions but never writes it.
    template <class L>
    static void (**listener_table(const L& l))(void) {
        return reinterpret_cast<void (**)(void)>(const_cast<L*>(&l));
    }

    static const wl_registry_listener kRegistryListener;
    static const zwlr_data_control_device_v1_listener kDeviceListener;
    static const zwlr_data_control_offer_v1_listener kOfferListener;
};

// Initialiser order must follow the listener struct's fields: data_offer, selection, finished,
// primary_selection.
const wl_registry_listener Callbacks::kRegistryListener{&Callbacks::global, &Callbacks::global_remove};
const zwlr_data_control_device_v1_listener Callbacks::kDeviceListener{
    &Callbacks::data_offer, &Callbacks::selection, &Callbacks::finished, &Callbacks::primary_selection};
const zwlr_data_control_offer_v1_listener Callbacks::kOfferListener{&Callbacks::offer_mime};

// A nonzero display error code is added as the OS cause. Without a display or a code, only the
// plain message remains.
Status DataControl::fail_io() {
    int e = display_ ? lib_->display_get_error(display_) : 0;
    ErrorChain err = e ? os_error(e).context(kCommunicationError) : ErrorChain(kCommunicationError);
    return fail(std::move(err));
}

Result<std::unique_ptr<DataControl>> DataControl::open(uint32_t wlr_version, bool need_primary) {
    auto lib = client_library();
    if (!lib) return fail(std::move(lib).error());
    // The Private tag limits construction to members while still allowing make_unique.
    auto dc = std::make_unique<DataControl>(Private{});
    dc->lib_ = *lib;
    const ClientLibrary& L = **lib;

    // Cleared so that a failed connect that sets no errno yields the message without an OS cause.
    errno = 0;
    dc->display_ = L.display_connect(nullptr);
    if (!dc->display_) {
        int e = errno;
        // With WAYLAND_SOCKET set, the connection uses the socket it names, hence the different
        // message.
        std::string message = std::getenv("WAYLAND_SOCKET") ? "Couldn't open the provided Wayland socket"
                                                             : "Couldn't connect to the Wayland compositor";
        return fail(e ? os_error(e).context(message) : ErrorChain(message));
    }

    auto* display = reinterpret_cast<wl_proxy*>(dc->display_);
    dc->registry_ = L.proxy_marshal_flags(display, WL_DISPLAY_GET_REGISTRY, &wl_registry_interface,
                                          L.proxy_get_version(display), 0, nullptr);
    if (!dc->registry_) return fail(dc->fail_io().error());
    L.proxy_add_listener(dc->registry_, Callbacks::listener_table(Callbacks::kRegistryListener), dc.get());
    // This roundtrip delivers the registry's global events into globals_.
    if (auto r = dc->roundtrip(); !r) return fail(std::move(r).error());

    // The registry bind request carries the global's name, the interface name and the version,
    // followed by a null slot for the new object.
    auto bind = [&](const Global& g, const wl_interface* iface, uint32_t version) {
        return L.proxy_marshal_flags(dc->registry_, WL_REGISTRY_BIND, iface, version, 0, g.name, iface->name, version,
                                     nullptr);
    };
    const Global* ext = nullptr;
    const Global* wlr = nullptr;
    for (const auto& g : dc->globals_) {
        // ext is preferred at version 1. wlr must reach wlr_version: with wlr_version 2 and a
        // compositor offering wlr at version 1, only ext can succeed.
        if (!ext && g.interface == "ext_data_control_manager_v1" && g.version >= 1) ext = &g;
        if (!wlr && g.interface == "zwlr_data_control_manager_v1" && g.version >= wlr_version) wlr = &g;
    }
    uint32_t manager_version = 0;
    bool is_ext = false;
    if (ext) {
        dc->manager_ = bind(*ext, &ext_data_control_manager_v1_interface, 1);
        manager_version = 1;
        is_ext = true;
    } else if (wlr) {
        dc->manager_ = bind(*wlr, &zwlr_data_control_manager_v1_interface, wlr_version);
        manager_version = wlr_version;
    } else {
        return fail("A required Wayland protocol (ext-data-control, or wlr-data-control version " +
                    std::to_string(wlr_version) + ") is not supported by the compositor");
    }
    if (!dc->manager_) return fail(dc->fail_io().error());

    // Every seat global of version 2 or more is bound. The device uses the first, whose name is
    // kept for the removal check.
    uint32_t first_seat_name = 0;
    for (const auto& g : dc->globals_) {
        if (g.interface != "wl_seat" || g.version < 2) continue;
        wl_proxy* seat = bind(g, &wl_seat_interface, 2);
        if (!seat) return fail(dc->fail_io().error());
        if (dc->seats_.empty()) first_seat_name = g.name;
        dc->seats_.push_back(seat);
    }
    if (dc->seats_.empty()) return fail("There are no seats");
    // ext always carries the primary selection; wlr does so only from version 2.
    if (need_primary && !is_ext && manager_version < 2) return fail("The compositor does not support primary selection");

    const wl_interface* device_iface =
        is_ext ? &ext_data_control_device_v1_interface : &zwlr_data_control_device_v1_interface;
    // The arguments are the null slot for the new device and the first bound seat.
    dc->device_ = L.proxy_marshal_flags(dc->manager_, ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE, device_iface,
                                        manager_version, 0, nullptr, dc->seats_.front());
    if (!dc->device_) return fail(dc->fail_io().error());
    L.proxy_add_listener(dc->device_, Callbacks::listener_table(Callbacks::kDeviceListener), dc.get());
    // The compositor announces the current selections right after the device is created.
    if (auto r = dc->roundtrip(); !r) return fail(std::move(r).error());
    // removed_ covers both roundtrips. If the first seat was withdrawn meanwhile, its device is
    // unusable.
    for (uint32_t removed : dc->removed_)
        if (removed == first_seat_name) return fail("The requested seat was not found");
    return dc;
}

// Also runs on every failure path of open, so each proxy is checked before use. The display is
// disconnected last because all proxies belong to it.
DataControl::~DataControl() {
    if (!lib_) return;
    const ClientLibrary& L = *lib_;
    for (auto& o : offers_)
        L.proxy_marshal_flags(o->proxy, ZWLR_DATA_CONTROL_OFFER_V1_DESTROY, nullptr, L.proxy_get_version(o->proxy),
                              WL_MARSHAL_FLAG_DESTROY);
    if (device_)
        L.proxy_marshal_flags(device_, ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY, nullptr, L.proxy_get_version(device_),
                              WL_MARSHAL_FLAG_DESTROY);
    if (manager_)
        L.proxy_marshal_flags(manager_, ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY, nullptr, L.proxy_get_version(manager_),
                              WL_MARSHAL_FLAG_DESTROY);
    // wl_seat at version 2 has no release request.
    for (wl_proxy* seat : seats_) L.proxy_destroy(seat);
    if (registry_) L.proxy_destroy(registry_);
    if (display_) L.display_disconnect(display_);
}

// A proxy not among offers_, including null, leaves the slot empty.
void DataControl::set_current(bool primary, wl_proxy* proxy) {
    Offer* offer = nullptr;
    for (auto& o : offers_)
        if (o->proxy == proxy) offer = o.get();
    Offer*& slot = primary ? primary_ : clipboard_;
    Offer* old = slot;
    slot = offer;
    // The old offer is destroyed only when neither slot still points at it, for example when one
    // offer holds both the clipboard and primary.
    if (old && old != offer) drop_offer_if_unused(old);
    if (on_selection) on_selection(primary);
}

// Erasing the unique_ptr frees the Offer, so callers must not use the pointer afterwards.
void DataControl::drop_offer_if_unused(Offer* offer) {
    if (offer == primary_ || offer == clipboard_) return;
    for (auto it = offers_.begin(); it != offers_.end(); ++it) {
        if (it->get() != offer) continue;
        lib_->proxy_marshal_flags(offer->proxy, ZWLR_DATA_CONTROL_OFFER_V1_DESTROY, nullptr,
                                  lib_->proxy_get_version(offer->proxy), WL_MARSHAL_FLAG_DESTROY);
        offers_.erase(it);
        return;
    }
}

// O_CLOEXEC keeps both pipe ends from leaking into child processes.
Result<UniqueFd> DataControl::receive(const Offer& offer, const std::string& mime) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(os_error(errno).context("Couldn't create a pipe for content transfer"));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    lib_->proxy_marshal_flags(offer.proxy, ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE, nullptr,
                              lib_->proxy_get_version(offer.proxy), 0, mime.c_str(), write_end.get());
    // Closing the local write end lets the reader see end-of-file once the selection owner closes
    // its copy.
    write_end.reset();
    // The receive request is pushed to the compositor now. When the socket is full, flush fails
    // with EAGAIN, so this waits until it is writable and retries.
    while (lib_->display_flush(display_) < 0) {
        if (errno == EAGAIN) {
            pollfd p{lib_->display_get_fd(display_), POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return fail(fail_io().error());
    }
    return read_end;
}

Status DataControl::roundtrip() {
    if (lib_->display_roundtrip(display_) < 0) return fail_io();
    // A finished device counts as a failure even when the roundtrip itself succeeded.
    if (finished_) return fail(ErrorChain("data-control device finished").context(kCommunicationError));
    return {};
}

Status DataControl::wait_and_dispatch(int extra_fd, bool& extra_ready) {
    extra_ready = false;
    // A nonzero result means events are already queued. They are dispatched before a read can be
    // prepared.
    while (lib_->display_prepare_read(display_) != 0)
        if (lib_->display_dispatch_pending(display_) < 0) return fail_io();
    // Every exit after a successful prepare_read must either read or cancel, or other readers of
    // the display would block.
    if (lib_->display_flush(display_) < 0 && errno != EAGAIN) {
        lib_->display_cancel_read(display_);
        return fail_io();
    }
    pollfd fds[2] = {{lib_->display_get_fd(display_), POLLIN, 0}, {extra_fd, POLLIN, 0}};
    int n;
    do {
        // Waits with no time limit, retrying after signal interruptions.
        n = ::poll(fds, extra_fd >= 0 ? 2 : 1, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        lib_->display_cancel_read(display_);
        return fail(os_error(e).context(kCommunicationError));
    }
    // Reads only when the display fd reported an event. Otherwise the prepared read is cancelled.
    if (fds[0].revents) {
        if (lib_->display_read_events(display_) < 0) return fail_io();
    } else {
        lib_->display_cancel_read(display_);
    }
    if (lib_->display_dispatch_pending(display_) < 0) return fail_io();
    // The caller learns whether the extra fd woke the poll, even when Wayland events also arrived.
    extra_ready = extra_fd >= 0 && fds[1].revents != 0;
    if (finished_) return fail(ErrorChain("data-control device finished").context(kCommunicationError));
    return {};
}

}  // namespace qw::wayland
