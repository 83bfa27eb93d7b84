// The holder of the popup process: starts quillwing-popup on demand and feeds its standard
// input one JSON line per message; a "popup-reaper" thread notices when it has ended.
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
#include "process.hpp"
#include "unique_fd.hpp"

namespace qw {

// The running popup as the host keeps it; dropping it closes the popup's input.
struct PopupChild {
    UniqueFd stdin_pipe;
    std::shared_ptr<std::atomic<bool>> alive;  // cleared by the reaper once the process has ended
};

struct PopupHost {
    std::mutex m;
    std::optional<PopupChild> child;
};

// The line for a message: {"fields":...,"kind":...} for "show" and "update", {"kind":...}
// for any other kind, compact with sorted keys, ending in "\n".
std::string popup_message_line(const Json& fields, std::string_view kind);

// Writes the message to the running popup, starting one first only when allow_start is set.
// Never fails; failures are logged.
void popup_send(PopupHost& host, const Json& fields, std::string_view kind, bool allow_start);
void popup_update(PopupHost& host, const Json& fields);

// "quillwing-popup" beside the given executable when an entry of that name is there, else
// the bare name for a PATH lookup.
std::string popup_program_for(const std::optional<std::filesystem::path>& executable);

Result<PopupChild> spawn_popup_process();
void reap_popup_process(Child child, std::shared_ptr<std::atomic<bool>> alive);

}  // namespace qw
