// The configuration file config.toml: its records, where it lives, the default file, and
// reading (with the decoding rules of the program's records) and writing it. No cache:
// every user loads it afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace qw {

struct ProviderConfig {
    std::string name;
    std::string kind;
    std::optional<std::string> endpoint;
    std::string api_key;
    std::optional<std::string> model;
    bool enabled = true;
    bool operator==(const ProviderConfig&) const = default;
};

struct Behavior {
    bool auto_speak = false;
    bool auto_selection = false;
    bool operator==(const Behavior&) const = default;
};

std::string default_target_lang();
std::string default_auto();
std::string default_ocr_langs();
std::string default_launch_mode();

struct Ui {
    std::string language = default_auto();
    bool operator==(const Ui&) const = default;
};

struct Tui {
    std::string launch_mode = default_launch_mode();
    bool operator==(const Tui&) const = default;
};

struct Config {
    std::string target_lang = default_target_lang();
    std::string source_lang = default_auto();
    std::string ocr_langs = default_ocr_langs();
    std::vector<ProviderConfig> providers;
    Behavior behavior;
    Ui ui;
    Tui tui;
    bool operator==(const Config&) const = default;
};

// The user's configuration directory (XDG_CONFIG_HOME, ~/.config, the password database's
// home), or none.
std::optional<std::filesystem::path> config_dir();
std::filesystem::path config_path();

Config default_config();
Result<std::filesystem::path> ensure_config_file();
Result<Config> load_config();
Status save_config(const Config& config);
// Removes copies of config.toml (keys included) left by a save that was killed midway.
void remove_stale_config_copies();

Result<std::string> config_to_toml(const Config& config);
// Parses and decodes TOML text; the error is the reader's report with line and column.
Result<Config> config_from_toml(std::string_view text);

const ProviderConfig* first_enabled_provider(const std::vector<ProviderConfig>& providers);
std::string summarize_provider(const std::vector<ProviderConfig>& providers);

}  // namespace qw
