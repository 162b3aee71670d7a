#pragma once

// The process environment, read once at start-up into a value. Nothing
// changes the real environment after a second thread exists: code that
// "removes" a variable removes it from this value, and every child process
// gets an environment built explicitly from a value like this one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto {

class Environment {
 public:
  Environment() = default;
  // A copy of the current process environment, in its order.
  [[nodiscard]] static Environment from_process();
  // From "NAME=value" entries; an entry without "=" is skipped, and of
  // repeated names the first is kept (as getenv would see it).
  [[nodiscard]] static Environment from_entries(const std::vector<std::string>& entries);

  Environment(const Environment&) = default;
  Environment(Environment&&) noexcept = default;
  Environment& operator=(const Environment&) = default;
  Environment& operator=(Environment&&) noexcept = default;
  // Values may be tokens: wiped when released.
  ~Environment();

  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces the value in place, or appends the variable.
  void set(std::string_view name, std::string_view value);
  // Removes the variable (wiping its value); returns whether it was there.
  bool remove(std::string_view name);

  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const {
    return entries_;
  }

  // A null-terminated "NAME=value" array for execve or posix_spawn; the block
  // owns its strings and wipes them when released.
  class Block {
   public:
    explicit Block(const Environment& env);
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();
    [[nodiscard]] char* const* envp() const { return pointers_.data(); }

   private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
  };

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Removes leading and trailing Unicode white space; nothing when the text is
// not valid UTF-8.
[[nodiscard]] std::optional<std::string> trim_unicode_whitespace(std::string_view text);

namespace desktop_release {

// The variable's value with white space around it removed; absent when the
// variable is unset, not valid text, or empty after trimming.
[[nodiscard]] std::optional<std::string> trimmed_env_var(const Environment& env,
                                                         std::string_view name);

}  // namespace desktop_release
}  // namespace kelto
