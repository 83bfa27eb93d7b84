// Structured logging: one line per event with UTC time, level, target module, message and
// name=value fields. The daemon logs to standard output, the popup to standard error.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qw {
class ErrorChain;
}

namespace qw::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
    std::string_view name;
    std::string value;
};

// The log level that the environment variable's value selects (nullptr = unset).
Level level_from_env_value(const char* value);
// Whether NO_COLOR turns colours off: only a non-empty value does.
bool colours_from_env_value(const char* no_color);

// Installs the process-wide logger writing to `out` (stdout or stderr), with level and
// colours read from QUILLWING_LOG and NO_COLOR.
void init(std::FILE* out);
// Turns every level off, for a program that writes no log.
void disable();
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void flush();

// A failure the user is told about, at WARN with the whole chain in its `error` field: the
// outermost text alone rarely says what to fix (the line and column of a typo are inner).
void warn_failure(std::string_view target, std::string_view message, const ErrorChain& error);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, t, m, f); }

}  // namespace qw::log
