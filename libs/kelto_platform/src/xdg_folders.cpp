#include "kelto_platform/xdg_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kelto::platform::xdg {

namespace {

struct BaseRow {
  std::string_view variable;
  std::string_view below_home;
};

BaseRow row(Base base) {
  switch (base) {
    case Base::data: return {"XDG_DATA_HOME", ".local/share"};
    case Base::config: return {"XDG_CONFIG_HOME", ".config"};
    case Base::cache: return {"XDG_CACHE_HOME", ".cache"};
    case Base::state: return {"XDG_STATE_HOME", ".local/state"};
  }
  return {"XDG_DATA_HOME", ".local/share"};
}

// An absolute, non-empty value; anything else is as if unset.
std::optional<std::filesystem::path> absolute(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(std::string(*value));
}

bool owner_only_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::filesystem::path> base_dir(const Environment& env, Base base) {
  auto r = row(base);
  if (auto set = absolute(env, r.variable)) return set;
  // HOME is taken as the other home lookups of the desktop take it: set and
  // not empty. A relative HOME would put the folders below the working
  // folder, so it counts as unset too.
  auto home = absolute(env, "HOME");
  if (!home) return std::nullopt;
  return *home / std::string(r.below_home);
}

std::optional<std::filesystem::path> app_dir(const Environment& env, Base base, std::string_view folder) {
  auto dir = base_dir(env, base);
  if (!dir) return std::nullopt;
  return *dir / std::string(folder);
}

std::filesystem::path runtime_dir(const Environment& env, std::string_view folder) {
  if (auto runtime = absolute(env, "XDG_RUNTIME_DIR"); runtime && owner_only_folder(*runtime)) {
    return *runtime / std::string(folder);
  }
  return std::filesystem::path("/tmp") / (std::string(folder) + "-" + std::to_string(::getuid()));
}

}  // namespace kelto::platform::xdg
