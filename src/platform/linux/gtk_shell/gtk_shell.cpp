// The shell on GTK 3 and WebKitGTK 4.1: one GtkWindow holding one WebKitWebView that shows the
// built-in page from the "tellura" URI scheme. The window shows nothing but that page: whatever
// would open another page, reload it or hand it files is refused, and only the page itself gets
// the bridge.

#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "common/c_deleter.h"
#include "common/glib_owners.h"
#include "common/log.h"
#include "platform/linux/gtk_shell/page_bridge_script.h"
#include "platform/shell.h"

namespace tellura::platform {
namespace {

using GCharPtr = std::unique_ptr<gchar, FreeWith<g_free>>;
using SoupHeadersUnref = FreeWith<soup_message_headers_unref>;
using UserScriptUnref = FreeWith<webkit_user_script_unref>;

constexpr char scheme[] = "tellura";
constexpr char host[] = "app";
constexpr char origin[] = "tellura://app/";
// Where the user script with the bridge may run (WebKit's pattern syntax).
constexpr const char* bridge_pages[] = {"tellura://app/*", nullptr};
// One shell per process: GTK has one default main context and one gtk_main().
std::atomic<bool> shell_exists{false};
bool application_named = false;  // UI thread only

// What the UI thread knows about the open window. Lives on the UI thread; other threads reach
// it only through a weak_ptr carried by an idle source, which is dispatched on the UI thread.
struct Core {
    GtkWidget* window = nullptr;    // null until run() opens it and once it is destroyed
    WebKitWebView* view = nullptr;  // likewise
    // Counts web views and page loads, so that a late result for an earlier page (whose call
    // ids start again at 1 in the new page) is dropped instead of settling a stranger's promise.
    std::uint64_t page_generation = 0;
    PageCallHandler on_call;
    RefusalError refusal_error;  // set while on_call is
};

// Runs `f(Core&)` on the UI thread from an idle source, if the core still exists then. Never
// runs it on the calling thread, even when that thread could take the main context.
template <class F>
void post_to_ui(std::weak_ptr<Core> core, F f) {
    struct Job {
        std::weak_ptr<Core> core;
        F f;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            Job& job = callback_data<Job>(data);
            if (auto core = job.core.lock()) job.f(*core);
            return G_SOURCE_REMOVE;
        },
        hand_to_callback(new Job{std::move(core), std::move(f)}), delete_boxed<Job>);
}

void report_settle_failure(GObject* view, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw);
    if (value != nullptr) g_object_unref(value);
    const GErrorPtr error(raw);
    // The page may have navigated or crashed in between; nothing waits for this call any more.
    if (error) tellura::log::debug("settling a page call failed: ", error->message);
}

// Hands the outcome to the page's promise. The payload travels as a GVariant argument, never
// spliced into script text, so no message can break out of the call.
void settle_in_page(WebKitWebView* view, std::uint64_t id, const CallOutcome& outcome) {
    const std::string& text = outcome ? outcome.value() : outcome.error().message;
    const std::string& code = outcome ? std::string() : outcome.error().code;
    // GVariant strings must be UTF-8; error texts of lower layers may not be.
    const GCharPtr payload(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    const GCharPtr code_text(g_utf8_make_valid(code.data(), static_cast<gssize>(code.size())));
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
    // WebKit refuses boolean arguments, so the outcome's kind travels as a word.
    g_variant_builder_add(&args, "{sv}", "kind",
                          g_variant_new_string(outcome.ok() ? "resolve" : "reject"));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.get()));
    g_variant_builder_add(&args, "{sv}", "code", g_variant_new_string(code_text.get()));
    webkit_web_view_call_async_javascript_function(view, gtk::settle_call, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, report_settle_failure, nullptr);
}

class GtkPageReply final : public PageReply {
public:
    // `unsettled` is what the page receives when the reply is destroyed unsettled.
    GtkPageReply(std::weak_ptr<Core> core, std::uint64_t page_generation, std::uint64_t id,
                 CallError unsettled)
        : core_(std::move(core)), page_generation_(page_generation), id_(id),
          unsettled_(std::move(unsettled)) {}

    ~GtkPageReply() override {
        if (!settled_.load()) GtkPageReply::settle(fail(std::move(unsettled_)));
    }

