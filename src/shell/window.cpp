#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "app/folders.hpp"
#include "app/json_duplicates.hpp"
#include "app/json_write.hpp"
#include "app/threads.hpp"
#include "shell/bridge.hpp"
#include "shell/drop.hpp"
#include "shell/menu_bar.hpp"

namespace morvane::shell {

// Events the window layer sends the page itself, beside the core's events.
inline constexpr const char* kCloseRequestedEvent = "morvane://close-requested";
inline constexpr const char* kDragDropEvent = "morvane://drag-drop";
inline constexpr const char* kPinchEvent = "morvane://pinch";

class ShellApp;

namespace {

void log_line(const std::string& s) { std::fprintf(stderr, "[morvane] %s\n", s.c_str()); }

// Posts to the default main context; callbacks run in posting order.
void post_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A WebKit reply and the script context that makes its value. Released on the main thread
// whichever thread drops the last reference.
struct ReplySlot {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  void release() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
  ~ReplySlot() {
    if (!reply && !context) return;
    if (is_main_thread()) {
      release();
    } else {
      WebKitScriptMessageReply* r = reply;
      JSCContext* c = context;
      post_main([r, c] {
        if (r) webkit_script_message_reply_unref(r);
        if (c) g_object_unref(c);
      });
    }
  }
};

std::string pattern_for(const std::string& ext) {
  // GTK 3 compares patterns case-sensitively; "*.[wW][aA][vV]" takes every spelling.
  std::string p = "*.";
  for (char c : ext) {
    unsigned char u = static_cast<unsigned char>(c);
    if (g_ascii_isalpha(u)) {
      p += '[';
      p += static_cast<char>(g_ascii_tolower(u));
      p += static_cast<char>(g_ascii_toupper(u));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '\\';
      p += c;
    } else {
      p += c;
    }
  }
  return p;
}

const json::Value* member(const json::Value& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text_arg(const json::Value& args, const char* key, std::string dflt = {}) {
  const json::Value* v = member(args, key);
  return v && v->is_string() ? v->get<std::string>() : dflt;
}

bool bool_arg(const json::Value& args, const char* key) {
  const json::Value* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

class GtkPageHost : public PageHost {
 public:
  void post(std::function<void()> fn) override { post_main(std::move(fn)); }
  void run_script(const std::string& js) override {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, js.data(), static_cast<gssize>(js.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  Status open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "could not open " + uri;
      g_clear_error(&error);
      return err(text);
    }
    return {};
  }
  WebKitWebView* view = nullptr;
};

class ShellApp {
 public:
  explicit ShellApp(ShellSetup setup) : setup_(std::move(setup)) {}
  ~ShellApp() {
    if (web_context_) g_object_unref(web_context_);
    if (app_) g_object_unref(app_);
  }

  Status build();
  int run(int argc, char** argv);
  Context context() const { return Context{setup_.states, bridge_}; }

 private:
  // Start-up when the loop is ready.
  void started();
  void open_main_window(bool automation);
  WebKitWebView* make_view(bool automation);
  void set_icon();

  // Page serving.
  void serve(WebKitURISchemeRequest* request);

  // Bridge transport.
  gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void shell_op(std::string_view op, const json::Value& args, OpDone done);
  void open_dialog(const json::Value& args, bool save, OpDone done);
  void message_dialog(const json::Value& args, bool confirm, OpDone done);

  // Web view policy.
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  gboolean script_dialog(WebKitScriptDialog* dialog);
  gboolean delete_event();

  // Drag and drop of files from other applications.
  gboolean drag_motion(GdkDragContext* ctx, int x, int y, guint time);
  void drag_leave(GdkDragContext* ctx);
  gboolean drag_drop(GdkDragContext* ctx, int x, int y, guint time);
  void drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time);

  // Touchpad pinches zoom the page's timeline instead of magnifying the page.
  gboolean pinch(const GdkEventTouchpadPinch& e);

  ShellSetup setup_;
  GtkApplication* app_ = nullptr;
  std::shared_ptr<GtkMenuBarHost> menu_;
  WebKitWebContext* web_context_ = nullptr;
  std::shared_ptr<GtkPageHost> host_ = std::make_shared<GtkPageHost>();
  std::shared_ptr<Bridge> bridge_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool automation_ = false;
  bool started_ = false;
  bool close_listened_ = false;
  DropTracker drop_;
  GdkDragContext* drop_ctx_ = nullptr;
  guint leave_source_ = 0;
  double pinch_scale_ = 1.0;

  friend Result<std::shared_ptr<ShellApp>> build_shell(ShellSetup setup);
  friend int run_shell(const std::shared_ptr<ShellApp>& app, int argc, char** argv);
};

Status ShellApp::build() {
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");

  bridge_ = std::make_shared<Bridge>(host_, setup_.commands, setup_.states);
  bridge_->set_shell_ops(
      [this](std::string_view op, const json::Value& args, OpDone done) { shell_op(op, args, std::move(done)); });

  menu_ = std::make_shared<GtkMenuBarHost>(
      AboutInfo{setup_.config.product_name, setup_.config.version, setup_.config.copyright,
                setup_.config.description},
      [this](const std::string& id) {
        if (setup_.on_menu) setup_.on_menu(context(), id);
      });
  if (setup_.states) setup_.states->manage<lifecycle::MenuHost>(menu_);

  // Website data (local storage above all) lives in the data folder so settings survive.
  WebKitWebsiteDataManager* data = nullptr;
  Result<std::filesystem::path> dir = app_data_dir();
  if (dir.ok()) {
    std::string base = (*dir / "webview").string();
    std::string cache = (*dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    log_line("no data folder (" + dir.error() + "); page settings last for this run only");
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(
      web_context_, kPageScheme,
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<ShellApp*>(self)->serve(r); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  // WebDriver starts the program with WEBKIT_INSPECTOR_SERVER set; only a build for the
  // journeys may then be driven (the shipping program has cleared the variable before WebKit
  // could read it).
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  automation_ = setup_.allow_automation && inspector && *inspector;
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto* app = static_cast<ShellApp*>(self);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, app->setup_.config.product_name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                             auto* app = static_cast<ShellApp*>(self);
                             // There is one window; a second is never made.
                             if (app->view_) return nullptr;
                             app->open_main_window(true);
                             return app->view_;
                           }),
                           self);
        }),
        this);
  }

  // One instance per session bus: a second launch hands its files to the running window.
  app_ = gtk_application_new(setup_.config.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<ShellApp*>(self)->started();
                   }),
                   this);
  g_signal_connect(app_, "open",
                   G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     app->started();
                     std::vector<std::string> uris;
                     for (gint i = 0; i < n; ++i) {
                       char* u = g_file_get_uri(files[i]);
                       if (u) uris.emplace_back(u);
                       g_free(u);
                     }
                     if (app->setup_.on_open) app->setup_.on_open(app->context(), uris);
                   }),
                   this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     if (app->setup_.on_exit) app->setup_.on_exit(app->context());
                   }),
                   this);
  return {};
}

