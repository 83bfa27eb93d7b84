#include "tts.hpp"

namespace qw {

Task<Status> speak_text(std::string, std::string) { co_return Status{}; }

}  // namespace qw
