/*
 * Runs the GTK window around one web view and carries requests between the page and the registry.
 * A page message arrives on the main thread, a call runs on its own detached thread, and the
 * answer returns through an idle source, since WebKit objects are used on the main thread. File
 * dialogs go the opposite way: a worker queues the request and blocks on a future until the main
 * thread answers it. Every closing path ends in beginShutdown, which cancels open dialogs before
 * the shutdown callback, and the destroy handler then stops the main loop. The two exported C
 * functions at the end are how the program reaches this code.
 */
#include "shell/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace vorn::shell {
namespace {

// These three strings belong together, and onDecidePolicy spells out the same prefix again, so a
// change of scheme or host has to reach all of them.
constexpr const char* kScheme = "vorn";
constexpr const char* kPageUri = "vorn://app/";
constexpr const char* kPageOrigin = "vorn://app/*";

// Defines window.vorn.call(name, args, callId?) -> Promise of the parsed answer, rejected with an
// Error whose message is the error text; a call with an id is followed (its events go to
// window.vornEvent, see PageEvents); reports DOMContentLoaded of every load.
constexpr const char* kBridgeScript = R"JS(
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.vorn;
  if (!handler) return;
  function post(message) { return handler.postMessage(JSON.stringify(message)); }
  Object.defineProperty(window, 'vorn', {
    value: Object.freeze({
      call: async function (name, args, callId) {
        var message = { op: 'call', name: String(name), args: args === undefined ? [] : args };
        if (callId !== undefined && callId !== null) message.call = String(callId);
        var text = await post(message);
        return JSON.parse(text);
      },
    }),
    writable: false,
    configurable: false,
  });
  document.addEventListener('DOMContentLoaded', function () { post({ op: 'domReady' }); }, { once: true });
})();
)JS";

// A JavaScript value's context, kept so that a reply can be made later on the main thread.
struct JscContextRef {
  JSCContext* ctx;
  // The caller's pointer is only borrowed from a JSCValue, so a reference of its own keeps the
  // context alive until a worker has finished.
  explicit JscContextRef(JSCContext* c) : ctx(static_cast<JSCContext*>(g_object_ref(c))) {}
  ~JscContextRef() { g_object_unref(ctx); }
  // A copy would drop the one reference twice; sharing goes through std::shared_ptr instead.
  JscContextRef(const JscContextRef&) = delete;
  JscContextRef& operator=(const JscContextRef&) = delete;
};

// The events of followed calls on their way to the page: queued by any thread, handed to the page's
// window.vornEvent (when it defines one) on the main loop, as many as have gathered in one script.
class PageEvents : public std::enable_shared_from_this<PageEvents> {
 public:
  explicit PageEvents(WebKitWebView* view) : view_(view) {}

  // Any thread.
  void push(const std::string& event) {
    // The lock covers view_, queued_ and scheduled_ together, so a push either comes before detach
    // and is cleared by it, or sees the null view and drops its event.
    std::lock_guard lock(mu_);
    if (!view_) return;
    queued_.push_back(event);
    // At most one idle source is pending: three pushes before the main loop gets its turn queue
    // three events but run deliver once, with all three in one script.
    if (scheduled_) return;
    scheduled_ = true;
    // The source owns a heap copy of the shared_ptr, which keeps this object alive until the
    // callback has run; the destroy function frees that copy.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<PageEvents>*>(data))->deliver();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PageEvents>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<PageEvents>*>(data); });
  }
  // Main thread: no more deliveries (the view is going away).
  void detach() {
    std::lock_guard lock(mu_);
    view_ = nullptr;
    queued_.clear();
  }