void ShellApp::started() {
  if (started_) {
    // Launched again (or asked to open files): bring the window up.
    if (window_) gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  started_ = true;
  // Under WebDriver the window comes with the session's first browsing context.
  if (!automation_) open_main_window(false);
  if (setup_.setup_step) {
    Status s = setup_.setup_step(context());
    if (!s.ok()) {
      log_line("error while running Morvane: " + s.error());
      std::_Exit(1);
    }
  }
  // Keeps the application alive until the driver's window exists.
  if (automation_) g_application_hold(G_APPLICATION(app_));
}

WebKitWebView* ShellApp::make_view(bool automation) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "morvane", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::morvane",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r,
                                  gpointer self) -> gboolean {
                     return static_cast<ShellApp*>(self)->on_message(v, r);
                   }),
                   this);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", ucm,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(ucm);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     if (e == WEBKIT_LOAD_COMMITTED) {
                       app->close_listened_ = false;
                       app->bridge_->page_committed();
                     }
                     if ((e == WEBKIT_LOAD_STARTED || e == WEBKIT_LOAD_FINISHED) && app->setup_.on_page_load)
                       app->setup_.on_page_load(app->context(), app->setup_.config.window.label,
                                                e == WEBKIT_LOAD_STARTED);
                   }),
                   this);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer self) -> gboolean {
                     return static_cast<ShellApp*>(self)->decide_policy(d, t);
                   }),
                   this);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer self) -> gboolean {
                     return static_cast<ShellApp*>(self)->script_dialog(d);
                   }),
                   this);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     if (app->window_) gtk_widget_destroy(app->window_);
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason why, gpointer self) {
                     log_line(std::string("the page's web process ") +
                              (why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                               : why == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                               : "was ended") +
                              "; reloading the page");
                     // The page is gone at once: what waited for it is told now, not when the
                     // reload gets going.
                     auto* app = static_cast<ShellApp*>(self);
                     if (app->setup_.on_page_load)
                       app->setup_.on_page_load(app->context(), app->setup_.config.window.label, true);
                     webkit_web_view_reload(v);
                   }),
                   this);

  // WebKit magnifies the whole page on a touchpad pinch (its zoom gesture runs after the view's
  // "event" handlers). The view takes the pinch first and hands each step to the page as a zoom
  // factor, so the timeline zooms as for Ctrl+wheel. Touchpad events never take the capture
  // path, so "event" is the earliest place.
  g_signal_connect(view, "event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer self) -> gboolean {
                     if (e->type != GDK_TOUCHPAD_PINCH) return FALSE;
                     return static_cast<ShellApp*>(self)->pinch(e->touchpad_pinch);
                   }),
                   this);

  // Files dragged in from other applications arrive with their real paths.
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t,
                                  gpointer self) -> gboolean {
                     return static_cast<ShellApp*>(self)->drag_motion(c, x, y, t);
                   }),
                   this);
  g_signal_connect(view, "drag-leave",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, guint, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     if (app->drop_ctx_ == c) {
                       g_signal_stop_emission_by_name(w, "drag-leave");
                       app->drag_leave(c);
                     }
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t,
                                  gpointer self) -> gboolean {
                     return static_cast<ShellApp*>(self)->drag_drop(c, x, y, t);
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* d,
                                  guint, guint t, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     if (app->drop_ctx_ != c) return;
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     app->drag_data(c, d, t);
                   }),
                   this);
  return view;
}

