#pragma once

// The local-tools family: the runtime's agent shells, their command network
// and policies, code-intelligence servers, the system proxy question, a
// browser launched for the user and the native-host registrations. Each
// operation is checked here for what belongs to the channel (session
// binding, owner revisions, a wrapped request against what travels with
// it), handed to one service of the session and answered with exactly one
// reply of its own kind.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto {
template <class T>
class Guarded;
}

namespace kelto::runtime_control {

struct BridgeInner;
class TerminalProcessManager;
class CodeIntelligenceProcessManager;
class ChromeProcessManager;
class TerminalLaunchServices;
class TerminalSecretStore;

struct LocalToolsContext {
  std::string session_id;
  // The session's stop flag, raised first when the bridge stops: a proxy
  // question gives up when it is set.
  const std::atomic<bool>* stopping = nullptr;
  // The executable started as the system proxy worker; empty: the running
  // executable.
  std::filesystem::path proxy_worker;
  // The session's managers; a missing one is the not-wired stand-in.
  std::shared_ptr<TerminalProcessManager> terminals;
  std::shared_ptr<CodeIntelligenceProcessManager> code_intelligence;
  std::shared_ptr<ChromeProcessManager> chrome;
  // Owner revisions of the session's command controls and attestations.
  std::shared_ptr<TerminalLaunchServices> terminal_launch;
  // One-time elevation secrets a start consumes; none: every handle is
  // refused.
  Guarded<TerminalSecretStore>* terminal_secrets = nullptr;
  // Which identity the native-host registrations take (packaged build or
  // not).
  bool packaged = false;
};

// The family's context of a session: its identifier, stop flag, managers,
// launch services and secret store.
[[nodiscard]] LocalToolsContext local_tools_context(BridgeInner& session);

// Answers one operation of the family. Only operations of the family are
// routed here; any other is a programming error that stops the process
// without a reply.
[[nodiscard]] WireResponse dispatch_local_tool_operation(const LocalToolsContext& context, WireOperation operation);

[[nodiscard]] std::shared_ptr<FamilyHandler> local_tools_handler(LocalToolsContext context);

}  // namespace kelto::runtime_control