 private:
  void deliver() {
    std::vector<std::string> events;
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(mu_);
      // Cleared under the same lock that empties the queue, so a push arriving just after the swap
      // schedules a new delivery instead of being stranded.
      scheduled_ = false;
      events.swap(queued_);
      view = view_;
    }
    if (!view || events.empty()) return;
    // Events are pasted in as JavaScript expressions, so each must be valid JSON text: {"a":1} and
    // {"a":2} become [{"a":1},{"a":2}].forEach(...). The try inside keeps one throwing event from
    // stopping those after it.
    std::string script = "(function(){var f=window.vornEvent;if(typeof f!=='function')return;[";
    for (size_t i = 0; i < events.size(); ++i) script += (i ? "," : "") + events[i];
    script += "].forEach(function(e){try{f(e)}catch(x){console.error(x)}});})();";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  std::mutex mu_;
  // Borrowed, not referenced; detach sets it to null when the window is destroyed.
  WebKitWebView* view_;
  std::vector<std::string> queued_;
  bool scheduled_ = false;
};

class Window;

// One file dialog from question to answer. The waiting worker, the idle source and
// Window::dialogs_ share it, while the dialog's response handler holds only a raw pointer to it.
struct DialogRequest {
  Window* window = nullptr;
  DialogOptions options;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  // Can be fulfilled only once, as a second set_value would throw; the answered flag guards that.
  std::promise<Result<std::string>> answer;
  // Null until showDialog creates it and again after answerDialog, so a request turned away early
  // has no dialog to destroy.
  GtkFileChooserNative* dialog = nullptr;
  bool answered = false;
};

// A reply on its way from a worker to the main thread.
struct PendingReply {
  // Carries the reference taken in onScriptMessage; the idle source's destroy function gives it
  // back.
  WebKitScriptMessageReply* reply;
  std::shared_ptr<JscContextRef> jsc;
  Reply answer;
};

// Lives on the main thread, apart from askDialog, which workers enter through the two ShellContext
// methods. Static callbacks receive the object as their last argument and forward to members, so
// it must outlive the main loop and the signal watches.
class Window : public ShellContext {
 public:
  explicit Window(const WindowOptions& options) : opt_(options) {}
  ~Window() override;

  Status run();

  Result<std::string> SaveFileDialog(const DialogOptions& options) override {
    return askDialog(options, GTK_FILE_CHOOSER_ACTION_SAVE);
  }
  Result<std::string> OpenFileDialog(const DialogOptions& options) override {
    return askDialog(options, GTK_FILE_CHOOSER_ACTION_OPEN);
  }

 private:
  // ---- main thread ----
  void build();
  void requestClose();
  void beginShutdown();
  void cancelDialogs();
  void showDialog(const std::shared_ptr<DialogRequest>& req);
  void answerDialog(DialogRequest& req, Result<std::string> answer);
  void onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void runTestScript();

  // ---- any thread ----
  Result<std::string> askDialog(const DialogOptions& options, GtkFileChooserAction action);

