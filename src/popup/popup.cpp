#include "popup/popup.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSocketNotifier>
#include <QSGRendererInterface>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "log.hpp"
#include "popup/action_client.hpp"
#include "popup/stdin_line.hpp"
#include "unique_fd.hpp"

namespace qw::popup {
namespace {

using Clock = std::chrono::steady_clock;

const QUrl WINDOW_URL(QStringLiteral("qrc:/qt/qml/Quillwing/Popup/ui/TranslationPopup.qml"));

// Runs a function for a signal of the window; the markup's signals have no C++ slot of their own.
class SignalRelay final : public QObject {
    Q_OBJECT
public:
    SignalRelay(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
public Q_SLOTS:
    void fire() { fn_(); }

private:
    std::function<void()> fn_;
};

// Answers the window system's close request: the toolkit's own close is always vetoed, so
// the window is never destroyed; it is hidden only when the handler says so.
class CloseFilter final : public QObject {
public:
    CloseFilter(QObject* parent, std::function<bool()> fn) : QObject(parent), fn_(std::move(fn)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
        event->ignore();
        bool hide = fn_();
        if (auto* w = qobject_cast<QWindow*>(watched); w && hide) w->hide();
        return true;
    }

private:
    std::function<bool()> fn_;
};

void connect_signal(QQuickWindow& window, const char* signature, std::function<void()> fn) {
    const QMetaObject* meta = window.metaObject();
    int index = meta->indexOfSignal(signature);
    if (index < 0) return;
    // The relay is a child of the window and lives exactly as long as the connection.
    auto relay = std::make_unique<SignalRelay>(nullptr, std::move(fn));
    QMetaMethod slot = relay->metaObject()->method(relay->metaObject()->indexOfSlot("fire()"));
    QObject::connect(&window, meta->method(index), relay.get(), slot);
    relay.release()->setParent(&window);
}

// A start-up failure on standard error, in the error chain's report form.
void write_report(const ErrorChain& error) {
    std::string report = error.report();
    std::fwrite(report.data(), 1, report.size(), stderr);
}

// Qt's own messages stay out of the log unless debugging; a fatal one (no display, no
// platform plug-in) is a start-up failure.
void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::string text = message.toStdString();
    if (type == QtFatalMsg) {
        write_report(ErrorChain(text));
        std::fflush(stderr);
        std::_Exit(1);
    }
    log::debug(LOG_TARGET, text);
}

// Command lines the stdin thread hands to the window thread. They wait behind a lock of our
// own and an eventfd wakes the window thread, so nothing of Qt's crosses between the threads
// and the hand-off stays visible to every race checker.
class StdinQueue {
public:
    static Result<std::shared_ptr<StdinQueue>> open() {
        UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!fd) return fail(os_error(errno));
        auto q = std::make_shared<StdinQueue>();
        q->wake_ = std::move(fd);
        return q;
    }
    int wake_fd() const { return wake_.get(); }

    // On the stdin thread.
    void push(Json command) {
        {
            std::lock_guard l(m_);
            commands_.push_back(std::move(command));
        }
        wake();
    }
    void finish() {
        {
            std::lock_guard l(m_);
            ended_ = true;
        }
        wake();
    }

    // On the window thread, when the eventfd is readable: everything queued so far, in order,
    // and whether the input has ended.
    std::pair<std::vector<Json>, bool> take() {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
        std::lock_guard l(m_);
        return {std::exchange(commands_, {}), ended_};
    }

private:
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

    std::mutex m_;
    std::vector<Json> commands_;
    bool ended_ = false;
    UniqueFd wake_;
};

thread_local std::unique_ptr<QTimer> t_idle_timer;

}  // namespace

PopupWindow::PopupWindow() = default;
PopupWindow::PopupWindow(PopupWindow&&) noexcept = default;
PopupWindow& PopupWindow::operator=(PopupWindow&& o) noexcept {
    window.reset();  // the old window goes before its engine
    engine = std::move(o.engine);
    window = std::move(o.window);
    return *this;
}
PopupWindow::~PopupWindow() {
    window.reset();
    engine.reset();
}

