// The terminal UI's two untrusted inputs: the bytes the terminal sends and the daemon's replies.
//
// First byte below 0x80: the rest is terminal input. Its low four bits count the bytes after
// it that give chunk lengths; the stream follows them. The stream decoded whole, byte by byte
// and in those chunks gives the same events once flushed; every key is a real key, every
// paste valid UTF-8, and no more events come than bytes went in. A typist who pauses after
// every chunk (the caller flushing on its time-out) breaks nothing either.
//
// First byte 0x80 and up: the rest is a reply, applied to a fresh App for the request kind in
// the low four bits. Bits 4-5 pick how the reply is made: data parsed from the bytes, the
// bytes as an error text, the bytes as a whole line from the daemon, or the parsed data
// applied once for every kind in turn. Bit 6 puts text in the input area first. Every text
// the App shows stays valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "i18n.hpp"
#include "json_util.hpp"
#include "text.hpp"
#include "tui/app.hpp"
#include "tui/client.hpp"
#include "tui/input.hpp"

namespace {

using namespace qw::tui;

std::string describe_all(const std::vector<Event>& events) {
    std::string s;
    for (const Event& e : events) s += describe(e) + " ";
    return s;
}

std::vector<Event> decode(std::string_view stream, const std::vector<size_t>& chunks) {
    InputDecoder d;
    std::vector<Event> out;
    size_t p = 0;
    for (size_t len : chunks) {
        len = std::min(len, stream.size() - p);
        d.feed(stream.substr(p, len), out);
        p += len;
    }
    d.feed(stream.substr(p), out);
    d.flush(out);
    QW_FUZZ_CHECK(!d.pending(), std::string(stream));
    return out;
}

void check_events(std::string_view stream, const std::vector<Event>& events) {
    QW_FUZZ_CHECK(events.size() <= stream.size(), describe_all(events));
    size_t pasted = 0;
    for (const Event& e : events) {
        if (const auto* paste = std::get_if<PasteEvent>(&e)) {
            QW_FUZZ_CHECK(qw::valid_utf8(paste->text), paste->text);
            pasted += paste->text.size();
            continue;
        }
        const auto* k = std::get_if<KeyEvent>(&e);
        QW_FUZZ_CHECK(k != nullptr, describe(e));
        if (k->key == Key::Char) {
            bool real = k->ch < 0x110000 && (k->ch < 0xD800 || k->ch > 0xDFFF);
            QW_FUZZ_CHECK(real, describe(e));
        }
        if (k->key == Key::F) QW_FUZZ_CHECK(k->fn >= 1 && k->fn <= 24, describe(e));
        QW_FUZZ_CHECK(k->mods <= (kShift | kAlt | kCtrl), describe(e));
    }
    // An invalid byte becomes U+FFFD, three bytes.
    QW_FUZZ_CHECK(pasted <= 3 * stream.size(), std::string(stream));
}

void fuzz_decoder(uint8_t head, std::string_view rest) {
    size_t count = std::min<size_t>(head & 0x0F, rest.size());
    std::vector<size_t> chunks;
    for (size_t i = 0; i < count; ++i) chunks.push_back(static_cast<unsigned char>(rest[i]));
    std::string_view stream = rest.substr(count);

    std::vector<Event> whole = decode(stream, {});
    check_events(stream, whole);
    std::vector<Event> bytewise = decode(stream, std::vector<size_t>(stream.size(), 1));
    QW_FUZZ_CHECK(bytewise == whole, describe_all(whole) + "\nbyte by byte: " + describe_all(bytewise));
    std::vector<Event> split = decode(stream, chunks);
    QW_FUZZ_CHECK(split == whole, describe_all(whole) + "\nsplit: " + describe_all(split));

    // Pauses after every chunk: the events may differ, their validity may not.
    InputDecoder d;
    std::vector<Event> paused;
    size_t p = 0;
    for (size_t len : chunks) {
        len = std::min(len, stream.size() - p);
        d.feed(stream.substr(p, len), paused);
        p += len;
        if (d.pending()) d.flush(paused);
    }
    d.feed(stream.substr(p), paused);
    d.flush(paused);
    check_events(stream, paused);
}

constexpr RequestKind kKinds[] = {RequestKind::State,    RequestKind::Translate, RequestKind::SwapLangs,
                                  RequestKind::Favorite, RequestKind::Copy,      RequestKind::Speak,
                                  RequestKind::Settings, RequestKind::OpenConfig, RequestKind::SelectionText};

void check_app(const App& app, std::string_view input) {
    const std::string* texts[] = {&app.last_source,   &app.result.str(),          &app.provider_summary,
                                  &app.status,        &app.source_lang,     &app.target_lang,
                                  &app.launch_mode,   &app.ui_language_setting, &app.hotkey_summary};
    for (const std::string* t : texts) QW_FUZZ_CHECK(qw::valid_utf8(*t), *t + "\nfrom: " + std::string(input));
    std::string area = input_text(app);
    QW_FUZZ_CHECK(qw::valid_utf8(area), area + "\nfrom: " + std::string(input));
}

void fuzz_reply(uint8_t head, std::string_view rest) {
    qw::apply_ui_language("en");  // a locale a previous input set must not carry over
    auto [req_tx, req_rx] = qw::ThreadChannel<ClientRequest>::make();
    auto [rep_tx, rep_rx] = qw::ThreadChannel<ClientReply>::make();
    App app(std::move(req_tx), std::move(rep_rx));
    if (head & 0x40) handle_paste(app, "hello\nworld");

    RequestKind kind = kKinds[(head & 0x0F) % std::size(kKinds)];
    ClientReply reply;
    reply.id = 1;
    auto parsed = qw::parse_json_value(rest);
    switch ((head >> 4) & 3) {
        case 0:
            if (!parsed) return;
            reply.ok = true;
            reply.data = *parsed;
            apply_reply(app, kind, reply);
            break;
        case 1:
            // The socket thread's error texts are its own or a JSON string: always UTF-8.
            if (!qw::valid_utf8(rest)) return;
            reply.error = std::string(rest);
            apply_reply(app, kind, reply);
            break;
        case 2:
            // The socket thread hands on only lines that are UTF-8.
            if (!qw::valid_utf8(rest)) return;
            apply_reply(app, kind, reply_from_line(1, rest));
            break;
        default:
            if (!parsed) return;
            reply.ok = true;
            reply.data = *parsed;
            for (RequestKind k : kKinds) {
                apply_reply(app, k, reply);
                check_app(app, rest);
            }
            break;
    }
    check_app(app, rest);
    // Whatever the reply made the App ask next can be written to the socket.
    for (;;) {
        bool timed_out = false;
        auto request = req_rx.recv_for(std::chrono::milliseconds(0), timed_out);
        if (!request) break;
        std::string line = request_line(*request);
        QW_FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] < 0x80) fuzz_decoder(data[0], rest);
    else fuzz_reply(data[0], rest);
    return 0;
}