  static void servePage(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static void onViewClose(WebKitWebView*, gpointer self);
  static gboolean onSignal(gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static void onTestScriptDone(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean onTestInput(gint fd, GIOCondition, gpointer self);

  // A reference, not a copy: the caller's options, with their page data and callbacks, must stay
  // alive as long as the window.
  const WindowOptions& opt_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::vector<std::shared_ptr<DialogRequest>> dialogs_;  // open dialogs, main thread only
  std::shared_ptr<PageEvents> events_;
  // Atomic because askDialog reads it on worker threads while beginShutdown sets it on the main
  // thread.
  std::atomic<bool> closing_{false};
  bool shutDown_ = false;
  // DOMContentLoaded is reported for every load, so this keeps a reload from running the test
  // script again.
  bool testStarted_ = false;
  std::vector<guint> sources_;  // signal watches
  // Zero when no watch is installed; it must be reset when the watch removes itself, or the
  // destructor would remove a stale id.
  guint testInput_ = 0;
};

// The watches carry a raw pointer to this object, so they have to go with it. The view holds
// references of its own to the context and content manager; those released here are the ones build
// obtained.
Window::~Window() {
  for (guint id : sources_) g_source_remove(id);
  if (testInput_) g_source_remove(testInput_);
  if (ucm_) g_object_unref(ucm_);
  if (web_) g_object_unref(web_);
}

// ---- page files --------------------------------------------------------------------------------

void Window::servePage(WebKitURISchemeRequest* request, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing path is looked up as "/", the same as the page's root address.
  const PageFile* file = findPage(w->opt_.pages, path ? path : "/");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The data is part of the program: no copy, nothing to free.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
  std::string type(contentTypeFor(file->path));
  // A type such as "text/html; charset=utf-8" is cut at the semicolon to "text/html".
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);  // the MIME type alone
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- window ------------------------------------------------------------------------------------

void Window::build() {
  // The error code overloads report failure without throwing, so build carries on when a folder
  // cannot be made.
  std::error_code ec;
  std::filesystem::create_directories(opt_.dataDir, ec);
  std::filesystem::create_directories(opt_.cacheDir, ec);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", opt_.dataDir.c_str(), "base-cache-directory", opt_.cacheDir.c_str(), nullptr);
  web_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_, kScheme, &Window::servePage, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_);
  // Marking the scheme secure lets the page count as secure content, as an https page would; the
  // CORS setting lets requests to the scheme take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  ucm_ = webkit_user_content_manager_new();
  const gchar* allow[] = {kPageOrigin, nullptr};
  // Injection at document start puts window.vorn in place before the page's own scripts run, and
  // registers the DOMContentLoaded listener in time. Frames inside the page do not get the script.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm_, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // the colons must equal the registered name, which is also the name the bridge script looks up
  // in messageHandlers.
  g_signal_connect(ucm_, "script-message-with-reply-received::vorn", G_CALLBACK(&Window::onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "vorn", nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, opt_.title.c_str());
  gtk_window_set_default_size(win, opt_.width, opt_.height);
  gtk_window_set_resizable(win, opt_.resizable);
  gtk_window_set_decorated(win, !opt_.frameless);
  if (opt_.minWidth > 0 || opt_.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = opt_.minWidth;
    hints.min_height = opt_.minHeight;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const Color& bg = opt_.background;
  // CSS takes the channels as 0 to 255 but alpha as 0 to 1, so an alpha of 128 is written as
  // 0.502.
  std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", bg.red, bg.green,
                                bg.blue, bg.alpha / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  // Added to this widget's own style context, so the rule does not reach other windows such as
  // dialogs.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  // Built with g_object_new because both the context and the content manager have to be given at
  // construction.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", ucm_, nullptr));
  events_ = std::make_shared<PageEvents>(view_);
  GdkRGBA rgba{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  // The container takes over the view's floating reference, so the view goes away with the window
  // and view_ is only a borrowed pointer.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::onDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Window::onDestroy), this);
  g_signal_connect(view_, "close", G_CALLBACK(&Window::onViewClose), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Window::onWebProcessTerminated), this);

  // A desktop logout (SIGTERM) or Ctrl-C closes the window like its close button.
  sources_.push_back(g_unix_signal_add(SIGTERM, &Window::onSignal, this));
  sources_.push_back(g_unix_signal_add(SIGINT, &Window::onSignal, this));

  if (opt_.fullscreen) gtk_window_fullscreen(win);
}

// The startup callback runs before the page is requested, so what it prepares is there for the
// page's first call. Messages, replies and dialogs are handled inside gtk_main, which returns once
// onDestroy quits it.
Status Window::run() {
  build();
  gtk_widget_show_all(window_);
  if (opt_.onStartup) opt_.onStartup(this);
  webkit_web_view_load_uri(view_, kPageUri);
  gtk_main();
  return {};
}

// Closing, by the close button, the page (window.close()), a signal or the test hook: open dialogs
// are cancelled first (a modal dialog would hold the window), then the window gets its delete event.
void Window::requestClose() {
  // Nothing is left to close once the window is gone or shutdown has begun, so a second signal or
  // a late window.close() is ignored.
  if (!window_ || shutDown_) return;
  cancelDialogs();
  // Only asks for the delete event; shutdown itself starts in onDeleteEvent when the main loop
  // delivers it.
  gtk_window_close(GTK_WINDOW(window_));
}

// Reached from both the delete and the destroy handler, but the flag lets the body run once.
// closing_ is set before the dialogs are cancelled, so a worker woken by its cancelled dialog gets
// an empty answer if it asks for another.
void Window::beginShutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  closing_ = true;
  cancelDialogs();
  if (opt_.onShutdown) opt_.onShutdown(this);
}

gboolean Window::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Window*>(self)->beginShutdown();
  return FALSE;  // let the window be destroyed
}

void Window::onDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  w->beginShutdown();  // destroyed without a delete event: still shut down once
  // Idle callbacks still to come check these pointers, so they are cleared before the loop is told
  // to quit.
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->events_) w->events_->detach();
  gtk_main_quit();
}

