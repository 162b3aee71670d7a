// The executable's side of the GTK backend: finds and loads the module on
// first use and forwards to it.

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "kelto_platform/panic.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"
#include "module_api.hpp"

namespace kelto::shell::gtk {

namespace {

#ifdef KELTO_SHELL_GTK_MODULE
constexpr const char* kBuiltModule = KELTO_SHELL_GTK_MODULE;
#else
constexpr const char* kBuiltModule = nullptr;
#endif

constexpr const char* kModuleFile = "libkelto-shell-gtk.so";

struct Loaded {
  std::once_flag once;
  const detail::ModuleApi* api = nullptr;
};

Loaded& loaded() {
  static Loaded state;
  return state;
}

// Next to the executable first (a moved build), then in the installed
// layout's lib/kelto beside the executable's bin, then where this build put
// it.
const detail::ModuleApi* load_module() {
  std::vector<std::string> candidates;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string exe(self, static_cast<std::size_t>(n));
    auto slash = exe.rfind('/');
    if (slash != std::string::npos) {
      candidates.push_back(exe.substr(0, slash + 1) + kModuleFile);
      candidates.push_back(exe.substr(0, slash + 1) + "../lib/kelto/" + kModuleFile);
    }
  }
  candidates.emplace_back(kBuiltModule);
  for (const auto& path : candidates) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    // The toolkit cannot be unloaded: the module stays for the process.
    auto* entry = reinterpret_cast<const detail::ModuleApi* (*)()>(::dlsym(handle, "kelto_shell_gtk_module"));
    const detail::ModuleApi* api = entry != nullptr ? entry() : nullptr;
    if (api != nullptr && api->version == detail::kModuleVersion) return api;
  }
  return nullptr;
}

const detail::ModuleApi* module() {
  if (kBuiltModule == nullptr) return nullptr;
  auto& state = loaded();
  std::call_once(state.once, [&] { state.api = load_module(); });
  return state.api;
}

}  // namespace

bool compiled_in() { return kBuiltModule != nullptr; }

Status open_display() {
  const auto* api = module();
  if (api == nullptr) return fail("shell_gtk_unavailable");
  return api->open_display();
}

Result<Built> build(std::shared_ptr<const AppContext> context, ShellConfig config, Options options) {
  const auto* api = module();
  if (api == nullptr) return fail("shell_gtk_unavailable");
  detail::HostServices host;
  host.make_tasks = [](const tasks::TaskRuntime::Options& o) { return std::make_unique<tasks::TaskRuntime>(o); };
  host.report_panic = [](std::string_view message, std::string_view thread) {
    panic::report(panic::Info{message, thread});
  };
  return api->build(std::move(context), std::move(config), std::move(options), std::move(host));
}

}  // namespace kelto::shell::gtk

#if defined(__SANITIZE_ADDRESS__)
// The toolkit, the web engine and the libraries under them keep allocations
// for the life of the process (type registries, caches, the display
// connection). Leak checking ignores what only those libraries hold; a leak
// that passes through our code is still reported. A process with a window
// must run the leak check with LSAN_OPTIONS=use_tls=0: the checker's tracer
// cannot walk the web engine's thread-local storage, and without that scan
// the dynamic loader's own tables (the last two entries) look unreferenced.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libcairo.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libepoxy.so\n"
         "leak:libX11.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatk-1.0.so\n"
         "leak:add_to_global_resize\n"
         "leak:_dl_resize_dtv\n";
}
#endif
