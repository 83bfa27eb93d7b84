// The meaning of each socket request and the data of its reply, with the lock that orders
// the configuration changes made by requests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "engine.hpp"
#include "popup_host.hpp"

namespace qw {

Task<RequestResult> handle_request(IpcCommand command, std::shared_ptr<PopupHost> popup,
                                   std::shared_ptr<EngineState> state);

// Held from the load through the save of one configuration change made by a request. A
// blocking lock: it is taken on the worker thread that runs the request, never across an await.
extern std::mutex CONFIG_LOCK;

// Loads the configuration, applies `change` and saves it, under CONFIG_LOCK. Fails with the
// chain of a failed load (nothing is saved then) or of a failed save. `after_save` runs under
// the lock once the file holds the change.
Status update_config(const std::function<void(Config&)>& change, const std::function<void()>& after_save = {});

struct LanguagePair {
    std::string source_lang;
    std::string target_lang;
};

// Swaps the configured languages and saves them (under CONFIG_LOCK); an "auto" source is
// first resolved from `text`. The new pair, or the error text.
Result<LanguagePair> swap_languages(std::string_view text);

// The bound shortcuts as the state reply shows them: localised names, joined by six spaces.
std::string hotkey_summary(const std::vector<BoundShortcut>& shortcuts);

}  // namespace qw
