// ErrorChain: an error message with the chain of contexts that led to it, and Result<T>,
// the value-or-error type every fallible operation returns. Nothing here throws.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qw {

class ErrorChain {
public:
    ErrorChain() = default;
    explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

    // Wraps this error under an outer context text.
    ErrorChain context(std::string outer) && {
        messages_.insert(messages_.begin(), std::move(outer));
        return std::move(*this);
    }
    ErrorChain context(std::string outer) const& { return ErrorChain(*this).context(std::move(outer)); }

    // The outermost text, which log fields named `error` show.
    const std::string& outer() const;
    // Every text, outer to inner.
    const std::vector<std::string>& messages() const { return messages_; }
    // The whole chain joined by ": ", as texts shown to users carry it.
    std::string display() const;
    // "Error: outer" plus the "Caused by:" block that a failed main prints.
    std::string report() const;

private:
    std::vector<std::string> messages_;
};

// An ErrorChain built from an OS error number: the system's text for it.
ErrorChain os_error(int errnum);

struct Unexpected {
    ErrorChain error;
};
inline Unexpected fail(ErrorChain e) { return Unexpected{std::move(e)}; }
inline Unexpected fail(std::string message) { return Unexpected{ErrorChain(std::move(message))}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const ErrorChain& error() const& { assert(!ok()); return std::get<1>(v_); }
    ErrorChain&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }
    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    // Adds an outer context to a failure; a success passes unchanged.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return fail(std::move(*this).error().context(std::move(outer)));
    }

private:
    std::variant<T, ErrorChain> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unexpected u) : err_(std::move(u.error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const ErrorChain& error() const& { assert(failed_); return err_; }
    ErrorChain&& error() && { assert(failed_); return std::move(err_); }
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return fail(std::move(err_).context(std::move(outer)));
    }

private:
    ErrorChain err_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qw
