#include "gtk/plugin_commands.hpp"

#include "gtk/shell_impl.hpp"

namespace kelto::shell::gtk {

namespace {

struct Args {
  const json::Value* value = nullptr;
  [[nodiscard]] const json::Value* find(std::string_view name) const {
    return value != nullptr && value->is_object() ? value->find(name) : nullptr;
  }
  [[nodiscard]] std::optional<std::string> text(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  }
  [[nodiscard]] bool flag(std::string_view name) const {
    const auto* v = find(name);
    return v != nullptr && v->is_bool() && v->as_bool();
  }
  // Dialog calls carry their settings under "options".
  [[nodiscard]] Args options() const {
    const auto* v = find("options");
    return v != nullptr && v->is_object() ? Args{v} : *this;
  }
};

FileDialog file_dialog(const Args& args) {
  FileDialog spec;
  spec.title = args.text("title").value_or("");
  spec.multiple = args.flag("multiple");
  spec.directory = args.flag("directory");
  if (auto path = args.text("defaultPath")) {
    auto name = std::filesystem::path(*path).filename().string();
    if (!name.empty()) spec.file_name = name;
  }
  if (const auto* filters = args.find("filters"); filters != nullptr && filters->is_array()) {
    for (const auto& f : filters->as_array()) {
      if (!f.is_object()) continue;
      DialogFilter filter;
      if (const auto* name = f.find("name"); name != nullptr && name->is_string()) filter.name = name->as_string();
      if (const auto* list = f.find("extensions"); list != nullptr && list->is_array()) {
        for (const auto& e : list->as_array()) {
          if (e.is_string()) filter.extensions.push_back(e.as_string());
        }
      }
      spec.filters.push_back(std::move(filter));
    }
  }
  return spec;
}

}  // namespace

void PluginCommands::call(PageView& page, std::string_view key, const std::variant<json::Value, RawBody>& payload,
                          const std::shared_ptr<Responder>& responder) {
  Args args{std::get_if<json::Value>(&payload)};
  auto resolve_null = [&] { responder->resolve("null"); };
  auto own = shell_.find_window(page.label());
  auto window_command = [&](Status (Window::*op)()) {
    if (!own) return responder->reject(json::quote("window not found"));
    auto done = ((*own).*op)();
    if (!done) return responder->reject(json::quote(done.error().code()));
    resolve_null();
  };
  auto window_query = [&](Result<bool> (Window::*query)() const) {
    if (!own) return responder->reject(json::quote("window not found"));
    auto value = ((*own).*query)();
    if (!value) return responder->reject(json::quote(value.error().code()));
    responder->resolve(*value ? "true" : "false");
  };
  auto window_action = [&](auto&& action) {
    if (!own || own->gtk_window() == nullptr) return responder->reject(json::quote("window not found"));
    action(*own);
    resolve_null();
  };
  const auto& config = shell_.context().config;

  if (key == "plugin:app|version") return responder->resolve(json::quote(config.version));
  if (key == "plugin:app|name") return responder->resolve(json::quote(config.product_name));
  if (key == "plugin:app|identifier") return responder->resolve(json::quote(config.identifier));

  if (key == "plugin:event|listen") {
    auto event = args.text("event");
    if (!event) return responder->reject(json::quote("missing event"));
    return responder->resolve(std::to_string(page.add_listener(*event)));
  }
  if (key == "plugin:event|unlisten") {
    const auto* id = args.find("eventId");
    if (id != nullptr && id->kind() == json::Kind::unsigned_integer) page.remove_listener(id->as_unsigned());
    return resolve_null();
  }
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = args.text("event");
    if (!event) return responder->reject(json::quote("missing event"));
    const json::Value* body = args.find("payload");
    json::Value value = body != nullptr ? *body : json::Value();
    Status sent = key == "plugin:event|emit" ? shell_.emit_all(*event, value)
                                             : shell_.emit_to(args.text("target").value_or(""), *event, value);
    if (!sent) return responder->reject(json::quote(sent.error().code()));
    return resolve_null();
  }