gboolean ShellApp::pinch(const GdkEventTouchpadPinch& e) {
  if (e.phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) {
    pinch_scale_ = 1.0;
    return TRUE;
  }
  if (e.phase != GDK_TOUCHPAD_GESTURE_PHASE_UPDATE) return TRUE;
  // The event's scale counts from the start of the gesture; the page wants each step's factor.
  const double scale = e.scale > 0 ? e.scale : 1.0;
  const double factor = scale / (pinch_scale_ > 0 ? pinch_scale_ : 1.0);
  pinch_scale_ = scale;
  json::Writer w;
  w.begin_object().key("factor").f64(factor).key("x").f64(e.x).key("y").f64(e.y).end_object();
  bridge_->emit_to_all(kPinchEvent, w.take());
  return TRUE;
}

void ShellApp::set_icon() {
  PageResponse icon = serve_page_file(setup_.config.files, "/favicon.png", "");
  if (icon.status != 200) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.body.data()),
                              icon.body.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* big = gdk_pixbuf_loader_get_pixbuf(loader);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(big, 32, 32, GDK_INTERP_BILINEAR);
    GList* list = g_list_append(nullptr, small);
    list = g_list_append(list, big);
    gtk_window_set_icon_list(GTK_WINDOW(window_), list);
    g_list_free(list);
    g_object_unref(small);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void ShellApp::open_main_window(bool automation) {
  const WindowConfig& w = setup_.config.window;
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorated);
  set_icon();

  view_ = make_view(automation);
  host_->view = view_;
  bridge_->set_window(w.label, true);
  // The menu bar above the page.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  menu_->attach(window_, box, view_);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<ShellApp*>(self)->delete_event();
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     app->menu_->attach(nullptr, nullptr, nullptr);
                     app->window_ = nullptr;
                     app->view_ = nullptr;
                     app->host_->view = nullptr;
                     app->bridge_->set_window(app->setup_.config.window.label, false);
                     if (app->automation_) g_application_release(G_APPLICATION(app->app_));
                   }),
                   this);
  std::string start = std::string(kPageOrigin) + "/" + w.start_page;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
}

