// Build-time generator of the translation table: reads locales/*.json (one object of key to
// text per interface language), checks that the files are exactly the interface languages and
// that every language matches English (same keys, same placeholders, same number of lines), and
// writes the C++ table. Any difference fails the build.
#include <nlohmann/json.hpp>

// The list of interface languages lives with the lookup code; the table must cover exactly it.
#include "../src/i18n.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using Table = std::map<std::string, std::string>;  // sorted by key in byte order

namespace {

std::multiset<std::string> placeholders(const std::string& text) {
    std::multiset<std::string> out;
    size_t i = 0;
    while ((i = text.find("%{", i)) != std::string::npos) {
        size_t close = text.find('}', i + 2);
        if (close == std::string::npos) break;
        out.insert(text.substr(i + 2, close - i - 2));
        i = close + 1;
    }
    return out;
}

size_t line_count(const std::string& text) { return 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"sv";
}

std::string ident(const std::string& code) {
    std::string out = "k_";
    for (char c : code) out += (c == '-') ? '_' : c;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: gen_translations LOCALES_DIR OUTPUT.cpp\n";
        return 2;
    }
    std::map<std::string, Table> locales;
    for (const auto& entry : fs::directory_iterator(argv[1])) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(in);
        } catch (const std::exception& e) {
            std::cerr << entry.path().string() << ": " << e.what() << "\n";
            return 1;
        }
        Table t;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!it.value().is_string()) {
                std::cerr << entry.path().string() << ": " << it.key() << " is not a string\n";
                return 1;
            }
            t[it.key()] = it.value().get<std::string>();
        }
        locales[entry.path().stem().string()] = std::move(t);
    }
    bool ok = true;
    for (const auto& lang : qw::SUPPORTED_UI_LANGUAGES)
        if (!locales.count(std::string(lang.code))) {
            std::cerr << "locales/" << lang.code << ".json: missing interface language\n";
            ok = false;
        }
    for (const auto& [code, table] : locales)
        if (std::none_of(qw::SUPPORTED_UI_LANGUAGES.begin(), qw::SUPPORTED_UI_LANGUAGES.end(),
                         // clang before 16 cannot capture a structured binding itself.
                         [&name = code](const auto& lang) { return lang.code == name; })) {
            std::cerr << "locales/" << code << ".json: not an interface language\n";
            ok = false;
        }
    auto en = locales.find("en");
    if (en == locales.end()) return 1;
    for (const auto& [code, table] : locales) {
        for (const auto& [key, text] : en->second) {
            auto it = table.find(key);
            if (it == table.end()) {
                std::cerr << "locales/" << code << ".json: missing key " << key << "\n";
                ok = false;
                continue;
            }
            if (placeholders(it->second) != placeholders(text)) {
                std::cerr << "locales/" << code << ".json: " << key << " changes the placeholders of English\n";
                ok = false;
            }
            if (line_count(it->second) != line_count(text)) {
                std::cerr << "locales/" << code << ".json: " << key << " has " << line_count(it->second)
                          << " lines, English has " << line_count(text) << "\n";
                ok = false;
            }
        }
        for (const auto& [key, text] : table)
            if (!en->second.count(key)) {
                std::cerr << "locales/" << code << ".json: extra key " << key << "\n";
                ok = false;
            }
    }
    if (!ok) return 1;

    std::ostringstream out;
    out << "// Generated from locales/*.json by gen_translations; do not edit.\n"
        << "#include \"translations.hpp\"\n\nusing namespace std::string_view_literals;\n\n"
        << "namespace qw::translations {\nnamespace {\n";
    for (const auto& [code, table] : locales) {
        out << "const Entry " << ident(code) << "[] = {\n";
        for (const auto& [key, text] : table) out << "    {" << literal(key) << ", " << literal(text) << "},\n";
        out << "};\n";
    }
    out << "}  // namespace\n\nconst Locale kLocales[] = {\n";
    for (const auto& [code, table] : locales)
        out << "    {" << literal(code) << ", " << ident(code) << ", " << table.size() << "},\n";
    out << "};\nconst std::size_t kLocaleCount = " << locales.size() << ";\n\n}  // namespace qw::translations\n";

    fs::create_directories(fs::path(argv[2]).parent_path());
    // Only rewrite when the content changed, so an unchanged table does not rebuild.
    std::string text = out.str();
    {
        std::ifstream old(argv[2]);
        std::stringstream prev;
        prev << old.rdbuf();
        if (old && prev.str() == text) return 0;
    }
    std::ofstream(argv[2]) << text;
    return 0;
}