    void settle(CallOutcome outcome) override {
        if (settled_.exchange(true)) return;
        post_to_ui(core_, [generation = page_generation_, id = id_,
                           outcome = std::move(outcome)](Core& core) {
            if (core.view != nullptr && core.page_generation == generation) {
                settle_in_page(core.view, id, outcome);
            }
        });
    }

private:
    const std::weak_ptr<Core> core_;
    const std::uint64_t page_generation_;
    const std::uint64_t id_;
    CallError unsettled_;
    std::atomic<bool> settled_{false};
};

// Whether `uri` names a file of the built-in page: scheme "tellura", host "app" exactly, and
// nothing else in the authority. Anything that does not parse is not ours.
bool on_own_page(const char* uri) {
    if (uri == nullptr) return false;
    const std::unique_ptr<GUri, FreeWith<g_uri_unref>> parsed(
        g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return false;
    const char* uri_host = g_uri_get_host(parsed.get());
    // GLib gives the scheme in lower case; the host keeps its case, as WebKit's does for a
    // scheme of its own, so "APP" would be another origin.
    return std::string_view(g_uri_get_scheme(parsed.get())) == scheme && uri_host != nullptr &&
           std::string_view(uri_host) == host && g_uri_get_userinfo(parsed.get()) == nullptr &&
           g_uri_get_port(parsed.get()) == -1;
}

// Logs what the window refused, for whoever looks into a support case. The URI comes from a
// page, so it is cut short and kept printable.
void report_refusal(const char* what, const char* uri) {
    constexpr std::size_t shown = 160;
    std::string text = uri != nullptr ? uri : "(no address)";
    if (text.size() > shown) text = text.substr(0, shown) + "...";
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    tellura::log::warning("the window refused to ", what, " ", text);
}

// Every navigation of every frame, every new window and every response to a navigation. Only
// the built-in page may be shown; a new window, a reload or a move through the history would
// start the page over (its flags reset, a second stream), so those are refused as well.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
        if (kind == WEBKIT_NAVIGATION_TYPE_RELOAD) {
            report_refusal("reload", uri);
        } else if (kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
            report_refusal("go back or forward to", uri);
        } else if (!on_own_page(uri)) {
            report_refusal("open", uri);
        } else {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        report_refusal("open a new window for",
                       webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_response_get_uri(
            webkit_response_policy_decision_get_response(response_decision));
        // A type WebKit cannot show would become a download.
        if (on_own_page(uri) &&
            webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        report_refusal("show", uri);
        break;
    }
    default: break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Asked for a web view to hold a new window; there is none. (New-window actions are refused
// above already; this stays closed even if one got through.)
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    report_refusal("open a new window for",
                   webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

// The window writes no files: a download is cancelled as it starts.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    report_refusal("save", webkit_uri_request_get_uri(webkit_download_get_request(download)));
    webkit_download_cancel(download);
}

// The context menu keeps only editing actions: the default one offers reload, back and forward,
// opening links and images elsewhere, and more. The menu is not shown when nothing is left.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    std::vector<WebKitContextMenuItem*> dropped;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: break;
        default: dropped.push_back(item);
        }
    }
    for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Context of the URI-scheme handler; owned by the web context through its destroy notify.
struct AssetServer {
    std::span<const PageAsset> assets;
    std::string content_security_policy;
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* server = static_cast<const AssetServer*>(data);
    if (!on_own_page(webkit_uri_scheme_request_get_uri(request))) {
        GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                    "the built-in page is served at %s only", origin));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const PageAsset* found = nullptr;
    for (const PageAsset& asset : server->assets) {
        if (asset.path == path) found = &asset;
    }
    if (found == nullptr) {
        GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no built-in file %s",
                                    webkit_uri_scheme_request_get_uri(request)));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The bytes are compiled in and outlive the stream, so no copy and no free.
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        found->bytes.data(), static_cast<gssize>(found->bytes.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(found->bytes.size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    const std::string content_type(found->content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    std::unique_ptr<SoupMessageHeaders, SoupHeadersUnref> headers(
        soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(headers.get(), "Content-Type", content_type.c_str());
    soup_message_headers_append(headers.get(), "Content-Security-Policy",
                                server->content_security_policy.c_str());
    soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
    // The response takes over the headers.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A call posted by the bridge script: {id, cmd, args}. `data` is the shell's weak_ptr<Core>.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
    const std::weak_ptr<Core>& weak_core = *static_cast<const std::weak_ptr<Core>*>(data);
    const std::shared_ptr<Core> core = weak_core.lock();
    if (!core || core->view == nullptr) return;
    // Every document in the view can reach the message channel, whether the bridge script was
    // injected into it or not; only the built-in page may run commands. Other frames cannot
    // hold a foreign page, as their navigations are refused like the window's own.
    if (!on_own_page(webkit_web_view_get_uri(core->view))) {
        report_refusal("run a command for", webkit_web_view_get_uri(core->view));
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!jsc_value_is_object(value)) return;

    GObjectPtr<JSCValue> id_value(jsc_value_object_get_property(value, "id"));
    const double id =
        jsc_value_is_number(id_value.get()) ? jsc_value_to_double(id_value.get()) : -1.0;
    // Ids come from the bridge script's counter; anything else did not come through invoke().
    if (!(id >= 1.0 && id <= 9007199254740991.0 && std::floor(id) == id)) return;
    const RefusalError& refused = core->refusal_error;
    const auto reply = std::make_shared<GtkPageReply>(
        weak_core, core->page_generation, static_cast<std::uint64_t>(id),
        refused(CallRefusal::stopped_before_finished, {}, {}));

    GObjectPtr<JSCValue> cmd_value(jsc_value_object_get_property(value, "cmd"));
    GObjectPtr<JSCValue> args_value(jsc_value_object_get_property(value, "args"));
    if (!jsc_value_is_string(cmd_value.get())) {
        reply->settle(
            fail(refused(CallRefusal::invalid_call, {}, "the command name is not a string")));
        return;
    }
    const GCharPtr cmd(jsc_value_to_string(cmd_value.get()));
    if (!jsc_value_is_string(args_value.get())) {
        reply->settle(fail(refused(CallRefusal::invalid_args, cmd.get(),
                                   "the arguments did not arrive as JSON text")));
        return;
    }
    const GCharPtr args_text(jsc_value_to_string(args_value.get()));
    std::string args_json = args_text.get();
    try {
        core->on_call(cmd.get(), std::move(args_json), reply);
    } catch (const std::exception& e) {
        // Nothing may unwind through WebKit's signal emission.
        tellura::log::warning("page call ", cmd.get(), " threw: ", e.what());
        reply->settle(fail(refused(CallRefusal::unexpected_error, cmd.get(), {})));
    }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Core*>(data)->page_generation;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    ++static_cast<Core*>(data)->page_generation;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto& core = *static_cast<Core*>(data);
    core.window = nullptr;
    core.view = nullptr;
    gtk_main_quit();
}

// The signals that ask the program to end: from the session manager or service manager, from
// Ctrl-C in a terminal, and from a terminal that went away.
constexpr std::array<int, 3> ending_signals = {SIGTERM, SIGINT, SIGHUP};

// Runs on the UI thread for one of ending_signals. Closing the window ends run(), so the program
// stops its stream and input on the same path as for the close button; a signal that comes
// after the window is gone has nothing left to close.
gboolean on_ending_signal(gpointer data) {
    auto& core = *static_cast<Core*>(data);
    tellura::log::debug("window: asked to end by a signal; closing");
    if (core.window != nullptr) gtk_widget_destroy(core.window);
    return G_SOURCE_CONTINUE;
}

Result<GObjectPtr<GdkPixbuf>, std::string> decode_icon(const PageAsset& asset) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return fail(std::string("PNG images cannot be read here"));
    GError* raw = nullptr;
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), asset.bytes.data(), asset.bytes.size(), &raw);
    // A loader must be closed even after a failed write; the first error is the one to tell.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw : nullptr);
    const GErrorPtr error(raw);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (pixbuf != nullptr) return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
    return fail("the window icon " + std::string(asset.path) + " is not a PNG image" +
                (error ? ": " + std::string(error->message) : std::string()));
}

const PageAsset* find_asset(const WindowConfig& config, std::string_view path) {
    for (const PageAsset& asset : config.assets) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

class GtkShell final : public Shell {
public:
    // The ending signals are caught from here on (GLib's handler only wakes the main loop), so
    // one that comes before the window opens closes it as soon as run() starts the loop.
    GtkShell() : core_(std::make_shared<Core>()), weak_core_(core_) {
        for (const int signal : ending_signals) {
            signal_sources_.push_back(g_unix_signal_add(signal, on_ending_signal, core_.get()));
        }
    }
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;
    // Caught until here: a second Ctrl-C while the program shuts down is absorbed rather than
    // cutting short the release of what the technician holds. Removing the last source gives
    // each signal its default action back.
    ~GtkShell() override {
        for (const guint source : signal_sources_) g_source_remove(source);
        shell_exists = false;
    }

    Result<Ok, std::string> run(const WindowConfig& config, PageCallHandler on_call) override {
        if (core_->window != nullptr) return fail(std::string("the window is already open"));
        if (find_asset(config, config.start_page) == nullptr) {
            return fail("the start page " + config.start_page + " is not built in");
        }
        const PageAsset* icon_asset = find_asset(config, config.icon);
        if (icon_asset == nullptr)
            return fail("the window icon " + config.icon + " is not built in");
        auto icon = decode_icon(*icon_asset);
        if (!icon) return fail(std::move(icon).error());
        if (!config.refusal_error)
            return fail(std::string("the configuration has no refusal_error"));
        core_->on_call = std::move(on_call);
        core_->refusal_error = config.refusal_error;
        // GLib takes the name once per process.
        if (!config.application_name.empty() && !application_named) {
            g_set_application_name(config.application_name.c_str());
            application_named = true;
        }

        // An ephemeral context: the page stores nothing, so nothing is written to disk.
        GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
        webkit_web_context_register_uri_scheme(
            context.get(), scheme, serve_asset,
            new AssetServer{config.assets, config.content_security_policy},
            delete_boxed<AssetServer>);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context.get()), scheme);
        g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started),
                         nullptr);

        GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        // Connected before the handler is registered, so no early message is lost.
        const std::string signal = std::string("script-message-received::") + gtk::bridge_channel;
        const gulong message_handler =
            g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_script_message),
                             const_cast<std::weak_ptr<Core>*>(&weak_core_));
        webkit_user_content_manager_register_script_message_handler(content.get(),
                                                                    gtk::bridge_channel);
        const std::unique_ptr<WebKitUserScript, UserScriptUnref> bridge(webkit_user_script_new(
            gtk::bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_pages, nullptr));
        webkit_user_content_manager_add_script(content.get(), bridge.get());

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        // Floating references: the window takes the view, and the view takes the settings.
        GtkWidget* view_widget = GTK_WIDGET(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                         content.get(), "settings", settings, nullptr));
        g_object_unref(settings);
        WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), core_.get());
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         core_.get());
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
        // Nothing dropped onto the window reaches the page: a dropped file or link would
        // otherwise be opened in its place.
        gtk_drag_dest_unset(view_widget);
        gtk_widget_set_size_request(view_widget, config.inner_width, config.inner_height);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.inner_width, config.inner_height);
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
        gtk_window_set_icon(GTK_WINDOW(window), icon->get());
        gtk_container_add(GTK_CONTAINER(window), view_widget);
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), core_.get());
        core_->window = window;
        core_->view = view;
        ++core_->page_generation;

        const std::string start_uri = std::string(origin) + config.start_page;
        webkit_web_view_load_uri(view, start_uri.c_str());
        gtk_widget_show_all(window);
        // Returns once the window is destroyed, by its close button or by close().
        gtk_main();

        g_signal_handler_disconnect(content.get(), message_handler);
        webkit_user_content_manager_unregister_script_message_handler(content.get(),
                                                                      gtk::bridge_channel);
        core_->on_call = nullptr;
        core_->refusal_error = nullptr;
        return Ok{};
    }

    void close() override {
        post_to_ui(weak_core_, [](Core& core) {
            if (core.window != nullptr) gtk_widget_destroy(core.window);
        });
    }

private:
    std::shared_ptr<Core> core_;           // UI thread only
    const std::weak_ptr<Core> weak_core_;  // set once; other threads copy it
    std::vector<guint> signal_sources_;    // on the default main context; UI thread only
};

}  // namespace

Result<std::unique_ptr<Shell>, std::string> start_shell(const std::string& application_id) {
    if (shell_exists.exchange(true)) return fail(std::string("a shell exists already"));
    // Before GTK starts, so that it becomes the window class.
    if (g_get_prgname() == nullptr) g_set_prgname(application_id.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        shell_exists = false;
        const char* display = g_getenv("DISPLAY");
        return fail("cannot open display " + (display != nullptr && *display
                                                  ? std::string(display)
                                                  : std::string("(DISPLAY is not set)")));
    }
    // GTK's choice where both a Wayland and an X display are offered (Wayland first).
    GdkDisplay* const display = gdk_display_get_default();
    tellura::log::debug("window: display ", gdk_display_get_name(display), " through ",
                        G_OBJECT_TYPE_NAME(display));
    return std::unique_ptr<Shell>(std::make_unique<GtkShell>());
}

}  // namespace tellura::platform
