/*
 * Builds the process-wide spdlog logger and filters each event twice: first against a level kept
 * in an atomic, which write() checks before any text is built, then in the logger, which init()
 * sets to the same level. An event becomes one line (target, a colon, the message, then
 * space-separated name=value fields), and spdlog adds UTC time and a padded level name. write()
 * and flush() reach the logger through spdlog's default logger, which init() replaces.
 */
#include "log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>

#include "error.hpp"

namespace qw::log {
namespace {

// Level numbers rise with severity, so an event passes when its number is at least this one; it
// stays at Info until init() reads the environment.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    // Reached only for a value outside the five named levels, which a cast can produce.
    return spdlog::level::info;
}

// Upper-case level names padded to five columns ("TRACE", " INFO", " WARN").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = " INFO"; break;
            case spdlog::level::warn: name = " WARN"; break;
            default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies formatters through clone(); this flag keeps no state, so a new one serves as
    // the copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

// Only ASCII letters are lowered, so "DEBUG" and "Debug" both give Debug; "info", an empty value
// and any unknown word fall back to Info.
Level level_from_env_value(const char* value) {
    if (!value) return Level::Info;
    std::string v(value);
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (v == "trace") return Level::Trace;
    if (v == "debug") return Level::Debug;
    if (v == "warn") return Level::Warn;
    if (v == "error") return Level::Error;
    return Level::Info;
}

// Both nullptr and "" keep colours on; "1" turns them off.
bool colours_from_env_value(const char* no_color) { return !(no_color && *no_color); }

void init(std::FILE* out) {
    Level level = level_from_env_value(std::getenv("QUILLWING_LOG"));
    g_level.store(static_cast<int>(level));
    auto mode = colours_from_env_value(std::getenv("NO_COLOR")) ? spdlog::color_mode::always
                                                                : spdlog::color_mode::never;
    spdlog::sink_ptr sink;
    if (out == stderr)
        sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
    else
        sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // %^ and %$ bound the coloured span, so only the level name from the '*' flag is coloured; %f
    // adds six fractional digits.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>("quillwing", sink);
    logger->set_level(to_spdlog(level));
    // Trace is the lowest level, so every line is flushed as soon as it is written.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

// One above Error, so enabled() is false for all five levels.
void disable() { g_level.store(static_cast<int>(Level::Error) + 1); }

// Relaxed order is enough: the value is a single flag and guards no other data.
bool enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // Checked before the line is built, so a filtered level costs no allocation.
    if (!enabled(level)) return;
    std::string line;
    line.reserve(target.size() + message.size() + 32);
    line.append(target).append(": ").append(message);
    for (const Field& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
    // Passed as an argument to "{}", so braces in messages or field values are not read as format
    // fields.
    spdlog::default_logger_raw()->log(to_spdlog(level), "{}", line);
}

void warn_failure(std::string_view target, std::string_view message, const ErrorChain& error) {
    write(Level::Warn, target, message, {{"error", error.display()}});
}

void flush() { spdlog::default_logger_raw()->flush(); }

}  // namespace qw::log
