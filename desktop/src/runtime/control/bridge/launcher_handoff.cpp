#include "runtime/control/bridge/launcher_handoff.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <thread>

#include "kelto_core/json.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/control/bridge_inner.hpp"
#include "runtime/control/transport/socket.hpp"

namespace kelto::runtime_control::launcher_handoff {

namespace {

constexpr std::string_view kFailed = "managed_secret_handoff_failed";
constexpr std::string_view kWidgetPrefix = "KELTO_CONNECTOR_WIDGET_";

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The serialised hand-off: wiped over its whole capacity by whoever
// releases it last, the writer thread or a failed start of it.
using WipedBuffer = std::shared_ptr<std::string>;

WipedBuffer wiped_buffer() {
  return WipedBuffer(new std::string(), [](std::string* text) {
    transport::wipe_buffer(*text);
    delete text;
  });
}

void write_all_and_close(UniqueFd fd, const std::string& buffer) {
  // A child that is gone before it read its input must not take the
  // desktop with it: the write then fails with EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::write(fd.get(), buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
}

}  // namespace

bool is_sensitive_name(std::string_view name) noexcept {
  const std::string upper = ascii_upper(name);
  for (std::string_view marker : {"TOKEN", "SECRET", "PASSWORD", "PRIVATE_KEY", "API_KEY", "CREDENTIAL",
                                  "ENROLLMENT", "AUTH"}) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

runtime::controller::SecretHandoff prepare(BridgeInner& bridge, platform::SpawnOptions& command) {
  std::map<std::string, SecretString> handoff;
  std::vector<std::string> removed;
  for (const auto& [name, value] : command.environment.entries()) {
    if (ascii_upper(name).starts_with(kWidgetPrefix)) {
      removed.push_back(name);
    } else if (is_sensitive_name(name) && utf8::valid(name) && utf8::valid(value)) {
      handoff.insert_or_assign(name, SecretString(value));
      removed.push_back(name);
    }
  }
  for (const auto& name : removed) command.environment.remove(name);

  if (!bridge.stopping.load(std::memory_order_acquire)) {
    bool configured = false;
    if (auto binding = bridge.widget_backend_binding.lock(kWidgetBackendUnavailable)) {
      configured = static_cast<bool>(**binding);
    }
    if (configured) {
      if (auto installed = bridge.connector_widget_handoff.lock(kWidgetBackendUnavailable)) {
        if (const auto& widget = **installed) {
          handoff.insert_or_assign("KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT", SecretString(widget->endpoint));
          handoff.insert_or_assign("KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN", widget->token);
        }
      }
    }
  }
  command.environment.remove("KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY");
  handoff.insert_or_assign("KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY", bridge.worker_http_authority_key);

  command.environment.set(kHandoffVariable, kHandoffMode);
  command.stdin_mode = platform::Stdio::pipe;

  runtime::controller::SecretHandoff out;
  out.reserve(handoff.size());
  for (auto& [name, value] : handoff) out.emplace_back(name, std::move(value));
  return out;
}

Status deliver(UniqueFd stdin_pipe, runtime::controller::SecretHandoff handoff) {
  if (!stdin_pipe) return fail(kFailed);
  // Keys in byte order whatever order the caller kept.
  std::map<std::string_view, std::string_view> sorted;
  for (const auto& [name, value] : handoff) sorted.insert_or_assign(name, value.reveal());
  // Reserved once for the longest escaping, so growing never leaves a copy
  // of a secret behind in freed memory.
  std::size_t bound = 2;
  for (const auto& [name, value] : sorted) bound += 6 * (name.size() + value.size()) + 6;
  WipedBuffer buffer = wiped_buffer();
  buffer->reserve(std::max<std::size_t>(128, bound));
  buffer->push_back('{');
  bool first = true;
  for (const auto& [name, value] : sorted) {
    if (!first) buffer->push_back(',');
    first = false;
    json::append_string(*buffer, name);
    buffer->push_back(':');
    json::append_string(*buffer, value);
  }
  buffer->push_back('}');
  sorted.clear();
  handoff.clear();
  try {
    std::thread writer([fd = std::move(stdin_pipe), buffer]() mutable {
      transport::name_this_thread("kelto-secret-handoff");
      write_all_and_close(std::move(fd), *buffer);
      buffer.reset();
    });
    writer.detach();
  } catch (const std::system_error&) {
    return fail(kFailed);
  }
  return ok();
}

}  // namespace kelto::runtime_control::launcher_handoff
