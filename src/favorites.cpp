#include "favorites.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <sys/stat.h>

#include "config.hpp"
#include "decode.hpp"
#include "fsutil.hpp"
#include "json_util.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {

constexpr std::string_view kRecord = "struct Favorite";
constexpr std::string_view kRecordLength = "struct Favorite with 5 elements";
constexpr const char* kFields[5] = {"source", "target", "source_lang", "target_lang", "created_at"};
// The nesting depth past which a line is refused, as deep as any sane line can go.
constexpr int kMaxDepth = 128;

// Toggles read, change and rewrite the file; overlapping ones would lose each other's change.
std::mutex g_toggle_lock;

int field_index(std::string_view key) {
    for (int i = 0; i < 5; ++i)
        if (key == kFields[i]) return i;
    return -1;
}

std::string_view expected_of(int field) { return field == 4 ? "u64" : "a string"; }

// Fills a Favorite from the parser's events, by the decoding rules of the program's records:
// unknown members skipped, absent ones defaulted, a member twice or a wrong type refused,
// the positional form accepted.
class FavoriteReader final : public nlohmann::json_sax<Json> {
public:
    Favorite favorite;
    std::optional<std::string> error;

    // Checks the required members once the whole value has been read.
    void finish() {
        if (error) return;
        if (shape_ == Shape::Object) {
            for (int i = 0; i < 2; ++i)
                if (!have_[i]) {
                    error = decode::missing_field(kFields[i]);
                    return;
                }
        } else if (index_ < 2) {
            error = decode::invalid_length(index_, kRecordLength);
        }
    }

    bool null() override { return scalar("null", [](int) { return false; }); }
    bool boolean(bool v) override {
        return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", [](int) { return false; });
    }
    bool number_integer(number_integer_t v) override {
        std::string desc = "integer `" + std::to_string(v) + "`";
        if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
        return scalar(desc, [&](int f) {
            if (f == 4) return refuse("invalid value: " + desc + ", expected u64");
            return false;
        });
    }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar("integer `" + std::to_string(v) + "`", [&](int f) {
            if (f != 4) return false;
            favorite.created_at = v;
            return true;
        });
    }
    bool number_float(number_float_t, const string_t& text) override {
        return scalar("floating point `" + text + "`", [](int) { return false; });
    }
    bool string(string_t& v) override {
        return scalar("string \"" + v + "\"", [&](int f) {
            if (f == 4) return false;
            std::string* slots[4] = {&favorite.source, &favorite.target, &favorite.source_lang, &favorite.target_lang};
            *slots[f] = std::move(v);
            return true;
        });
    }
    bool binary(binary_t&) override { return refuse("invalid type: byte array, expected " + std::string(kRecord)); }

    bool start_object(std::size_t) override { return open(Shape::Object, "map"); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Shape::Array, "sequence"); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        field_ = field_index(k);
        if (field_ >= 0) {
            if (have_[field_]) return refuse(decode::duplicate_field(k));
            have_[field_] = true;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        std::string_view m(e.what());
        if (size_t close = m.find("] "); !m.empty() && m.front() == '[' && close != std::string_view::npos)
            m.remove_prefix(close + 2);
        error = std::string(m);
        return false;
    }

private:
    enum class Shape { None, Object, Array };

    bool refuse(std::string message) {
        if (!error) error = std::move(message);
        return false;
    }

    // The field that a value at the record's own level fills: -1 skipped, -2 one too many.
    int next_field() {
        if (shape_ == Shape::Object) return std::exchange(field_, -1);
        if (index_ >= 5) return -2;
        have_[index_] = true;
        return static_cast<int>(index_++);
    }

    // A value that holds no other values. `assign` stores it into the field, or says that
    // the field needs another type.
    template <class Assign>
    bool scalar(const std::string& desc, Assign assign) {
        if (depth_ == 0) return refuse(decode::invalid_type(desc, kRecord));
        if (depth_ > 1) return true;
        int f = next_field();
        if (f == -2) return refuse(decode::invalid_length(index_ + 1, kRecordLength));
        if (f == -1) return true;
        if (!assign(f) && !error) return refuse(decode::invalid_type(desc, expected_of(f)));
        return !error;
    }

    bool open(Shape shape, std::string_view desc) {
        if (depth_ == 0) {
            shape_ = shape;
        } else if (depth_ == 1) {
            int f = next_field();
            if (f == -2) return refuse(decode::invalid_length(index_ + 1, kRecordLength));
            if (f >= 0) return refuse(decode::invalid_type(desc, expected_of(f)));
        }
        if (++depth_ > kMaxDepth) return refuse(std::string(kJsonTooDeep));
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    Shape shape_ = Shape::None;
    int depth_ = 0;
    int field_ = -1;
    size_t index_ = 0;
    bool have_[5] = {};
};

// One line of the file as read: its text (without the line break) and its entry, if it
// decodes.
struct FileLine {
    std::string raw;
    std::optional<Favorite> favorite;
};

