// A small application on the GTK shell for the smoke test: one window whose
// page, served from the asset scheme, exercises the invoke bridge (JSON and
// raw calls, a refused call, replies from other threads, an event, a
// channel, a refused navigation) and reports what it saw. The host then
// takes a screenshot of the display, and closes the window through the
// quit-guard flow: the termination question, "later", the exit request
// held back, then "yes".
//
//   kelto-shell-gtk-smoke-host --out <dir> --instance <dir>
//
// A second launch with the same --instance hands its arguments over and
// ends. Progress lines go to standard output, prefixed "kelto-smoke: ".
// KELTO_SMOKE_WEB_SANDBOX=0 runs the web content outside WebKit's sandbox;
// the smoke test sets it only where the machine cannot create the
// sandbox's namespaces.

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "kelto_core/env.hpp"
#include "kelto_core/json.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"

namespace {

using namespace kelto;
using namespace kelto::shell;

void say(const std::string& line) {
  std::string text = "kelto-smoke: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>Smoke</title>
    <link rel="stylesheet" href="/assets/smoke.css" />
    <script type="module" src="/assets/smoke.js"></script>
  </head>
  <body>
    <h1 id="state">loading</h1>
  </body>
</html>
)";

constexpr std::string_view kStyle = R"(html, body { margin: 0; height: 100%; font-family: sans-serif; }
body { background: rgb(255, 255, 255); color: rgb(255, 255, 255); }
body.done { background: rgb(32, 96, 160); }
h1 { margin: 0; padding: 24px; }
)";

constexpr std::string_view kScript = R"JS(const ipc = window.__KELTO_IPC__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const report = { boot: globalThis.__KELTO_SMOKE_BOOT ?? null, runtime: typeof ipc };

async function post(command, body, headers) {
  const response = await fetch(`ipc://localhost/${command}`, {
    method: "POST",
    headers: headers ?? { "Content-Type": "application/json" },
    body,
  });
  return { status: response.status, text: await response.text() };
}

async function waitFor(done, ms) {
  const end = Date.now() + ms;
  while (!done() && Date.now() < end) await sleep(20);
  return done();
}

try {
  report.echo = await post("smoke_echo_command", JSON.stringify({ value: report.boot }));
  report.refused = await post("smoke_forbidden_command", "{}");
  report.unknown = await post("smoke_unknown_command", "{}");
  const raw = await fetch("http://ipc.localhost/smoke_raw_command", {
    method: "POST",
    headers: { "Content-Type": "application/octet-stream" },
    body: new Uint8Array([1, 2, 3, 250]),
  });
  report.raw = { status: raw.status, bytes: Array.from(new Uint8Array(await raw.arrayBuffer())) };
  report.async = await ipc.invoke("smoke_async_command", { n: 41 });

  let pinged = null;
  await ipc.listen("kelto://smoke-ping", (event) => {
    pinged = event.payload;
  });
  await ipc.invoke("smoke_echo_command", { value: "ping", ping: true });
  await waitFor(() => pinged !== null, 10000);
  report.ping = pinged;

  const messages = [];
  await ipc.invoke("smoke_channel_command", { onEvent: ipc.channel((message) => messages.push(message)) });
  await waitFor(() => messages.length >= 2, 10000);
  report.channel = messages;

  location.assign("https://example.invalid/elsewhere");
  await sleep(300);
  report.stayed = location.href;
} catch (error) {
  report.error = String(error && error.message ? error.message : error);
}
document.getElementById("state").textContent = "smoke ok";
document.body.classList.add("done");
await ipc.invoke("smoke_report_command", { report });
)JS";

class MemoryAssets final : public AssetSource {
 public:
  MemoryAssets() {
    files_.emplace("/index.html", kIndex);
    files_.emplace("/assets/smoke.css", kStyle);
    files_.emplace("/assets/smoke.js", kScript);
  }
  [[nodiscard]] std::optional<std::string> get(std::string_view path) const override {
    auto it = files_.find(asset_key(path));
    if (it == files_.end()) return std::nullopt;
    return std::string(it->second);
  }
  [[nodiscard]] std::vector<CspHash> hashes(std::string_view) const override { return {}; }
  void iterate(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& [key, bytes] : files_) visit(key, bytes);
  }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

