// The yardstick of the window's figures: the least a GTK 3 + WebKitGTK 4.1 window needs to show the
// same page files, read from a folder. Once the page's DOMContentLoaded has fired it runs a script
// and prints "VORN-TEST-RESULT <json>" as the toolkit's window does in its test hook, then closes
// when a line or the end arrives on standard input.
//
//   bare_window PAGE_DIR
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

// Folder the page files are read from. main sets it before the load starts, and serve appends a
// request path that begins with a slash, so /srv/page and /app.js give /srv/page/app.js.
std::string root;
WebKitWebView* view = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // Two dots anywhere count, even in a name such as /a..b.js; the request then normally ends in
  // the open error below.
  if (path.find("..") != std::string::npos) path = "/missing";
  GFile* file = g_file_new_for_path((root + path).c_str());
  GError* error = nullptr;
  GFileInputStream* in = g_file_read(file, nullptr, &error);
  g_object_unref(file);
  if (!in) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The suffix match is case-sensitive, so /photo.JPG falls through to application/octet-stream.
  const char* type = path.ends_with(".js")     ? "text/javascript"
                     : path.ends_with(".css")  ? "text/css"
                     : path.ends_with(".html") ? "text/html"
                     : path.ends_with(".jpg")  ? "image/jpeg"
                     : path.ends_with(".svg")  ? "image/svg+xml"
                                               : "application/octet-stream";
  // A length of -1 tells WebKit the size is unknown. The request holds its own reference to the
  // stream, so ours is dropped right after.
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(in), -1, type);
  g_object_unref(in);
}

gboolean onInput(gint fd, GIOCondition, gpointer) {
  char buf[256];
  (void)::read(fd, buf, sizeof buf);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Prints one result or error line and only then starts listening to standard input.
void onScriptDone(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    gchar* json = jsc_value_to_json(value, 0);
    std::printf("VORN-TEST-RESULT %s\n", json ? json : "null");
    g_free(json);
    g_object_unref(value);
  } else {
    std::printf("VORN-TEST-ERROR %s\n", error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  // Standard output to a pipe is block-buffered; without the flush a reader waiting for this line
  // would get nothing while the main loop runs.
  std::fflush(stdout);
  // Adding the watch this late keeps an input that is already at its end from quitting the loop
  // before the result is out.
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &onInput, nullptr);
}

void onReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  // A reload would post the message again, which would print a second result and add a second
  // watch.
  static bool once = false;
  if (once) return;
  once = true;
  const char* script = g_getenv("VORN_TEST_SCRIPT");
  // The text is run as the body of an async function, which is why a bare "return 1;" works.
  webkit_web_view_call_async_javascript_function(view, script ? script : "return 1;", -1, nullptr, nullptr,
                                                 nullptr, nullptr, &onScriptDone, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_window PAGE_DIR\n");
    return 2;
  }
  root = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, "bench", &serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Injected at document start so that the listener is in place before DOMContentLoaded fires.
  WebKitUserScript* ready = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', () => "
      "window.webkit.messageHandlers.ready.postMessage(1));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, ready);
  webkit_user_script_unref(ready);
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(ucm, "script-message-received::ready", G_CALLBACK(&onReady), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "ready");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  // Both properties can be set only at construction, hence g_object_new.
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "bench://app/index.html");
  gtk_main();
  return 0;
}
