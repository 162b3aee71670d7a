#pragma once

// One sandboxed launch described as data: which parts of the file system the
// command sees and how, which network it gets, which system calls it may not
// make, where it starts and with which environment. The profile builders fill
// a plan from the same inputs as the profile text, so the two cannot drift;
// `SandboxRunner` turns a plan into the kernel sandbox that enforces it.
//
// Paths are absolute and lexically normal (no "." or ".." parts, no trailing
// slash). Where two entries name nested paths, the deeper one decides for
// everything under it; where two entries name the same path, the more
// restrictive one wins (hidden over read-only over writable).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"

namespace kelto::platform {

enum class SandboxRoot : std::uint8_t {
  // The whole host file system, read-only; writable binds open holes in it.
  read_only_host,
  // Nothing but what the plan lists: `system_paths` read-only, then the
  // binds. Used where a profile denies by default.
  empty,
};

enum class SandboxNetwork : std::uint8_t {
  shared,   // the host's network
  none,     // an own network namespace with only a loopback device
  managed,  // an own network namespace whose only listener is the proxy's,
            // at 127.0.0.1:`managed_port`
};

struct SandboxSeccomp {
  // link and linkat fail: a hard link would give a second name, outside the
  // fence's rules, to a file inside it.
  bool refuse_hard_links = true;
  // Creating an AF_UNIX socket fails (socketpair still works): no daemon,
  // session bus, display or accessibility socket is reachable.
  bool refuse_unix_sockets = true;
};

struct SandboxPlan {
  SandboxRoot root = SandboxRoot::read_only_host;
  // Read-only in an empty root (the system folders a profile kind allows);
  // ignored over the read-only host root, which already shows them.
  std::vector<std::filesystem::path> system_paths;
  std::vector<std::filesystem::path> writable;
  std::vector<std::filesystem::path> read_only;
  // Bound onto themselves, keeping the access the rest of the plan gives
  // them: a mount point cannot be renamed or removed.
  std::vector<std::filesystem::path> pinned;
  // A folder gets an empty read-only tmpfs over it, any other entry an empty
  // read-only file. Which one is decided at launch, from what is there then;
  // an entry missing at launch has nothing to hide and is skipped.
  std::vector<std::filesystem::path> hidden;
  // Device nodes the command may use besides the minimal set (null, zero,
  // full, random, urandom, tty, the pty) that every sandbox has.
  std::vector<std::filesystem::path> devices;
  SandboxNetwork network = SandboxNetwork::shared;
  std::uint16_t managed_port = 0;  // with SandboxNetwork::managed only
  SandboxSeccomp seccomp;
  std::optional<std::filesystem::path> working_directory;
  // The command's whole environment. It reaches the sandbox through the
  // spawn, never on a command line, where other processes could read it.
  Environment environment;
};

// Fails with "sandbox_plan_invalid": a path that is not absolute and normal,
// a managed network without a port or a port without a managed network.
[[nodiscard]] Status validate_plan(const SandboxPlan& plan);

}  // namespace kelto::platform
