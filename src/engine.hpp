// The engine: the one queue every producer feeds (command_channel), the shared state of the
// daemon (EngineState) and the loop that runs each command in a task of its own. Its events
// (Action) are in action.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "action.hpp"
#include "ipc.hpp"
#include "process.hpp"
#include "runtime.hpp"
#include "unique_fd.hpp"

namespace qw {

// A decoded socket request with the slot its connection waits on.
struct IpcRequest {
    IpcCommand command;
    OneshotSender<RequestResult> reply;
};

using EngineCommand = std::variant<Action, IpcRequest>;
using CommandSender = QueueSender<EngineCommand>;
using CommandReceiver = QueueReceiver<EngineCommand>;

inline std::pair<CommandSender, CommandReceiver> command_channel() { return unbounded_queue<EngineCommand>(); }
// False only when the engine is gone.
inline bool send_command(const CommandSender& tx, EngineCommand cmd) { return tx.send(std::move(cmd)); }

// A text (or other value) guarded by its own lock, taken only to copy or replace it.
template <class T>
struct Locked {
    mutable std::mutex m;
    T value{};
};

struct EngineState {
    std::shared_ptr<Locked<std::optional<std::string>>> latest_selection =
        std::make_shared<Locked<std::optional<std::string>>>();
    std::shared_ptr<std::atomic<bool>> auto_speak = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> auto_selection = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> popup_visible = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<uint64_t>> suppress_until_ms = std::make_shared<std::atomic<uint64_t>>(0);
    Locked<std::string> result_text;
    Locked<std::string> source_text;
    Locked<std::string> source_lang;
    Locked<std::string> target_lang;
    Locked<std::string> provider_text;
    Locked<std::vector<BoundShortcut>> bound_shortcuts;
    Locked<std::string> status_text;
    Locked<std::optional<Child>> resident_tui;
    std::atomic<bool> status_error{false};
    std::atomic<bool> favorited{false};
};

struct Config;
// The state a daemon starts with, from its configuration.
std::shared_ptr<EngineState> make_engine_state(const Config& config);

std::string read_shared_string(const Locked<std::string>& s);
std::optional<std::string> read_shared_opt_string(const Locked<std::optional<std::string>>& s);
void write_shared_string(Locked<std::string>& s, std::string value);

// Stores now (Unix milliseconds, 0 before the epoch) + delta, saturating.
void deadline_after_ms(std::atomic<uint64_t>& deadline, uint64_t delta_ms);
uint64_t deadline_value_after_ms(int64_t now_ms, uint64_t delta_ms);
uint64_t unix_now_ms();

struct PopupHost;

// The engine loop: starts the selection threads and the shortcut and socket tasks (the
// socket server on the listener claimed at start, or logging why there is none), then runs
// every command in a task of its own. Holds a sender itself, so it runs for good.
Task<void> run_engine(CommandReceiver rx, CommandSender tx, std::shared_ptr<PopupHost> popup,
                      std::shared_ptr<EngineState> state, Result<UniqueFd> listener);

Task<void> command_task(EngineCommand cmd, std::shared_ptr<PopupHost> popup, std::shared_ptr<EngineState> state);

// Ends the process with status 0 after 200 ms.
void schedule_exit(asio::any_io_executor ex);

}  // namespace qw
