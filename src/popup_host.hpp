// The holder of the popup process: starts quillwing-popup on demand and feeds its standard
// input one JSON line per message without ever blocking the sender (a "popup-writer" thread
// delivers what a slow or stopped popup has no room for); a "popup-reaper" thread notices
// when it has ended.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json_util.hpp"
#include "pipe_writer.hpp"
#include "process.hpp"

namespace qw {

// The running popup as the host keeps it; dropping it closes the popup's input.
struct PopupChild {
    std::unique_ptr<PipeWriter> input;  // the write end of the popup's standard input
    std::shared_ptr<std::atomic<bool>> alive;  // cleared by the reaper once the process has ended
};

struct PopupHost {
    std::mutex m;
    std::optional<PopupChild> child;
};

// The line for a message: {"fields":...,"kind":...} for "show" and "update", {"kind":...}
// for any other kind, compact with sorted keys, ending in "\n".
std::string popup_message_line(const Json& fields, std::string_view kind);

// Bytes that may wait for a popup that does not read; beyond them older lines give way.
inline constexpr size_t kPopupMaxWaiting = 8u << 20;

// Writes the message to the running popup, starting one first only when allow_start is set.
// Never blocks on the popup and never fails; failures are logged.
void popup_send(PopupHost& host, const Json& fields, std::string_view kind, bool allow_start);
void popup_update(PopupHost& host, const Json& fields);

// "quillwing-popup" beside the given executable when an entry of that name is there, else
// the bare name for a PATH lookup.
std::string popup_program_for(const std::optional<std::filesystem::path>& executable);

Result<PopupChild> spawn_popup_process();
void reap_popup_process(Child child, std::shared_ptr<std::atomic<bool>> alive);

}  // namespace qw