void ShellApp::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse res;
  std::string origin = std::string(kPageOrigin) + "/";
  if (!uri || std::string_view(uri).substr(0, origin.size()) != origin) {
    res.status = 404;
    res.content_type = "text/plain";
    res.body = "not found";
  } else {
    res = serve_page_file(setup_.config.files, path ? path : "/",
                          setup_.config.content_security_policy);
  }
  gsize size = res.body.size();
  auto* body = new std::string(std::move(res.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, res.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_append(headers, "Content-Type", res.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean ShellApp::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  char* raw = jsc_value_to_string(value);
  std::vector<json::DuplicateKey> duplicates;
  Result<json::Value> msg = json::parse_noting_duplicates(raw ? raw : "", duplicates);
  g_free(raw);
  if (!msg.ok() || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  std::string name = (*msg)["cmd"].get<std::string>();
  json::Value args = msg->contains("args") ? std::move((*msg)["args"]) : json::Value::object();

  auto slot = std::make_shared<ReplySlot>();
  slot->reply = webkit_script_message_reply_ref(reply);
  slot->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Reply answer = [slot](bool current, bool ok, std::string text) {
    // An answer for a page that was reloaded has no promise left to settle.
    if (current && slot->reply) {
      std::string payload = (ok ? "1" : "0") + text;
      GBytes* bytes = g_bytes_new(payload.data(), payload.size());
      JSCValue* v = jsc_value_new_string_from_bytes(slot->context, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(slot->reply, v);
      g_object_unref(v);
    }
    slot->release();
  };
  // A request record or plug-in spec that names a member twice is refused as a bad argument;
  // the parse above kept only the last value, so the command must not see it.
  if (!duplicates.empty())
    if (std::optional<std::string> refused = refused_duplicate(name, duplicates)) {
      answer(true, false, std::move(*refused));
      return TRUE;
    }
  bridge_->invoke(std::move(name), std::move(args), std::move(answer));
  return TRUE;
}

void ShellApp::shell_op(std::string_view op, const json::Value& args, OpDone done) {
  if (op == "dialog.open") return open_dialog(args, false, std::move(done));
  if (op == "dialog.save") return open_dialog(args, true, std::move(done));
  if (op == "dialog.message") return message_dialog(args, false, std::move(done));
  if (op == "dialog.confirm") return message_dialog(args, true, std::move(done));
  if (op == "window.listen_close") {
    close_listened_ = bool_arg(args, "listen");
    return done(true, "null");
  }
  if (op == "window.toggle_maximize") {
    if (window_) {
      if (gtk_window_is_maximized(GTK_WINDOW(window_)))
        gtk_window_unmaximize(GTK_WINDOW(window_));
      else
        gtk_window_maximize(GTK_WINDOW(window_));
    }
    return done(true, "null");
  }
  if (op == "window.destroy") {
    done(true, "null");
    post_main([this] {
      if (window_) gtk_widget_destroy(window_);
    });
    return;
  }
  if (op == "opener.open_url") {
    std::string url = text_arg(args, "url");
    if (!opener_allows(setup_.config.opener_hosts, url))
      return done(false, "Not allowed to open url " + url);
    Status s = host_->open_uri(url);
    return s.ok() ? done(true, "null") : done(false, s.error());
  }
  done(false, std::string(kShellOpPrefix) + std::string(op) + " not allowed");
}

void ShellApp::open_dialog(const json::Value& args, bool save, OpDone done) {
  bool directory = !save && bool_arg(args, "directory");
  bool multiple = !save && bool_arg(args, "multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_arg(args, "title", save ? "Save" : "Open");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (const json::Value* filters = member(args, "filters"); filters && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
      if (const json::Value* exts = member(f, "extensions"); exts && exts->is_array())
        for (const auto& e : *exts)
          if (e.is_string()) gtk_file_filter_add_pattern(filter, pattern_for(e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the filter
    }
  }
  if (std::string start = text_arg(args, "startFolder"); !save && !start.empty())
    gtk_file_chooser_set_current_folder(fc, start.c_str());
  if (save) {
    std::string def = text_arg(args, "defaultPath");
    if (!def.empty()) {
      if (g_path_is_absolute(def.c_str())) {
        char* dir = g_path_get_dirname(def.c_str());
        char* base = g_path_get_basename(def.c_str());
        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
        gtk_file_chooser_set_current_name(fc, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_current_name(fc, def.c_str());
      }
    }
  }
  auto* pending = new OpDone(std::move(done));
  g_object_set_data_full(G_OBJECT(chooser), "morvane-done", pending,
                         [](gpointer p) { delete static_cast<OpDone*>(p); });
  g_object_set_data(G_OBJECT(chooser), "morvane-multiple", GINT_TO_POINTER(multiple));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                     auto* done = static_cast<OpDone*>(g_object_get_data(G_OBJECT(d), "morvane-done"));
                     bool multiple = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "morvane-multiple"));
                     std::string answer = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       json::Writer w;
                       if (multiple) w.begin_array();
                       bool any = false;
                       for (GSList* n = names; n; n = n->next) {
                         char* utf8 = g_utf8_make_valid(static_cast<char*>(n->data), -1);
                         if (multiple || !any) w.string(utf8);
                         any = true;
                         g_free(utf8);
                       }
                       if (multiple) w.end_array();
                       g_slist_free_full(names, g_free);
                       if (any || multiple) answer = w.take();
                     }
                     (*done)(true, answer);
                     g_object_unref(d);
                   }),
                   nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void ShellApp::message_dialog(const json::Value& args, bool confirm, OpDone done) {
  std::string message = text_arg(args, "message");
  std::string title = text_arg(args, "title", setup_.config.product_name);
  std::string kind = text_arg(args, "kind", "info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                        : confirm         ? GTK_MESSAGE_QUESTION
                                          : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr,
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  std::string ok_label = text_arg(args, "okLabel");
  std::string cancel_label = text_arg(args, "cancelLabel");
  if (confirm) {
    bool custom = !ok_label.empty() || !cancel_label.empty();
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          custom ? (cancel_label.empty() ? "Cancel" : cancel_label.c_str()) : "_Cancel",
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          custom ? (ok_label.empty() ? "Ok" : ok_label.c_str()) : "_OK", GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.empty() ? "_OK" : ok_label.c_str(), GTK_RESPONSE_OK);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* pending = new OpDone(std::move(done));
  g_object_set_data_full(G_OBJECT(dialog), "morvane-done", pending,
                         [](gpointer p) { delete static_cast<OpDone*>(p); });
  g_object_set_data(G_OBJECT(dialog), "morvane-confirm", GINT_TO_POINTER(confirm));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     auto* done = static_cast<OpDone*>(g_object_get_data(G_OBJECT(d), "morvane-done"));
                     bool confirm = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "morvane-confirm"));
                     if (confirm)
                       (*done)(true, response == GTK_RESPONSE_OK ? "true" : "false");
                     else
                       (*done)(true, "null");
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  gtk_widget_show_all(dialog);
}

gboolean ShellApp::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav_decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                     (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  switch (navigation_for(setup_.config.opener_hosts, uri, new_window)) {
    case Navigation::Load:
      return FALSE;
    case Navigation::OpenWithSystem: {
      Status s = host_->open_uri(uri);
      if (!s.ok()) log_line("could not open " + uri + ": " + s.error());
      break;
    }
    case Navigation::Refuse:
      log_line("refused to " + std::string(new_window ? "open " : "navigate the window to ") + uri);
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean ShellApp::script_dialog(WebKitScriptDialog* dialog) {
  // Under WebDriver the driver answers the page's dialogs.
  if (automation_) return FALSE;
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  webkit_script_dialog_ref(dialog);
  json::Value args = json::Value::object();
  args["message"] = webkit_script_dialog_get_message(dialog);
  message_dialog(args, confirm, [dialog, confirm](bool, const std::string& answer) {
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, answer == "true");
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

gboolean ShellApp::delete_event() {
  // A page that listens decides: it prevents the close or destroys the window itself.
  if (!close_listened_ || !view_) return FALSE;
  bridge_->emit_to_all(kCloseRequestedEvent, "null");
  return TRUE;
}

gboolean ShellApp::drag_motion(GdkDragContext* ctx, int x, int y, guint time) {
  if (drop_ctx_ != ctx) {
    // Only file lists from other applications; drags inside the page stay the page's.
    if (gtk_drag_get_source_widget(ctx)) return FALSE;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    bool files = false;
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) files = true;
    if (!files) return FALSE;
    drop_ctx_ = ctx;
    drop_.begin(x, y);
    gtk_drag_get_data(GTK_WIDGET(view_), ctx, uri_list, time);
  } else {
    if (leave_source_) {
      g_source_remove(leave_source_);
      leave_source_ = 0;
    }
    if (auto ev = drop_.over(x, y)) bridge_->emit_to_all(kDragDropEvent, *ev);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void ShellApp::drag_leave(GdkDragContext*) {
  // GTK sends a leave right before a drop; the page hears "leave" only when no drop follows.
  if (leave_source_) g_source_remove(leave_source_);
  leave_source_ = g_timeout_add(
      50,
      [](gpointer self) -> gboolean {
        auto* app = static_cast<ShellApp*>(self);
        app->leave_source_ = 0;
        if (auto ev = app->drop_.leave()) app->bridge_->emit_to_all(kDragDropEvent, *ev);
        app->drop_ctx_ = nullptr;
        return G_SOURCE_REMOVE;
      },
      this);
}

gboolean ShellApp::drag_drop(GdkDragContext* ctx, int x, int y, guint time) {
  if (drop_ctx_ != ctx) return FALSE;
  if (leave_source_) {
    g_source_remove(leave_source_);
    leave_source_ = 0;
  }
  if (auto ev = drop_.drop(x, y)) {
    bridge_->emit_to_all(kDragDropEvent, *ev);
    drop_ctx_ = nullptr;
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  }
  // Otherwise the list asked for at the first motion has not arrived yet; the drop is told to
  // the page when it does.
  return TRUE;
}

void ShellApp::drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time) {
  std::vector<std::string> uris;
  if (char** list = gtk_selection_data_get_uris(data)) {
    for (char** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  for (const std::string& ev : drop_.files(paths_from_uris(uris))) bridge_->emit_to_all(kDragDropEvent, ev);
  if (drop_.finished()) {
    drop_ctx_ = nullptr;
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  }
}

int ShellApp::run(int argc, char** argv) {
  // GLib reads "file://host/path" as the local file "/path"; a file on another host is not one
  // the application may open, so such arguments are dropped before GLib sees them.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && g_ascii_strncasecmp(argv[i], "file:", 5) == 0 && !lifecycle::local_path_from_url(argv[i]))
      continue;
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  return g_application_run(G_APPLICATION(app_), static_cast<int>(args.size() - 1), args.data());
}

Result<std::shared_ptr<ShellApp>> build_shell(ShellSetup setup) {
  auto app = std::make_shared<ShellApp>(std::move(setup));
  MV_TRY_STATUS(app->build());
  return app;
}

int run_shell(const std::shared_ptr<ShellApp>& app, int argc, char** argv) { return app->run(argc, argv); }

}  // namespace morvane::shell
