/*
 * Formats an ErrorChain three ways: its outer text, the chain joined by ": ", and a report with
 * the inner causes indented below. It also builds a chain from an OS error number.
 */
#include "error.hpp"

#include <cstring>

namespace qw {

const std::string& ErrorChain::outer() const {
    static const std::string empty;
    // A default-constructed chain has no texts and yields an empty string.
    return messages_.empty() ? empty : messages_.front();
}

std::string ErrorChain::display() const {
    std::string out;
    for (size_t i = 0; i < messages_.size(); ++i) {
        if (i) out += ": ";
        out += messages_[i];
    }
    return out;
}

std::string ErrorChain::report() const {
    std::string out = "Error: " + outer() + "\n";
    if (messages_.size() > 1) {
        out += "\nCaused by:\n";
        for (size_t i = 1; i < messages_.size(); ++i) out += "    " + messages_[i] + "\n";
    }
    return out;
}

ErrorChain os_error(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    // For example, error 2 gives the system's text followed by " (os error 2)".
    return ErrorChain(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

}  // namespace qw
