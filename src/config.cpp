/*
 * Locates, creates, reads and writes config.toml. The path comes from XDG_CONFIG_HOME, HOME or the
 * password database. A missing file is created with one default provider and private permissions.
 * A Config is written to TOML by hand and read back by decoding the toml++ tree through per-record
 * FieldSpec tables driven by decode_record. load_config makes sure the file exists, reads it,
 * checks UTF-8, decodes it, and rewrites it when it still holds an "[appearance" section.
 * save_config replaces the file atomically at the same path.
 */
#include "config.hpp"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decode.hpp"
#include "fsutil.hpp"
#include "i18n.hpp"
#include "log.hpp"
#include "text.hpp"
#include "toml_reader.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing::config";
// config.toml holds the services' keys: private directory, private file.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
}  // namespace

std::string default_target_lang() { return "zh-CN"; }
std::string default_auto() { return "auto"; }
std::string default_ocr_langs() { return "chi_sim+eng"; }
std::string default_launch_mode() { return "window"; }

// One enabled provider with endpoint and model set and an empty api_key; every other field keeps
// its struct default.
Config default_config() {
    Config c;
    ProviderConfig p;
    p.name = "openai";
    p.kind = "openai";
    p.endpoint = "https://api.openai.com/v1";
    p.model = "gpt-4o-mini";
    c.providers.push_back(std::move(p));
    return c;
}

// ---------------------------------------------------------------------------------------
// Location

std::optional<fs::path> config_dir() {
    // Only an absolute value counts: an empty or relative XDG_CONFIG_HOME such as "cfg" falls
    // through to HOME.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return fs::path(x);
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config";
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it sets no limit; the buffer is then 16384 bytes.
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw{};
    struct passwd* found = nullptr;
    // The home directory is used only when the lookup returns 0, found an entry and the entry's
    // home is non-empty.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir) / ".config";
    return std::nullopt;
}

// With no directory at all, this becomes "./quillwing/config.toml", relative to the working
// directory.
fs::path config_path() { return config_dir().value_or(fs::path(".")) / "quillwing" / "config.toml"; }

// ---------------------------------------------------------------------------------------
// Writing