void Window::onViewClose(WebKitWebView*, gpointer self) {
  static_cast<Window*>(self)->requestClose();
}

gboolean Window::onSignal(gpointer self) {
  static_cast<Window*>(self)->requestClose();
  // Keeping the watch installed also keeps its id in sources_ valid for the destructor.
  return G_SOURCE_CONTINUE;
}

// Returning TRUE means the decision has been made here; FALSE leaves it to WebKit's default
// handling.
gboolean Window::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  // The bridge belongs to the built-in page: the view never leaves it for another site, and opens
  // no other windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !g_str_has_prefix(uri, "vorn://app/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void Window::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self) {
  auto* w = static_cast<Window*>(self);
  // A web process that ends during shutdown, or because the API ended it, is expected and must not
  // bring the page back.
  if (w->closing_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  logf("[App] ✗ 页面进程意外退出 (reason={}), 重新加载页面", static_cast<int>(reason));
  // The reload injects the bridge script afresh, so the page reports domReady and onDomReady runs
  // once more.
  webkit_web_view_reload(view);
}

// ---- bridge ------------------------------------------------------------------------------------

gboolean Window::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
  static_cast<Window*>(self)->onScriptMessage(value, reply);
  // Tells WebKit that the message is taken care of, even though a call's reply is given only
  // later.
  return TRUE;
}

void Window::onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto jsc = std::make_shared<JscContextRef>(jsc_value_get_context(value));
  nlohmann::json message;
  // Anything but a string leaves the message as JSON null, and text that does not parse becomes a
  // discarded value instead of an exception. Neither is an object, so both end as a malformed
  // message below.
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  std::string op = message.is_object() && message.value("op", nlohmann::json()).is_string()
                       ? message["op"].get<std::string>()
                       : std::string();
  if (op == "domReady") {
    // The page's post returns a promise, so even this notice gets an answer; null settles it
    // before the callback runs.
    JSCValue* none = jsc_value_new_null(jsc->ctx);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    if (opt_.onDomReady) opt_.onDomReady(this);
    if (!opt_.testScript.empty() && !testStarted_) {
      testStarted_ = true;
      runTestScript();
    }
    return;
  }
  if (op != "call" || !message.contains("name") || !message["name"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  std::string name = message["name"].get<std::string>();
  // Missing arguments count as an empty array, the same default the bridge script uses.
  nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::array();
  CallOptions call;
  if (message.contains("call") && message["call"].is_string() && events_) {
    call.callId = message["call"].get<std::string>();
    // The sink shares ownership of the event queue, so a worker that outlasts the window still has
    // a valid object to push to; after detach the event is dropped.
    call.sink = [events = events_](const std::string& event) { events->push(event); };
  }
  // The reply must outlive this handler, so the worker takes a reference with it, released after
  // the answer has been delivered.
  webkit_script_message_reply_ref(reply);
  // Copied out so that the thread captures no pointer to the window, only the registry, which must
  // itself outlast the call.
  const Registry* registry = opt_.bound;
  // Each call on a thread of its own; the answer goes back through the main loop.
  std::thread([registry, reply, jsc, name = std::move(name), args = std::move(args),
               call = std::move(call)]() mutable {
    Reply answer =
        registry ? registry->call(name, args, call) : Reply{Reply::Kind::Unknown, "nothing is bound"};
    // The context is moved, not copied, so its last reference is dropped on the main thread when
    // the pending reply is deleted.
    auto* pending = new PendingReply{reply, std::move(jsc), std::move(answer)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<PendingReply*>(data);
          // On success the body is JSON text that the bridge script parses; otherwise it is the
          // message of the error the page's promise is rejected with.
          if (p->answer.ok()) {
            JSCValue* text = jsc_value_new_string(p->jsc->ctx, p->answer.body.c_str());
            webkit_script_message_reply_return_value(p->reply, text);
            g_object_unref(text);
          } else {
            webkit_script_message_reply_return_error_message(p->reply, p->answer.body.c_str());
          }
          return G_SOURCE_REMOVE;
        },
        pending,
        [](gpointer data) {
          auto* p = static_cast<PendingReply*>(data);
          webkit_script_message_reply_unref(p->reply);
          delete p;
        });
  }).detach();
}

