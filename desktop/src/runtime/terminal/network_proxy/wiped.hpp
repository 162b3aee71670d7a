#pragma once

// Text that carries request or token bytes: zeroed when it is replaced,
// moved from and released, so no copy of a command's request outlives its
// use in freed memory.

#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/secret.hpp"

namespace kelto::network_proxy {

class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(const WipedText& other) : text_(other.text_) {}
  WipedText(WipedText&& other) noexcept : text_(std::move(other.text_)) { secure_wipe(other.text_); }
  WipedText& operator=(const WipedText& other) {
    if (this != &other) {
      secure_wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  WipedText& operator=(WipedText&& other) noexcept {
    if (this != &other) {
      secure_wipe(text_);
      text_ = std::move(other.text_);
      secure_wipe(other.text_);
    }
    return *this;
  }
  ~WipedText() { secure_wipe(text_); }

  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  [[nodiscard]] std::string& text() noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  void clear() noexcept { secure_wipe(text_); }

  friend bool operator==(const WipedText& a, const WipedText& b) { return a.text_ == b.text_; }
  friend bool operator==(const WipedText& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

}  // namespace kelto::network_proxy
