#include "gtk/bridge.hpp"

#include <array>

namespace kelto::shell::gtk::bridge {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr std::string_view kPageRuntime = R"JS((() => {
  "use strict";
  if (window !== window.top) return;
  if (Object.prototype.hasOwnProperty.call(window, "__KELTO_IPC__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.kelto_ipc;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const nativeFetch = window.fetch.bind(window);
  const prefixes = ["ipc://localhost/", "http://ipc.localhost/"];
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  const toBase64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const fromBase64 = (text) => {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };
  const send = (command, body, raw, headers) => post({ command, body, raw, headers });
  const valueOf = (reply) => (reply.raw ? fromBase64(reply.body) : reply.body ? JSON.parse(reply.body) : null);

  async function invoke(command, args) {
    const reply = await send(String(command), JSON.stringify(args === undefined ? {} : args), false, {});
    const value = valueOf(reply);
    if (reply.status !== 200) throw value;
    return value;
  }

  function commandOf(url) {
    for (const prefix of prefixes) {
      if (url.startsWith(prefix)) {
        const rest = url.slice(prefix.length);
        const end = rest.search(/[?#]/);
        return decodeURIComponent(end < 0 ? rest : rest.slice(0, end));
      }
    }
    return null;
  }

  async function bytesOf(body) {
    if (body === undefined || body === null) return new Uint8Array(0);
    if (typeof body === "string") return new TextEncoder().encode(body);
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
    return new TextEncoder().encode(String(body));
  }

  async function bridgeFetch(url, input, init) {
    const command = commandOf(url);
    const fromRequest = input instanceof Request;
    const headers = new Headers(init && init.headers !== undefined ? init.headers : fromRequest ? input.headers : undefined);
    let body = init && init.body !== undefined ? init.body : undefined;
    if (body === undefined && fromRequest) body = await input.arrayBuffer();
    const bytes = await bytesOf(body);
    const raw = (headers.get("content-type") || "").toLowerCase().startsWith("application/octet-stream");
    const headerMap = {};
    headers.forEach((value, name) => {
      headerMap[name] = value;
    });
    const reply = await send(command, raw ? toBase64(bytes) : new TextDecoder().decode(bytes), raw, headerMap);
    return new Response(reply.raw ? fromBase64(reply.body) : reply.body, {
      status: reply.status,
      headers: { "Content-Type": reply.raw ? "application/octet-stream" : "application/json" },
    });
  }

  window.fetch = function fetch(input, init) {
    const url =
      typeof input === "string" ? input : input instanceof URL ? input.href : input instanceof Request ? input.url : String(input);
    if (commandOf(url) === null) return nativeFetch(input, init);
    return bridgeFetch(url, input, init);
  };

  async function listen(event, handler) {
    const name = String(event);
    const id = await invoke("plugin:event|listen", { event: name });
    listeners.set(id, { event: name, handler });
    return id;
  }

  async function unlisten(id) {
    const entry = listeners.get(id);
    listeners.delete(id);
    if (entry) await invoke("plugin:event|unlisten", { event: entry.event, eventId: id });
  }

  function channel(handler) {
    const id = nextChannel++;
    channels.set(id, handler);
    return { kelto_channel: id };
  }

  function deliver(message) {
    const run = (handler, value) => {
      try {
        handler(value);
      } catch (error) {
        console.error(error);
      }
    };
    if (message.kind === "event") {
      for (const [id, entry] of listeners) {
        if (entry.event === message.event) run(entry.handler, { event: message.event, id, payload: message.payload });
      }
    } else if (message.kind === "channel") {
      const handler = channels.get(message.id);
      if (handler) run(handler, message.message);
    }
  }

  Object.defineProperty(window, "__KELTO_IPC__", {
    value: Object.freeze({ invoke, listen, unlisten, channel, deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

std::string delivery(std::string_view fields) {
  std::string out = "window.__KELTO_IPC__ && window.__KELTO_IPC__.deliver({";
  out.append(fields);
  out.append("});");
  return out;
}

}  // namespace

Result<ParsedCall> parse_message(std::string_view message_json) {
  if (message_json.size() > kMaxMessageBytes) return fail("bridge_message_too_large");
  auto message = json::read_text<Message>(message_json);
  if (!message) return fail("bridge_message_invalid");
  ParsedCall call;
  call.command = std::move(message->command);
  for (auto& [name, value] : message->headers) call.headers.emplace(name, std::move(value));
  std::string body = message->body.value_or(std::string());
  if (message->raw) {
    auto bytes = base64_decode(body);
    if (!bytes) return fail("bridge_message_invalid");
    call.payload = RawBody{std::move(*bytes)};
    return call;
  }
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    call.payload = json::Value(json::Object{});
    return call;
  }
  auto value = json::parse(body);
  if (!value) return fail("bridge_message_invalid");
  call.payload = std::move(*value);
  return call;
}

std::string reply(bool ok, bool raw, std::string_view body) {
  std::string out = ok ? R"({"status":200,"raw":)" : R"({"status":400,"raw":)";
  out.append(raw ? "true" : "false");
  out.append(R"(,"body":)");
  if (raw) {
    json::append_string(out, base64_encode(body));
  } else {
    json::append_string(out, body);
  }
  out.push_back('}');
  return out;
}

std::string event_delivery(std::string_view event, const json::Value& payload) {
  std::string fields = R"("kind":"event","event":)";
  json::append_string(fields, event);
  fields.append(R"(,"payload":)");
  json::write_to(fields, payload);
  return delivery(fields);
}

std::string channel_delivery(std::uint32_t channel, const json::Value& message) {
  std::string fields = R"("kind":"channel","id":)";
  fields.append(std::to_string(channel));
  fields.append(R"(,"message":)");
  json::write_to(fields, message);
  return delivery(fields);
}

std::string_view page_runtime() { return kPageRuntime; }

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                      (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64_invalid");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return fail("base64_invalid");  // data after padding
      v[k] = sextet(c);
      if (v[k] < 0) return fail("base64_invalid");
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace kelto::shell::gtk::bridge