// ---- dialogs -----------------------------------------------------------------------------------

Result<std::string> Window::askDialog(const DialogOptions& options, GtkFileChooserAction action) {
  // While gtk_main dispatches, its thread owns the default context. Waiting there would block the
  // very loop that has to show the dialog, so the call fails at once.
  if (g_main_context_is_owner(g_main_context_default()))
    return fail(Error("a dialog cannot be awaited on the window's own thread"));
  if (closing_) return std::string();  // the window is going away: as if cancelled
  auto req = std::make_shared<DialogRequest>();
  req->window = this;
  req->options = options;
  req->action = action;
  auto answer = req->answer.get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& r = *static_cast<std::shared_ptr<DialogRequest>*>(data);
        r->window->showDialog(r);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<DialogRequest>(req),
      [](gpointer data) { delete static_cast<std::shared_ptr<DialogRequest>*>(data); });
  // Blocks the worker until answerDialog fulfils the promise; an empty string means that no file
  // was chosen.
  return answer.get();
}

void Window::showDialog(const std::shared_ptr<DialogRequest>& req) {
  // Shutdown may have begun between the check in askDialog and this callback, so it is checked
  // again, and the worker is answered rather than left waiting.
  if (closing_ || !window_) {
    answerDialog(*req, std::string());
    return;
  }
  const DialogOptions& o = req->options;
  bool save = req->action == GTK_FILE_CHOOSER_ACTION_SAVE;
  req->dialog = gtk_file_chooser_native_new(o.title.c_str(), GTK_WINDOW(window_), req->action,
                                            save ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(req->dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(req->dialog);
  gtk_file_chooser_set_show_hidden(chooser, FALSE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // A suggested name applies to saving only; GTK does not accept one for an open dialog.
    if (!o.defaultFilename.empty()) gtk_file_chooser_set_current_name(chooser, o.defaultFilename.c_str());
  }
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.displayName.c_str());
    gtk_file_filter_add_pattern(filter, f.pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // The list must hold the request before the dialog is shown: it keeps the raw pointer given to
  // the response handler valid and lets cancelDialogs find the dialog.
  dialogs_.push_back(req);
  g_signal_connect(req->dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* r = static_cast<DialogRequest*>(data);
                     std::string path;
                     // Any response but accept leaves the path empty, and so does an accepted
                     // choice without a local file name, so the worker sees both as a cancelled
                     // dialog.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = name;
                         g_free(name);
                       }
                     }
                     r->window->answerDialog(*r, std::move(path));
                   }),
                   req.get());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(req->dialog));
}

