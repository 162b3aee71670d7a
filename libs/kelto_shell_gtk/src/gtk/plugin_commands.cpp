#include "gtk/plugin_commands.hpp"

#include "gtk/shell_impl.hpp"

namespace kelto::shell::gtk {

namespace {

// Dialog calls carry their settings under "options".
CallArgs options_of(const CallArgs& args) {
  const auto* v = args.find("options");
  return v != nullptr && v->is_object() ? CallArgs{v} : args;
}

FileDialog file_dialog(const CallArgs& args) {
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

bool PluginCommands::call(PageView& page, std::string_view key, const CallArgs& args,
                          const std::shared_ptr<Responder>& responder) {
  auto resolve_null = [&] { responder->resolve("null"); };
  auto own = shell_.find_window(page.label());
  auto window_action = [&](auto&& action) {
    if (!own || own->gtk_window() == nullptr) return responder->reject(json::quote("window not found"));
    action(*own);
    resolve_null();
  };

  if (key == "plugin:event|listen") {
    auto event = args.text("event");
    if (!event) return responder->reject(json::quote("missing event")), true;
    return responder->resolve(std::to_string(page.add_listener(*event))), true;
  }
  if (key == "plugin:event|unlisten") {
    const auto* id = args.find("eventId");
    if (id != nullptr && id->kind() == json::Kind::unsigned_integer) page.remove_listener(id->as_unsigned());
    return resolve_null(), true;
  }

  if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    return window_action([](WebWindow& w) { w.toggle_maximize(); }), true;
  }
  if (key == "plugin:window|start_dragging") return window_action([](WebWindow& w) { w.start_dragging(); }), true;
  if (key == "plugin:window|close") return window_action([](WebWindow& w) { w.close(); }), true;
  if (key == "plugin:window|destroy") return window_action([](WebWindow& w) { w.destroy(); }), true;
  if (key == "plugin:window|set_title") {
    auto title = args.text("value");
    if (!title) return responder->reject(json::quote("invalid set_title call")), true;
    return window_action([&](WebWindow& w) { w.set_title(*title); }), true;
  }
  if (key == "plugin:window|title") {
    if (!own) return responder->reject(json::quote("window not found")), true;
    return responder->resolve(json::quote(own->title())), true;
  }

  GtkWindow* parent = own ? own->gtk_window() : nullptr;
  if (key == "plugin:dialog|open") {
    shell_.dialogs().open(file_dialog(options_of(args)), parent, [responder](Result<Dialogs::Files> chosen) {
      if (!chosen) return responder->reject(json::quote(chosen.error().code()));
      if (!*chosen) return responder->resolve("null");
      json::Array paths;
      for (const auto& p : **chosen) paths.emplace_back(p.string());
      responder->resolve(json::write(json::Value(std::move(paths))));
    });
    return true;
  }
  if (key == "plugin:dialog|save") {
    shell_.dialogs().save(file_dialog(options_of(args)), parent, [responder](Result<Dialogs::File> chosen) {
      if (!chosen) return responder->reject(json::quote(chosen.error().code()));
      if (!*chosen) return responder->resolve("null");
      responder->resolve(json::quote((*chosen)->string()));
    });
    return true;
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
    return true;
  }
  return false;
}

}  // namespace kelto::shell::gtk
