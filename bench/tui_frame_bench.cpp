// The terminal layer's costs: bytes and time of a frame after a one-character edit in the
// text area (only changed cells written), a whole frame, word wrap, and input decoding; and
// with large texts: laying out a 1 MB result, a key while it is shown (laid out once and
// kept), and a key at the end of a 1 MB line in the text area.
#include <benchmark/benchmark.h>

#include <string>

#include "short_mode.hpp"
#include "tui/input.hpp"
#include "tui/layout.hpp"
#include "tui/screen.hpp"
#include "tui/textarea.hpp"
#include "tui/widgets.hpp"

using namespace qw::tui;

namespace {

const Style kText = Style::fg_only(Color::rgb(230, 233, 239));
const Style kAccent = Style::fg_only(Color::rgb(124, 156, 255));
const Style kMuted = Style::fg_only(Color::rgb(125, 133, 148));
const Style kBorder = Style::fg_only(Color::rgb(74, 81, 96));

const std::string kResult =
    "这是一个较长的翻译结果，用来填满结果区域并测试自动换行。The quick brown fox jumps over the lazy dog, "
    "and then some more words follow so that the paragraph wraps over several lines of the block.";

// A Hindi result: nearly every cluster holds several code points, each followed by a cursor move.
const std::string kHindiResult =
    "यह एक लंबा अनुवाद है जो परिणाम क्षेत्र को भरता है और स्वचालित पंक्ति विभाजन की जाँच करता है। "
    "इसके बाद कुछ और शब्द आते हैं ताकि अनुच्छेद ब्लॉक की कई पंक्तियों में बँट जाए।";

// A screen shaped like the translate page: header, language line, input and result blocks, footer.
void draw(Buffer& buf, TextArea& input, const std::string& result = kResult) {
    auto rows = split(buf.area(), Direction::Vertical,
                      {Constraint::length(1), Constraint::length(1), Constraint::min(3), Constraint::length(2)});
    auto head = split(rows[0], Direction::Horizontal, {Constraint::min(10), Constraint::length(34)});
    render_paragraph(buf, head[0], Paragraph{Text{Line(std::vector<Span>{{" Quillwing ", kAccent.with_bold()},
                                                                         {"· Translate", kMuted}})}});
    render_paragraph(buf, head[1], Paragraph{Text{Line("OpenAI-compatible · gpt ", kMuted).aligned(Align::Right)}});
    render_paragraph(buf, rows[1], Paragraph{Text{Line(std::vector<Span>{{" Auto ", kText}, {"⇄  ", kAccent},
                                                                        {" 简体中文 ", kText}})}});
    auto body = split(rows[2], Direction::Vertical, {Constraint::percentage(40), Constraint::percentage(60)});
    input.set_block(Block{Line(" Source ", kAccent), kBorder});
    input.render(buf, body[0]);
    Rect inner = render_block(buf, body[1], Block{Line(" Result ", kAccent), kBorder});
    render_paragraph(buf, inner, Paragraph{text_from(result, Style::fg_only(Color::rgb(242, 244, 248))), {}, Wrap::KeepIndent, 0});
    render_paragraph(buf, rows[3], Paragraph{Text{Line(" Done", kMuted), Line(" Enter translate · Ctrl+Q quit", kMuted)}});
}

TextArea make_input(const std::string& text = "Hello world, this is the text to translate") {
    TextArea t;
    t.set_style(kText);
    t.set_placeholder("Type or paste text to translate");
    t.set_text(text, TextPos{0, 1 << 20});
    return t;
}

// Argument 0: English input and a Chinese/English result; 1: Hindi input and result.
void BM_OneCharacterEdit(benchmark::State& state) {
    const bool hindi = state.range(0) == 1;
    TextArea input = hindi ? make_input("नमस्ते दुनिया, यह अनुवाद के लिए पाठ है") : make_input();
    const std::string& result = hindi ? kHindiResult : kResult;
    Buffer prev(Rect{0, 0, 80, 24});
    draw(prev, input, result);
    size_t typed = 0, erased = 0;
    std::string out;
    bool add = true;
    for (auto _ : state) {
        // Type a character, then take it back, so every iteration is one edit.
        input.input(add ? KeyEvent::chr(hindi ? U'क' : U'x') : KeyEvent::of(Key::Backspace));
        add = !add;
        Buffer next(prev.area());
        draw(next, input, result);
        out.clear();
        write_frame_diff(prev, next, out);
        (add ? erased : typed) = out.size();
        benchmark::DoNotOptimize(out.data());
        prev = std::move(next);
    }
    // Bytes written for the frame after typing one character, and after erasing it.
    state.counters["bytes_typed"] = static_cast<double>(typed);
    state.counters["bytes_erased"] = static_cast<double>(erased);
}
BENCHMARK(BM_OneCharacterEdit)->Arg(0)->Arg(1);

// Argument as for BM_OneCharacterEdit.
void BM_WholeFrame(benchmark::State& state) {
    const bool hindi = state.range(0) == 1;
    TextArea input = hindi ? make_input("नमस्ते दुनिया, यह अनुवाद के लिए पाठ है") : make_input();
    const std::string& result = hindi ? kHindiResult : kResult;
    const Buffer blank(Rect{0, 0, 80, 24});
    std::string out;
    for (auto _ : state) {
        Buffer next(blank.area());
        draw(next, input, result);
        out.clear();
        write_frame_diff(blank, next, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WholeFrame)->Arg(0)->Arg(1);

void BM_WrapResult(benchmark::State& state) {
    Text t = text_from(kResult + "\n" + kResult + "\n" + kResult);
    for (auto _ : state) benchmark::DoNotOptimize(wrap_text(t, 78, Wrap::KeepIndent));
}
BENCHMARK(BM_WrapResult);

std::string large_text(size_t bytes, bool lines) {
    std::string t;
    while (t.size() < bytes) t += lines && t.size() % 600 < 100 ? kResult + "\n" : kResult + " ";
    return t;
}

// Laying out a 1 MB result from scratch: what the first frame after it pays.
void BM_LayOutLargeResult(benchmark::State& state) {
    VersionedText text;
    text.set(large_text(1 << 20, state.range(0) != 0));
    for (auto _ : state) {
        ParagraphCache cache;
        Buffer buf(Rect{0, 0, 78, 10});
        cache.render(buf, buf.area(), text, kText, Wrap::KeepIndent, 0);
        benchmark::DoNotOptimize(buf.area());
    }
}
BENCHMARK(BM_LayOutLargeResult)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A key in the input while a 1 MB result is shown through its kept layout.
void BM_KeyWithLargeResult(benchmark::State& state) {
    VersionedText text;
    text.set(large_text(1 << 20, state.range(0) != 0));
    TextArea input = make_input();
    ParagraphCache cache;
    bool add = true;
    for (auto _ : state) {
        input.input(add ? KeyEvent::chr('x') : KeyEvent::of(Key::Backspace));
        add = !add;
        Buffer buf(Rect{0, 0, 80, 24});
        input.render(buf, Rect{0, 2, 80, 8});
        cache.render(buf, Rect{1, 11, 78, 10}, text, kText, Wrap::KeepIndent, 0);
        benchmark::DoNotOptimize(buf.area());
    }
}
BENCHMARK(BM_KeyWithLargeResult)->Arg(0)->Arg(1);

// A key at the end of a 1 MB single line in the text area, and its frame.
void BM_KeyInLongLine(benchmark::State& state) {
    TextArea input;
    input.set_style(kText);
    input.set_text(large_text(1 << 20, false), TextPos{0, 1 << 30});
    bool add = true;
    for (auto _ : state) {
        input.input(add ? KeyEvent::chr('x') : KeyEvent::of(Key::Backspace));
        add = !add;
        Buffer buf(Rect{0, 0, 80, 10});
        input.render(buf, buf.area());
        benchmark::DoNotOptimize(buf.area());
    }
}
BENCHMARK(BM_KeyInLongLine);

void BM_DecodeInput(benchmark::State& state) {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += "hello\x1b[A\x1b[1;5C\x1bOQ\r\x7f你好\x03";
    std::vector<Event> out;
    for (auto _ : state) {
        InputDecoder d;
        out.clear();
        d.feed(bytes, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeInput);

}  // namespace

int main(int argc, char** argv) {
    auto args = qwbench::benchmark_argv(argc, argv);
    int n = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