namespace {

std::string toml_quote(std::string_view s) {
    std::string out = "\"";
    // Reading bytes as unsigned keeps UTF-8 bytes at or above 0x80 out of the control-character
    // test, so they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

void put_str(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(" = ").append(toml_quote(value)).append("\n");
}
void put_bool(std::string& out, std::string_view key, bool value) {
    out.append(key).append(" = ").append(value ? "true" : "false").append("\n");
}

}  // namespace

// The order matters: in TOML every key after a table header belongs to that table, so the root
// keys, including an empty "providers = []", come before any [[providers]] or [section]. Unset
// endpoint and model are left out and read back as none. Every path returns the text.
Result<std::string> config_to_toml(const Config& c) {
    std::string out;
    put_str(out, "target_lang", c.target_lang);
    put_str(out, "source_lang", c.source_lang);
    put_str(out, "ocr_langs", c.ocr_langs);
    if (c.providers.empty()) out += "providers = []\n";
    for (const ProviderConfig& p : c.providers) {
        out += "\n[[providers]]\n";
        put_str(out, "name", p.name);
        put_str(out, "kind", p.kind);
        if (p.endpoint) put_str(out, "endpoint", *p.endpoint);
        put_str(out, "api_key", p.api_key);
        if (p.model) put_str(out, "model", *p.model);
        put_bool(out, "enabled", p.enabled);
    }
    out += "\n[behavior]\n";
    put_bool(out, "auto_speak", c.behavior.auto_speak);
    put_bool(out, "auto_selection", c.behavior.auto_selection);
    out += "\n[ui]\n";
    put_str(out, "language", c.ui.language);
    out += "\n[tui]\n";
    put_str(out, "launch_mode", c.tui.launch_mode);
    return out;
}

// ---------------------------------------------------------------------------------------
// Decoding: toml++ parses, the records are filled here by the shared decoding rules.

namespace {

struct DecodeError {
    toml::source_position pos;
    std::string message;
};
using Decoded = std::optional<DecodeError>;  // none = success

// Builds the "found" half of a type error: integer 5 gives "integer `5`" and string abc gives
// string "abc". Every kind not listed is reported as datetime.
std::string describe(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::boolean: return std::string("boolean `") + (*n.as_boolean() ? "true" : "false") + "`";
        case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
        case toml::node_type::floating_point: {
            std::ostringstream s;
            toml::impl::print_to_stream(s, n.as_floating_point()->get());
            return "floating point `" + s.str() + "`";
        }
        case toml::node_type::string: return "string \"" + n.as_string()->get() + "\"";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        default: return "datetime";
    }
}

bool is_datetime(const toml::node& n) {
    return n.is_date() || n.is_time() || n.is_date_time();
}

Decoded type_error(const toml::node& n, std::string_view expected) {
    // The error points at the start of the offending value.
    return DecodeError{n.source().begin, decode::invalid_type(describe(n), expected)};
}

Decoded get_string(const toml::node& n, std::string& out) {
    if (!n.is_string()) return type_error(n, "a string");
    out = n.as_string()->get();
    return std::nullopt;
}
// Only a value that is present reaches here, and it must be a string; an absent key leaves the
// optional empty.
Decoded get_opt_string(const toml::node& n, std::optional<std::string>& out) {
    if (!n.is_string()) return type_error(n, "a string");
    out = n.as_string()->get();
    return std::nullopt;
}
Decoded get_bool(const toml::node& n, bool& out) {
    if (!n.is_boolean()) return type_error(n, "a boolean");
    out = n.as_boolean()->get();
    return std::nullopt;
}

// One field of a record: its key and how a node fills it.
template <class R>
struct FieldSpec {
    std::string_view key;
    // Writes the node into the record and returns the first error, or none.
    std::function<Decoded(const toml::node&, R&)> fill;
    // A required field is an error when missing from a table, and it sets the minimum length of an
    // array form.
    bool required = false;
};

// Fills a record from a table (by key; unknown keys skipped), an array (by position), or a
// date-time (read like a table holding one unknown key).
template <class R>
Decoded decode_record(const toml::node& n, R& out, const std::vector<FieldSpec<R>>& fields,
                      std::string_view struct_name) {
    if (const toml::table* t = n.as_table()) {
        // Fields are visited in spec order, so the error reported is the first one in that order,
        // not the first in the file.
        for (const auto& f : fields) {
            if (const toml::node* v = t->get(f.key)) {
                if (auto e = f.fill(*v, out)) return e;
            } else if (f.required) {
                return DecodeError{n.source().begin, decode::missing_field(f.key)};
            }
        }
        return std::nullopt;
    }
    if (const toml::array* a = n.as_array()) {
        size_t needed = 0;
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required) needed = i + 1;
        if (a->size() < needed)
            return DecodeError{n.source().begin,
                               decode::invalid_length(a->size(), std::string(struct_name) + " with " +
                                                                     std::to_string(fields.size()) + " elements")};
        for (size_t i = 0; i < fields.size() && i < a->size(); ++i)
            if (auto e = fields[i].fill(*a->get(i), out)) return e;
        return std::nullopt;
    }
    // A date or time reads like a table with no known keys: it succeeds unless some field is
    // required.
    if (is_datetime(n)) {
        for (const auto& f : fields)
            if (f.required) return DecodeError{n.source().begin, decode::missing_field(f.key)};
        return std::nullopt;
    }
    // Strings, numbers and booleans fail here, for example "expected struct Behavior".
    return type_error(n, struct_name);
}

const std::vector<FieldSpec<ProviderConfig>>& provider_fields() {
    // The function-local static is built once, on first use. Only name and kind are required;
    // enabled stays true when absent.
    static const std::vector<FieldSpec<ProviderConfig>> f = {
        {"name", [](const toml::node& n, ProviderConfig& p) { return get_string(n, p.name); }, true},
        {"kind", [](const toml::node& n, ProviderConfig& p) { return get_string(n, p.kind); }, true},
        {"endpoint", [](const toml::node& n, ProviderConfig& p) { return get_opt_string(n, p.endpoint); }},
        {"api_key", [](const toml::node& n, ProviderConfig& p) { return get_string(n, p.api_key); }},
        {"model", [](const toml::node& n, ProviderConfig& p) { return get_opt_string(n, p.model); }},
        {"enabled", [](const toml::node& n, ProviderConfig& p) { return get_bool(n, p.enabled); }},
    };
    return f;
}

Decoded get_providers(const toml::node& n, std::vector<ProviderConfig>& out) {
    const toml::array* a = n.as_array();
    if (!a) return type_error(n, "a sequence");
    // The decoded list replaces the old one. When an item fails, the earlier items stay in the
    // list, but config_from_toml then drops the whole Config.
    out.clear();
    for (const toml::node& item : *a) {
        ProviderConfig p;
        if (auto e = decode_record(item, p, provider_fields(), "struct ProviderConfig")) return e;
        out.push_back(std::move(p));
    }
    return std::nullopt;
}

const std::vector<FieldSpec<Behavior>>& behavior_fields() {
    static const std::vector<FieldSpec<Behavior>> f = {
        {"auto_speak", [](const toml::node& n, Behavior& b) { return get_bool(n, b.auto_speak); }},
        {"auto_selection", [](const toml::node& n, Behavior& b) { return get_bool(n, b.auto_selection); }},
    };
    return f;
}
const std::vector<FieldSpec<Ui>>& ui_fields() {
    static const std::vector<FieldSpec<Ui>> f = {
        {"language", [](const toml::node& n, Ui& u) { return get_string(n, u.language); }},
    };
    return f;
}
const std::vector<FieldSpec<Tui>>& tui_fields() {
    static const std::vector<FieldSpec<Tui>> f = {
        {"launch_mode", [](const toml::node& n, Tui& t) { return get_string(n, t.launch_mode); }},
    };
    return f;
}

