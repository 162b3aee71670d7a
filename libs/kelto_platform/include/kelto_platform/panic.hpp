#pragma once

// The process-wide panic hook: what runs when code fails beyond its own
// error handling (an exception escaping a task, std::terminate, a fatal
// signal). Hooks chain like a stack: whoever installs one takes the current
// hook and calls it after its own work, so the usual message still reaches
// standard error.
//
// A hook may run inside a signal handler, so hooks must do only what is
// safe there (raw system calls, no allocation, no locks).

#include <functional>
#include <string_view>

namespace kelto::panic {

struct Info {
  std::string_view message;  // what failed; never written to records
  std::string_view thread;   // the failing thread's name, when known
};

using Hook = std::function<void(const Info&)>;

// The hook that writes "thread '<name>' panicked: <message>" to standard
// error with a single write.
void default_hook(const Info& info) noexcept;

// Replaces the current hook; the previous one is dropped.
void set_hook(Hook hook);
// Returns the current hook and leaves the default hook in its place.
[[nodiscard]] Hook take_hook();

// Runs the current hook.
void report(const Info& info) noexcept;

// Routes std::terminate and the fatal signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) to report(), then lets the process end as it would have.
void install_process_hooks();

}  // namespace kelto::panic
