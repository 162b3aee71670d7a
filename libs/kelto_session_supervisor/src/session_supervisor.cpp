#include "kelto_session_supervisor/session_supervisor.hpp"

#include <array>
#include <cstdint>

namespace kelto::session_supervisor {

Result<SessionSupervisor> SessionSupervisor::create(RuntimeMode mode, RuntimeRoots roots) {
  return create(mode, std::move(roots), system_entropy());
}

Result<SessionSupervisor> SessionSupervisor::create(RuntimeMode mode, RuntimeRoots roots,
                                                    const EntropySource& entropy) {
  std::array<std::uint8_t, 16> uuid{};
  if (!entropy(uuid)) return fail("runtime_control_entropy_unavailable");
  // Version 4, variant 1 (RFC 4122): the identifier is a real random UUID.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  std::string id = "kelto-";
  id.append(mode_word(mode));
  id.push_back('-');
  id.append(to_hex(uuid));
  return SessionSupervisor(mode, std::move(roots), std::move(id));
}

}  // namespace kelto::session_supervisor