std::optional<std::string> field_str(const Json& fields, std::string_view key) {
    if (!fields.is_object()) return std::nullopt;
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> field_bool(const Json& fields, std::string_view key) {
    if (!fields.is_object()) return std::nullopt;
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

void apply_fields(QQuickWindow& window, const Json& fields) {
    if (!fields.is_object()) return;
    auto set_text = [&](const char* key) {
        if (auto v = field_str(fields, key)) window.setProperty(key, QString::fromStdString(*v));
    };
    auto set_bool = [&](const char* key) {
        if (auto v = field_bool(fields, key)) window.setProperty(key, *v);
    };
    set_text("source_lang_name");
    set_text("target_lang_name");
    set_text("source_text");
    set_text("result_text");
    set_text("provider_text");
    set_text("status_text");
    set_bool("busy");
    set_bool("error");
    set_bool("favorited");
    // Only a status sent as a failure is one: any other status clears the mark.
    if (field_str(fields, "status_text"))
        window.setProperty("status_failed", field_bool(fields, "status_failed").value_or(false));
    set_text("busy_text");
    set_text("copy_label");
    set_text("replace_label");
    set_text("speak_label");
    set_text("favorite_label");
    auto h = fields.find("popup_height");
    if (h != fields.end() && h->is_number()) {
        float height = h->get<float>();
        // A height that is not a finite positive number would leave no usable window.
        if (std::isfinite(height) && height > 0) window.setProperty("popup_height", static_cast<double>(height));
    }
}

QTimer* idle_timer() {
    if (!t_idle_timer) {
        t_idle_timer = std::make_unique<QTimer>();
        t_idle_timer->setSingleShot(true);
        t_idle_timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire seconds early
        QObject::connect(t_idle_timer.get(), &QTimer::timeout, [] { on_idle_timeout(); });
    }
    return t_idle_timer.get();
}

void release_idle_timer() { t_idle_timer.reset(); }

void on_idle_timeout() {
    log::info(LOG_TARGET, "弹窗闲置超时，退出进程");
    QCoreApplication::exit(0);
}

void hide_popup(const PopupHandle& window, PopupState& state) {
    bool was_visible = state.visible.exchange(false);
    if (QQuickWindow* w = window.data()) w->hide();
    if (was_visible) log::info(LOG_TARGET, "弹窗已隐藏，保留进程等待下一次划词");
    if (QTimer* t = idle_timer()) t->start(static_cast<int>(IDLE_EXIT.count()));
}

void dismiss_popup(const PopupHandle& window, PopupState& state) {
    if (!state.visible.load()) return;
    if (Clock::now() < state.grace_until()) return;
    log::info(LOG_TARGET, "弹窗失焦，自动隐藏");
    hide_popup(window, state);
    spawn_action("close");
}

void handle_popup_command(const Json& message, const PopupHandle& window, PopupState& state) {
    QQuickWindow* w = window.data();
    if (!w) return;
    std::string kind;
    Json fields;
    if (message.is_object()) {
        auto k = message.find("kind");
        if (k != message.end() && k->is_string()) kind = k->get<std::string>();
        auto f = message.find("fields");
        if (f != message.end()) fields = *f;
    }
    if (kind == "show") {
        // A show replaces what an earlier failure left; its status is why it came.
        w->setProperty("status_failed", false);
        apply_fields(*w, fields);
        w->setProperty("reason_text", w->property("status_text"));
        w->show();
        if (!w->isVisible()) return;
        QMetaObject::invokeMethod(w, "take_focus");
        state.visible.store(true);
        state.set_grace_until(Clock::now() + DISMISS_GRACE);
        if (QTimer* t = idle_timer()) t->stop();
    } else if (kind == "update") {
        apply_fields(*w, fields);
    } else if (kind == "hide") {
        hide_popup(window, state);
    }
}

void read_stdin_commands(const std::function<void(Json)>& on_command) {
    try {
        std::string buf;
        size_t start = 0;  // first byte of the current line in buf
        size_t scanned = 0;
        bool at_end = false;
        char chunk[65536];
        for (;;) {
            size_t nl = buf.find('\n', scanned);
            std::string_view line;
            size_t next;
            if (nl != std::string::npos) {
                line = std::string_view(buf).substr(start, nl - start);
                next = nl + 1;
            } else if (!at_end) {
                if (start > 0) {
                    buf.erase(0, start);
                    start = 0;
                }
                scanned = buf.size();
                ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                if (n == 0) at_end = true;
                buf.append(chunk, static_cast<size_t>(n));
                continue;
            } else if (start < buf.size()) {
                line = std::string_view(buf).substr(start);  // a last line without "\n"
                next = buf.size();
            } else {
                break;
            }
            StdinLine decoded = decode_stdin_line(line);
            if (decoded.kind == StdinLine::Kind::End) break;
            if (decoded.kind == StdinLine::Kind::Command) {
                on_command(std::move(decoded.command));
            }
            start = next;
            scanned = next;
        }
    } catch (...) {
        // Out of memory or the like: end as at the end of input.
    }
}

Result<PopupWindow> create_popup_window() {
    PopupWindow pw;
    pw.engine = std::make_unique<QQmlEngine>();
    QQmlComponent component(pw.engine.get(), WINDOW_URL);
    if (component.isError()) {
        return fail(ErrorChain(component.errorString().trimmed().toStdString()).context("无法加载弹窗界面"));
    }
    std::unique_ptr<QObject> object(component.create());
    if (!object) {
        return fail(ErrorChain(component.errorString().trimmed().toStdString()).context("无法创建弹窗窗口"));
    }
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    if (!window) return fail("弹窗界面的根元素不是窗口");
    object.release();
    pw.window.reset(window);
    return pw;
}

void wire_callbacks(QQuickWindow& window, const std::shared_ptr<PopupState>& state) {
    PopupHandle handle(&window);
    auto dismiss = [handle, state] { dismiss_popup(handle, *state); };
    connect_signal(window, "focus_lost()", dismiss);
    connect_signal(window, "close_clicked()", dismiss);
    auto filter = std::make_unique<CloseFilter>(nullptr, [handle, state] {
        dismiss_popup(handle, *state);
        // Inside the grace the popup still counts itself shown: so must the window stay.
        return !state->visible.load();
    });
    window.installEventFilter(filter.get());
    filter.release()->setParent(&window);  // owned by the window from here on
    connect_signal(window, "copy_clicked()", [] { spawn_action("copy"); });
    connect_signal(window, "speak_clicked()", [] { spawn_action("speak"); });
    connect_signal(window, "favorite_clicked()", [] { spawn_action("favorite"); });
    connect_signal(window, "swap_clicked()", [] { spawn_action("swap"); });
    connect_signal(window, "replace_clicked()", [handle, state] {
        // The window goes before the daemon pastes, so that the paste reaches the old focus.
        hide_popup(handle, *state);
        spawn_action("replace");
    });
}

int popup_main() {
    std::signal(SIGPIPE, SIG_IGN);
    log::init(stderr);
    const auto started = Clock::now();
    qInstallMessageHandler(qt_message_handler);

    static int argc = 1;
    static char name[] = "quillwing-popup";
    static char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setFont(QFont(QStringLiteral("Noto Sans CJK SC")));
    // Flat rectangles, text and a few icon paths: the software renderer draws them as well
    // as OpenGL does, starts in half the time and needs a third of the memory.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

    auto created = create_popup_window();
    if (!created) {
        write_report(created.error());
        return 1;
    }
    PopupWindow popup = std::move(created).value();
    auto state = std::make_shared<PopupState>();
    wire_callbacks(*popup.window, state);

    auto queue = StdinQueue::open();
    if (!queue) {
        write_report(std::move(queue).error().context("无法启动标准输入线程"));
        return 1;
    }
    QSocketNotifier notifier(queue.value()->wake_fd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated,
                     [q = queue.value(), handle = PopupHandle(popup.window.get()), state] {
                         auto [commands, ended] = q->take();
                         for (const Json& command : commands) handle_popup_command(command, handle, *state);
                         if (ended) QCoreApplication::exit(0);
                     });
    try {
        std::thread([q = queue.value()] {
            ::pthread_setname_np(::pthread_self(), "popup-stdin");
            read_stdin_commands([&](Json command) { q->push(std::move(command)); });
            q->finish();
        }).detach();
    } catch (const std::exception& e) {
        write_report(ErrorChain(e.what()).context("无法启动标准输入线程"));
        return 1;
    }
    log::info(LOG_TARGET, "弹窗进程已就绪，等待显示指令");

    int rc = QGuiApplication::exec();
    release_idle_timer();
    if (rc != 0) return 1;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    log::info(LOG_TARGET, "弹窗进程退出", {{"elapsed_ms", std::to_string(static_cast<uint64_t>(elapsed))}});
    log::flush();
    return 0;
}

}  // namespace qw::popup

#include "popup.moc"