  if (key == "plugin:window|show") return window_command(&Window::show);
  if (key == "plugin:window|hide") return window_command(&Window::hide);
  if (key == "plugin:window|set_focus") return window_command(&Window::set_focus);
  if (key == "plugin:window|unminimize") return window_command(&Window::unminimize);
  if (key == "plugin:window|minimize") return window_command(&Window::minimize);
  if (key == "plugin:window|maximize") return window_command(&Window::maximize);
  if (key == "plugin:window|is_visible") return window_query(&Window::is_visible);
  if (key == "plugin:window|is_minimized") return window_query(&Window::is_minimized);
  if (key == "plugin:window|is_maximized") return window_query(&Window::is_maximized);
  if (key == "plugin:window|is_fullscreen") return window_query(&Window::is_fullscreen);
  if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    return window_action([](WebWindow& w) { w.toggle_maximize(); });
  }
  if (key == "plugin:window|start_dragging") return window_action([](WebWindow& w) { w.start_dragging(); });
  if (key == "plugin:window|close") return window_action([](WebWindow& w) { w.close(); });
  if (key == "plugin:window|destroy") return window_action([](WebWindow& w) { w.destroy(); });
  if (key == "plugin:window|set_title") {
    auto title = args.text("value");
    if (!title) return responder->reject(json::quote("invalid set_title call"));
    return window_action([&](WebWindow& w) { w.set_title(*title); });
  }
  if (key == "plugin:window|title") {
    if (!own) return responder->reject(json::quote("window not found"));
    return responder->resolve(json::quote(own->title()));
  }
  if (key == "plugin:window|scale_factor") {
    if (!own) return responder->reject(json::quote("window not found"));
    auto scale = own->scale_factor();
    if (!scale) return responder->reject(json::quote(scale.error().code()));
    return responder->resolve(json::write(json::Value(*scale)));
  }
  if (key == "plugin:window|inner_size") {
    if (!own) return responder->reject(json::quote("window not found"));
    auto size = own->inner_size();
    if (!size) return responder->reject(json::quote(size.error().code()));
    json::Value out(json::Object{});
    out.push("width", json::Value(static_cast<std::uint64_t>(size->width)));
    out.push("height", json::Value(static_cast<std::uint64_t>(size->height)));
    return responder->resolve(json::write(out));
  }
  if (key == "plugin:window|outer_position") {
    if (!own) return responder->reject(json::quote("window not found"));
    auto position = own->outer_position();
    if (!position) return responder->reject(json::quote(position.error().code()));
    json::Value out(json::Object{});
    out.push("x", json::Value(static_cast<std::int64_t>(position->x)));
    out.push("y", json::Value(static_cast<std::int64_t>(position->y)));
    return responder->resolve(json::write(out));
  }

  GtkWindow* parent = own ? own->gtk_window() : nullptr;
  if (key == "plugin:dialog|open") {
    shell_.dialogs().open(file_dialog(args.options()), parent, [responder](Result<Dialogs::Files> chosen) {
      if (!chosen) return responder->reject(json::quote(chosen.error().code()));
      if (!*chosen) return responder->resolve("null");
      json::Array paths;
      for (const auto& p : **chosen) paths.emplace_back(p.string());
      responder->resolve(json::write(json::Value(std::move(paths))));
    });
    return;
  }
  if (key == "plugin:dialog|save") {
    shell_.dialogs().save(file_dialog(args.options()), parent, [responder](Result<Dialogs::File> chosen) {
      if (!chosen) return responder->reject(json::quote(chosen.error().code()));
      if (!*chosen) return responder->resolve("null");
      responder->resolve(json::quote((*chosen)->string()));
    });
    return;
  }
  if (key == "plugin:dialog|message") {
    auto kind_text = args.text("kind").value_or("info");
    MessageKind kind = kind_text == "error"     ? MessageKind::error
                       : kind_text == "warning" ? MessageKind::warning
                                                : MessageKind::info;
    shell_.dialogs().message(args.text("title").value_or(""), args.text("message").value_or(""), kind, parent,
                             [responder](Result<bool> confirmed) {
                               if (!confirmed) return responder->reject(json::quote(confirmed.error().code()));
                               responder->resolve(*confirmed ? "true" : "false");
                             });
    return;
  }
  responder->reject(json::quote("the GTK shell does not serve " + std::string(key)));
}

}  // namespace kelto::shell::gtk
