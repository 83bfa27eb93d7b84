// The meaning of each socket request and the data of its reply.
#pragma once

#include "engine.hpp"
#include "popup_host.hpp"

namespace qw {

Task<RequestResult> handle_request(IpcCommand command, std::shared_ptr<PopupHost> popup,
                                   std::shared_ptr<EngineState> state);

}  // namespace qw