// The one place where a request is finished, whether by the user, by cancellation or by being
// turned away. Later calls for the same request do nothing.
void Window::answerDialog(DialogRequest& req, Result<std::string> answer) {
  if (req.answered) return;
  req.answered = true;
  req.answer.set_value(std::move(answer));
  if (req.dialog) {
    // Disconnected before the dialog is destroyed, so that no late response can reach a finished
    // request.
    g_signal_handlers_disconnect_by_data(req.dialog, &req);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(req.dialog));
    // Destroying a native dialog does not release the caller's reference, so the one from its
    // creation is dropped separately.
    g_object_unref(req.dialog);
    req.dialog = nullptr;
  }
  // Has to stay last: the woken worker may already have let go of its share, so removing this
  // entry can free req.
  std::erase_if(dialogs_, [&](const auto& p) { return p.get() == &req; });
}

void Window::cancelDialogs() {
  // The copy also keeps each request alive until its turn in the loop is over.
  auto open = dialogs_;  // answerDialog edits the list
  for (const auto& req : open) {
    if (req->dialog) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(req->dialog));  // emits no response
    answerDialog(*req, std::string());
  }
}

// ---- test hook ---------------------------------------------------------------------------------

void Window::runTestScript() {
  // The script is run as the body of an async function, so it may await; onTestScriptDone is
  // called when its promise settles.
  webkit_web_view_call_async_javascript_function(view_, opt_.testScript.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, &Window::onTestScriptDone, this);
}

void Window::onTestScriptDone(GObject* view, GAsyncResult* result, gpointer self) {
  auto* w = static_cast<Window*>(self);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string line;
  // No value means the script threw, was rejected or could not run, and the error holds the
  // reason.
  if (!value) {
    line = fmt::format("VORN-TEST-ERROR {}\n", error ? error->message : "unknown error");
    if (error) g_error_free(error);
  } else {
    // An indent of 0 keeps the JSON on one line, as the one-line result format needs; a value
    // without a JSON form is printed as null.
    gchar* json = jsc_value_to_json(value, 0);
    line = fmt::format("VORN-TEST-RESULT {}\n", json ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  std::fputs(line.c_str(), stdout);
  // Standard output to a pipe is normally buffered in full, so without the flush the harness could
  // wait for a line that never left the process.
  std::fflush(stdout);
  // Close once the harness has had its look (a line or the end on standard input).
  w->testInput_ = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                &Window::onTestInput, w);
}

gboolean Window::onTestInput(gint fd, GIOCondition, gpointer self) {
  // The bytes are read and discarded; that input or its end has arrived is all that counts.
  char buf[256];
  (void)::read(fd, buf, sizeof buf);
  auto* w = static_cast<Window*>(self);
  w->testInput_ = 0;  // removed by returning G_SOURCE_REMOVE
  w->requestClose();
  return G_SOURCE_REMOVE;
}

}  // namespace

// Uses the checking form of GTK's initialisation, which returns false where gtk_init would end the
// program. The caller may pass null when the reason is not wanted.
bool openDisplay(std::string* why) {
  if (gtk_init_check(nullptr, nullptr)) return true;
  if (why) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as unset. With DISPLAY empty and WAYLAND_DISPLAY at
    // wayland-0, the message names wayland-0; with both filled, it names DISPLAY.
    if ((!display || !*display) && (!wayland || !*wayland))
      *why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    else
      *why = fmt::format("cannot open display {}", display && *display ? display : wayland);
  }
  return false;
}

}  // namespace vorn::shell

// The module's entry points, found by name (see WindowModule::load).
extern "C" __attribute__((visibility("default"))) bool vorn_window_open_display(std::string* why) {
  return vorn::shell::openDisplay(why);
}

// Must match the type of runWindow_ in WindowModule. The options pointer is dereferenced at once
// and must not be null, while error may be. The window is destroyed on return, after the main loop
// has ended.
extern "C" __attribute__((visibility("default"))) bool vorn_window_run(
    const vorn::shell::WindowOptions* options, std::string* error) {
  vorn::shell::Window window(*options);
  auto st = window.run();
  if (!st && error) *error = st.error().text();
  return static_cast<bool>(st);
}