std::shared_ptr<const AppContext> make_context() {
  auto context = std::make_shared<AppContext>();
  auto& config = context->config;
  config.product_name = "Smoke";
  config.main_binary_name = "kelto-shell-gtk-smoke-host";
  config.version = "1.0.0";
  config.identifier = "invalid.kelto.smoke";
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Smoke";
  main.width = 800;
  main.height = 600;
  main.x = 40;
  main.y = 40;
  main.incognito = true;
  config.windows.push_back(main);
  config.security.csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
      "http://ipc.localhost";
  context->assets = std::make_shared<MemoryAssets>();
  context->package.name = "Smoke";
  context->package.version = SemanticVersion{1, 0, 0, {}, {}};
  auto entry = [](std::string window) {
    ResolvedEntry e;
    e.context = ExecutionContext{true, {}};
    e.windows = {std::move(window)};
    return e;
  };
  for (const char* command : {"smoke_echo_command", "smoke_raw_command", "smoke_async_command",
                              "smoke_channel_command", "smoke_report_command", "smoke_unknown_command",
                              "plugin:event|listen", "plugin:event|unlisten"}) {
    context->acl.allowed[command] = {entry("main")};
  }
  context->acl.allowed["smoke_forbidden_command"] = {entry("chat-*")};
  return context;
}

struct Progress {
  std::mutex mutex;
  bool reported = false;
  bool second_launch = false;
  bool finishing = false;
};

std::string argument(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

// Saves the whole display and answers the colour at the centre of the main
// window's page.
std::optional<std::array<int, 3>> screenshot(Shell& app, const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  int width = gdk_window_get_width(root);
  int height = gdk_window_get_height(root);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (pixels == nullptr) return std::nullopt;
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr)) {
    say("screenshot-failed " + std::string(error != nullptr ? error->message : "?"));
    if (error != nullptr) g_error_free(error);
    g_object_unref(pixels);
    return std::nullopt;
  }
  std::optional<std::array<int, 3>> colour;
  auto window = app.window("main");
  auto position = window ? window->outer_position() : Result<PhysicalPosition>(fail("no window"));
  auto size = window ? window->inner_size() : Result<PhysicalSize>(fail("no window"));
  if (position && size) {
    int x = position->x + static_cast<int>(size->width) / 2;
    int y = position->y + static_cast<int>(size->height) * 3 / 4;
    if (x >= 0 && y >= 0 && x < width && y < height) {
      const guchar* data = gdk_pixbuf_get_pixels(pixels);
      int stride = gdk_pixbuf_get_rowstride(pixels);
      int channels = gdk_pixbuf_get_n_channels(pixels);
      const guchar* p = data + y * stride + x * channels;
      colour = std::array<int, 3>{p[0], p[1], p[2]};
    }
  }
  g_object_unref(pixels);
  return colour;
}


// The user's close button on the main window.
void close_main_window() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
      say("closing-main");
      gtk_window_close(window);
      break;
    }
  }
  g_list_free(toplevels);
}

// Plays the user in front of the file choosers that the blocking calls
// open: picks a file in the open dialog, cancels the save dialog.
gboolean answer_dialogs(gpointer data) {
  const auto* chosen = static_cast<const std::string*>(data);
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    std::string title = gtk_window_get_title(window) != nullptr ? gtk_window_get_title(window) : "";
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) && title == "Smoke confirm") {
      // Presses the confirm button only when it carries the given label.
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
      const char* label = button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
      gtk_dialog_response(GTK_DIALOG(window), label != nullptr && std::string(label) == "Continue"
                                                  ? GTK_RESPONSE_ACCEPT
                                                  : GTK_RESPONSE_CANCEL);
      continue;
    }
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    if (title == "Smoke open") {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(window), chosen->c_str());
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
    } else if (title == "Smoke save") {
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(toplevels);
  return G_SOURCE_CONTINUE;
}

