#pragma once

// A service slot that cannot be left empty. A struct of services declares its
// members as Required<I>: it then has no default constructor, a designated
// initializer that leaves a member out does not compile, and a null pointer
// is refused. What fills the slot is the real implementation or, until its
// subsystem is wired, Unavailable<I> (unavailable.hpp); only the composition
// root chooses which.
//
//   struct Services {
//     Required<SpeechService> speech;
//     Required<RelayCrypto> relay;
//   };
//   Services s{.speech = real_speech(), .relay = std::make_shared<Unavailable<RelayCrypto>>()};

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace kelto {

template <class I>
class Required {
 public:
  template <class U>
    requires std::is_convertible_v<U*, I*>
  Required(std::shared_ptr<U> service) : service_(std::move(service)) {  // NOLINT: filled from a service
    // A composition that passed an empty pointer has a fault no call could
    // survive; stop where it was made rather than at the first call.
    if (!service_) std::abort();
  }
  Required(std::nullptr_t) = delete;

  [[nodiscard]] I& operator*() const noexcept { return *service_; }
  [[nodiscard]] I* operator->() const noexcept { return service_.get(); }
  [[nodiscard]] I* get() const noexcept { return service_.get(); }
  // The service as a shared pointer, for what keeps it beyond the slot.
  [[nodiscard]] const std::shared_ptr<I>& shared() const noexcept { return service_; }
  operator const std::shared_ptr<I>&() const noexcept { return service_; }  // NOLINT: passed on as itself

 private:
  std::shared_ptr<I> service_;
};

}  // namespace kelto
