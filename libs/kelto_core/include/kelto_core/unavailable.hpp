#pragma once

// The one convention for a service that is not wired. An interface declares
// the reason code it answers when unwired:
//
//   class VaultBootstrapBroker {
//    public:
//     static constexpr std::string_view kUnavailable = "vault_bootstrap_store_unavailable";
//     virtual Result<BootstrapRead> read(BootstrapItem) = 0;
//     ...
//   };
//
// and its stand-in is a short specialisation of Unavailable<I> whose bodies
// all return `refusal<I>()`: one value that converts to whatever the method
// returns (Result<T> and Status fail with the interface's reason code, also
// when T is an optional; a plain optional is empty, asked for explicitly so
// that it never wins over the failure of a Result<std::optional<T>>; the
// control channel's answer is the rejection with that code); a bool method
// returns false. Only the composition root picks between the real
// implementation and the stand-in.

#include <memory>
#include <optional>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto {

// An answer of "not wired", typed by what it converts to.
struct Refusal {
  std::string_view reason_code;

  template <class T>
  operator Result<T>() const {  // NOLINT: converts to every result
    return fail(reason_code);
  }
  template <class T>
  explicit operator std::optional<T>() const {  // NOLINT: nothing to offer
    return std::nullopt;
  }
  explicit operator bool() const { return false; }
};

// The refusal of interface I, with the reason code it declares.
template <class I>
[[nodiscard]] constexpr Refusal refusal() noexcept {
  return Refusal{I::kUnavailable};
}

// The stand-in for interface I; specialised once beside the interface.
template <class I>
class Unavailable;

// The stand-in of interface I as the slot of a struct of services holds it.
template <class I>
[[nodiscard]] std::shared_ptr<I> unavailable() {
  return std::make_shared<Unavailable<I>>();
}

}  // namespace kelto