// The port's blocking dialogs, called from a task as commands call them,
// then the window's close.
void exercise_dialogs(Shell& app, const std::string& out_dir) {
  auto chosen = std::make_shared<std::string>(out_dir + "/screenshot.png");
  guint answering = g_timeout_add_full(G_PRIORITY_DEFAULT, 100, &answer_dialogs, new std::string(*chosen),
                                       [](gpointer data) { delete static_cast<std::string*>(data); });
  Shell* target = &app;
  (void)app.tasks().spawn([target, answering] {
    FileDialog open;
    open.title = "Smoke open";
    auto picked = target->pick_files(open);
    if (picked && *picked && (*picked)->size() == 1) {
      say("picked " + (*picked)->front().string());
    } else {
      say("pick-failed " + (picked ? std::string("nothing") : picked.error().code()));
    }
    FileDialog save;
    save.title = "Smoke save";
    save.file_name = "report.txt";
    auto saved = target->save_file(save);
    say(saved ? (*saved ? "saved " + (*saved)->string() : std::string("save-cancelled"))
              : "save-failed " + saved.error().code());
    ConfirmDialog question{"Smoke confirm", "Go on?", "Continue", "Not now", ConfirmDialog::Level::informational};
    auto confirmed = target->confirm(question);
    say(confirmed ? (*confirmed ? "confirmed" : "declined") : "confirm-failed " + confirmed.error().code());
    // The credential windows are the main thread's alone.
    auto off_main = target->credential_confirm(CredentialConfirmation{"Smoke credential", "Go on?", "Continue"},
                                               std::make_shared<std::atomic<bool>>(false));
    say("credential-off-main " + (off_main ? std::string("shown") : off_main.error().code()));
    (void)target->run_on_main_thread([answering] {
      g_source_remove(answering);
      close_main_window();
    });
  });
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out_dir = argument(args, "--out");
  std::string instance_dir = argument(args, "--instance");
  auto env = Environment::from_process();
  if (auto opened = gtk::open_display(); !opened) {
    say("display-unavailable " + opened.error().code());
    return 3;
  }

  auto progress = std::make_shared<Progress>();
  std::atomic<bool> termination_pending{false};

  auto maybe_finish = [progress, out_dir](Shell& app) {
    {
      std::lock_guard lock(progress->mutex);
      if (!progress->reported || !progress->second_launch || progress->finishing) return;
      progress->finishing = true;
    }
    // The page's last paint reaches the display some time after its report:
    // the display is captured until the page's colour shows (or the tries
    // run out), then the dialogs and the close follow.
    struct Capture {
      Shell* app;
      std::string out_dir;
      int tries = 0;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 250,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Capture*>(data);
          auto colour = screenshot(*job->app, job->out_dir + "/screenshot.png");
          bool shown = colour && std::abs((*colour)[0] - 32) <= 4 && std::abs((*colour)[1] - 96) <= 4 &&
                       std::abs((*colour)[2] - 160) <= 4;
          if (!shown && ++job->tries < 120) return G_SOURCE_CONTINUE;
          if (colour) {
            say("pixel " + std::to_string((*colour)[0]) + " " + std::to_string((*colour)[1]) + " " +
                std::to_string((*colour)[2]));
          }
          exercise_dialogs(*job->app, job->out_dir);
          return G_SOURCE_REMOVE;
        },
        new Capture{&app, out_dir}, [](gpointer data) { delete static_cast<Capture*>(data); });
  };

  ShellConfig config;
  if (!instance_dir.empty()) {
    config.single_instance = SingleInstanceConfig{
        instance_dir, [progress, maybe_finish](Shell& app, std::vector<std::string> launch, std::string) {
          std::string joined;
          for (const auto& a : launch) joined += (joined.empty() ? "" : " ") + a;
          say("second-launch " + joined);
          {
            std::lock_guard lock(progress->mutex);
            progress->second_launch = true;
          }
          maybe_finish(app);
        }};
  }
  config.navigation = [](Shell&, Webview& webview, std::string_view url) {
    bool allowed = url.starts_with("kelto-app://localhost/");
    if (!allowed) say("navigation-refused " + webview.label() + " " + std::string(url));
    return allowed;
  };
  config.init_scripts.push_back(InitScript{
      "globalThis.__KELTO_SMOKE_BOOT = 'boot-ok';",
      [](std::string_view label, std::string_view url) {
        return label == "main" && url.starts_with("kelto-app://localhost/");
      }});
  config.window_ready = [](Shell&, Window& window) {
    say("window-ready " + window.label());
    const char* klass = gdk_get_program_class();
    const char* icon = gtk_window_get_default_icon_name();
    say(std::string("window-class ") + (klass != nullptr ? klass : "none") + " icon " +
        (icon != nullptr ? icon : "none"));
  };
  config.page_load = [](Shell&, Webview& webview, PageLoad load) {
    say(std::string(load == PageLoad::started ? "page-started " : "page-finished ") + webview.url());
  };
  config.window_event = [](Shell&, Window& window, const WindowEvent& event) {
    if (event.kind == WindowEventKind::close_requested) say("close-requested " + window.label());
    if (event.kind == WindowEventKind::destroyed) say("destroyed " + window.label());
  };
  config.menu = [](Shell&) -> Result<MenuBar> {
    MenuItem quit;
    quit.id = "smoke.quit";
    quit.text = "Quit Smoke";
    quit.accelerator = "CmdOrCtrl+Q";
    return MenuBar{{Submenu{"Smoke", {quit}}, Submenu{"Edit", {predefined_item(PredefinedItem::copy)}}}};
  };
  config.invoke = [progress, maybe_finish](Shell& app, Call& call) -> bool {
    const auto* args = std::get_if<json::Value>(&call.payload);
    auto text_arg = [&](std::string_view key) -> std::string {
      const auto* v = args != nullptr ? args->find(key) : nullptr;
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    auto responder = call.responder;
    if (call.command == "smoke_echo_command") {
      std::string echo = "{\"echo\":" + json::quote(text_arg("value")) + "}";
      const auto* ping = args != nullptr ? args->find("ping") : nullptr;
      if (ping != nullptr && ping->is_bool() && ping->as_bool()) {
        // An event from a worker thread reaches the page through the main loop.
        std::weak_ptr<Shell> weak = app.weak_from_this();
        (void)app.tasks().spawn([weak] {
          if (auto live = weak.lock()) {
            json::Value payload(json::Object{});
            payload.push("n", json::Value(7));
            (void)live->emit_to("main", "kelto://smoke-ping", payload);
          }
        });
      }
      responder->resolve(echo);
      return true;
    }
    if (call.command == "smoke_raw_command") {
      const auto* raw = std::get_if<RawBody>(&call.payload);
      std::string bytes = raw != nullptr ? raw->bytes : std::string();
      std::reverse(bytes.begin(), bytes.end());
      responder->resolve_bytes(bytes);
      return true;
    }
    if (call.command == "smoke_async_command") {
      const auto* n = args != nullptr ? args->find("n") : nullptr;
      std::uint64_t value = n != nullptr ? n->to_u64().value_or(0) : 0;
      (void)app.tasks().spawn([responder, value] { responder->resolve(std::to_string(value + 1)); });
      return true;
    }
    if (call.command == "smoke_channel_command") {
      const auto* ref = args != nullptr ? args->find("onEvent") : nullptr;
      const auto* id = ref != nullptr ? ref->find("kelto_channel") : nullptr;
      if (id == nullptr || !id->to_u64()) {
        responder->reject(json::quote("no channel"));
        return true;
      }
      auto channel = call.webview->channel(static_cast<std::uint32_t>(*id->to_u64()));
      (void)channel->send(json::Value("first"));
      (void)app.tasks().spawn([channel, responder] {
        (void)channel->send(json::Value("second"));
        responder->resolve("null");
      });
      return true;
    }
    if (call.command == "smoke_report_command") {
      const auto* report = args != nullptr ? args->find("report") : nullptr;
      say("report " + (report != nullptr ? json::write(*report) : std::string("null")));
      responder->resolve("null");
      {
        std::lock_guard lock(progress->mutex);
        progress->reported = true;
      }
      maybe_finish(app);
      return true;
    }
    return false;
  };

  gtk::Options options;
  options.launch_args = args;
  options.launch_cwd = "/";
  if (auto sandbox = env.get("KELTO_SMOKE_WEB_SANDBOX"); sandbox && *sandbox == "0") {
    options.web_process_sandbox = false;
  }
  auto built = gtk::build(make_context(), std::move(config), options);
  if (!built) {
    say("build-failed " + built.error().code());
    return 4;
  }
  if (built->forwarded) {
    say("forwarded");
    return 0;
  }
  auto app = built->shell;
  // The quit guard's part, as the desktop plays it: "later", the page (here
  // nobody) decides, the exit request is held for the clean-up, then "yes".
  (void)app->attach_termination_hook([app_ptr = app.get(), &termination_pending] {
    say("termination-asked");
    termination_pending = true;
    app_ptr->exit(0);
    return Shell::TerminationReply::later;
  });
  int code = built->run([&termination_pending](Shell& shell, RunEvent& event) {
    switch (event.kind()) {
      case RunEventKind::ready:
        say("ready");
        break;
      case RunEventKind::exit_requested:
        say("exit-requested " + (event.exit_code() ? std::to_string(*event.exit_code()) : std::string("none")));
        if (termination_pending.exchange(false) && event.exit_code() == 0) {
          event.prevent_exit();
          say("clean-up");
          (void)shell.run_on_main_thread([&shell] { shell.reply_to_termination(true); });
        }
        break;
      case RunEventKind::exit:
        say("exit");
        break;
      case RunEventKind::reopen:
        break;
    }
  });
  say("loop-ended " + std::to_string(code));
  return code;
}