const std::vector<FieldSpec<Config>>& config_fields() {
    // No root field is required, so an empty document decodes to the Config defaults with no
    // providers.
    static const std::vector<FieldSpec<Config>> f = {
        {"target_lang", [](const toml::node& n, Config& c) { return get_string(n, c.target_lang); }},
        {"source_lang", [](const toml::node& n, Config& c) { return get_string(n, c.source_lang); }},
        {"ocr_langs", [](const toml::node& n, Config& c) { return get_string(n, c.ocr_langs); }},
        {"providers", [](const toml::node& n, Config& c) { return get_providers(n, c.providers); }},
        {"behavior",
         [](const toml::node& n, Config& c) {
             return decode_record(n, c.behavior, behavior_fields(), "struct Behavior");
         }},
        {"ui", [](const toml::node& n, Config& c) { return decode_record(n, c.ui, ui_fields(), "struct Ui"); }},
        {"tui", [](const toml::node& n, Config& c) { return decode_record(n, c.tui, tui_fields(), "struct Tui"); }},
    };
    return f;
}

std::string report_at(const toml::source_position& pos, std::string_view message) {
    return "TOML parse error at line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) +
           ": " + std::string(message);
}

}  // namespace

Result<Config> config_from_toml(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(report_at(e.source().begin, e.description()));
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
    Config c;
    // doc is the root table, so decode_record takes its table branch.
    if (auto e = decode_record(doc, c, config_fields(), "struct Config")) return fail(report_at(e->pos, e->message));
    return c;
}

// ---------------------------------------------------------------------------------------
// File operations

Result<fs::path> ensure_config_file() {
    fs::path path = config_path();
    struct stat st{};
    // Any existing entry at the path is kept as it is; its contents and mode are not touched.
    if (::stat(path.c_str(), &st) == 0) return path;
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        if (auto r = create_directories(dir, kDirMode); !r)
            return fail(std::move(r).error().context("创建配置目录失败: " + display_path(dir)));
    }
    // The default text is written only when the file was missing.
    auto text = config_to_toml(default_config());
    if (!text) return fail(std::move(text).error().context("序列化默认配置失败"));
    if (auto r = write_file_atomic(path, *text, kFileMode); !r)
        return fail(std::move(r).error().context("写入配置失败: " + display_path(path)));
    log::info(kTarget, "已生成默认配置", {{"path", display_path(path)}});
    return path;
}

Status save_config(const Config& config) {
    // A missing file is first created with defaults and then overwritten with config.
    auto path = ensure_config_file();
    if (!path) return fail(std::move(path).error());
    auto text = config_to_toml(config);
    if (!text) return fail(std::move(text).error().context("序列化配置失败"));
    if (auto r = write_file_atomic(*path, *text, kFileMode); !r)
        return fail(std::move(r).error().context("写入配置失败: " + display_path(*path)));
    return {};
}

void remove_stale_config_copies() { remove_stale_temp_copies(config_path(), std::chrono::seconds(60)); }

Result<Config> load_config() {
    auto path = ensure_config_file();
    if (!path) return fail(std::move(path).error());
    auto text = read_file(*path);
    if (!text) return fail(std::move(text).error().context("读取配置失败: " + display_path(*path)));
    // Text that is not valid UTF-8 is rejected before it reaches the parser.
    if (!valid_utf8(*text))
        return fail(ErrorChain("stream did not contain valid UTF-8").context("读取配置失败: " + display_path(*path)));
    auto config = config_from_toml(*text);
    if (!config) return fail(std::move(config).error().context("解析配置失败: " + display_path(*path)));
    // Any text containing "[appearance" is rewritten from the decoded Config. Only known fields
    // are serialized, so that section is dropped. A failed rewrite is only logged, and the loaded
    // config is still returned.
    if (text->find("[appearance") != std::string::npos) {
        if (auto r = save_config(*config); !r) log::warn(kTarget, "清理旧配置中的外观段失败", {{"error", r.error().outer()}});
    }
    return config;
}

// ---------------------------------------------------------------------------------------
// Provider queries

const ProviderConfig* first_enabled_provider(const std::vector<ProviderConfig>& providers) {
    for (const auto& p : providers)
        if (p.enabled) return &p;
    return nullptr;
}

std::string summarize_provider(const std::vector<ProviderConfig>& providers) {
    const ProviderConfig* p = first_enabled_provider(providers);
    if (!p) return localized_text("config.no_provider");
    // Gives, for example, "openai · gpt-4o-mini"; without a model, the kind is shown instead.
    return p->name + " \u00B7 " + (p->model ? *p->model : p->kind);
}

}  // namespace qw