// Splits at "\n" (a "\r" before it belongs to the break); the last line may lack its break.
std::string_view take_line(std::string_view& rest) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The file's lines for a rewrite. A file that exists but cannot be read whole as UTF-8 is
// an error: rewriting it from nothing would destroy it.
Result<std::vector<FileLine>> read_lines_for_rewrite(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::vector<FileLine>{};
    auto text = read_file(path);
    if (!text) return fail(std::move(text).error().context("读取收藏失败: " + display_path(path)));
    if (!valid_utf8(*text))
        return fail(ErrorChain("文件不是有效的 UTF-8").context("读取收藏失败: " + display_path(path)));
    std::vector<FileLine> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::string_view line = take_line(rest);
        std::string_view trimmed = trim_unicode_whitespace(line);
        if (trimmed.empty()) continue;  // blank lines carry nothing worth keeping
        auto f = decode_favorite(trimmed);
        lines.push_back(FileLine{std::string(line), f ? std::optional(std::move(*f)) : std::nullopt});
    }
    return lines;
}

mode_t current_umask() {
    // Read without changing it: umask() itself would race with other threads creating files.
    auto status = read_file("/proc/self/status");
    if (status) {
        size_t at = status->find("\nUmask:");
        if (at != std::string::npos) return static_cast<mode_t>(std::stoul(status->substr(at + 7), nullptr, 8));
    }
    return 022;
}

Status write_text(const std::string& text) {
    fs::path path = favorites_path();
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        auto made = create_directories(dir, 0777);
        std::error_code ec;
        if (made && !fs::is_directory(dir, ec)) made = fail(os_error(ENOTDIR));
        if (!made) return fail(std::move(made).error().context("创建目录失败: " + display_path(dir)));
    }
    if (auto w = write_file_atomic(path, text, 0666 & ~current_umask()); !w)
        return fail(std::move(w).error().context("写入收藏失败: " + display_path(path)));
    return {};
}

}  // namespace

fs::path favorites_path() { return config_dir().value_or(fs::path(".")) / "quillwing" / "favorites.jsonl"; }

Result<Favorite> decode_favorite(std::string_view line) {
    FavoriteReader reader;
    bool ok = Json::sax_parse(line, &reader, nlohmann::detail::input_format_t::json, true);
    if (ok) reader.finish();
    if (!ok || reader.error) return fail(reader.error.value_or("invalid JSON"));
    return std::move(reader.favorite);
}

std::string encode_favorite(const Favorite& f) {
    nlohmann::ordered_json j;
    j["source"] = f.source;
    j["target"] = f.target;
    j["source_lang"] = f.source_lang;
    j["target_lang"] = f.target_lang;
    j["created_at"] = f.created_at;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Favorite> next_favorite_line(std::string_view& rest) {
    while (!rest.empty()) {
        std::string_view line = trim_unicode_whitespace(take_line(rest));
        if (line.empty()) continue;
        if (auto f = decode_favorite(line)) return std::move(*f);
    }
    return std::nullopt;
}

Favorite new_favorite(std::string source, std::string target, std::string source_lang, std::string target_lang) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    uint64_t created = secs.count() > 0 ? static_cast<uint64_t>(secs.count()) : 0;
    return Favorite{std::move(source), std::move(target), std::move(source_lang), std::move(target_lang), created};
}

std::vector<Favorite> load_favorites() {
    std::vector<Favorite> out;
    auto text = read_file(favorites_path());
    if (!text || !valid_utf8(*text)) return out;
    std::string_view rest = *text;
    while (auto f = next_favorite_line(rest)) out.push_back(std::move(*f));
    return out;
}

bool is_favorite(std::string_view source, std::string_view target) {
    for (const auto& f : load_favorites())
        if (f.source == source && f.target == target) return true;
    return false;
}

Status save_favorites(const std::vector<Favorite>& list) {
    std::string text;
    for (const auto& f : list) text += encode_favorite(f) + "\n";
    return write_text(text);
}

Result<bool> toggle_favorite(const Favorite& favorite) {
    std::lock_guard lock(g_toggle_lock);
    auto lines = read_lines_for_rewrite(favorites_path());
    if (!lines) return fail(std::move(lines).error());

    auto same = [&](const FileLine& l) {
        return l.favorite && l.favorite->source == favorite.source && l.favorite->target == favorite.target;
    };
    bool now_saved = true;
    if (auto it = std::find_if(lines->begin(), lines->end(), same); it != lines->end()) {
        lines->erase(it);
        now_saved = false;
    } else {
        lines->push_back(FileLine{{}, favorite});
    }

    // Lines that did not decode go back unchanged, where they stood.
    std::string text;
    for (const auto& l : *lines) text += (l.favorite ? encode_favorite(*l.favorite) : l.raw) + "\n";
    if (auto w = write_text(text); !w) return fail(std::move(w).error());
    return now_saved;
}

}  // namespace qw
