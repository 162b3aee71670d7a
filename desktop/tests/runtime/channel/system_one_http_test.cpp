// The engine-facing readers and the proof, without an engine: HTTP heads
// and bodies over a socket pair, the canonical text and the proof against
// vectors computed independently.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kelto_core/json.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/channel/families/managed/canonical_ascii.hpp"
#include "runtime/channel/families/managed/system_one/http_read.hpp"
#include "runtime/channel/families/managed/system_one/worker_proof.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

constexpr std::string_view kUnqualified = "system_one_local_engine_unqualified";
constexpr std::string_view kUnavailable = "system_one_unavailable";

// A connected pair: the engine's bytes go in one end, the reader polls the
// other every 20 ms.
struct Pair {
  UniqueFd reader;
  UniqueFd writer;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader = UniqueFd(fds[0]);
    writer = UniqueFd(fds[1]);
    timeval tv{0, 20'000};
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Sends the bytes; `close` ends the stream after them.
  void send(std::string_view bytes, bool close = true) {
    while (!bytes.empty()) {
      ssize_t n = ::write(writer.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (close) writer.reset();
  }
};

const KeepGoing kAlways = [] { return true; };

TEST(SystemOneHttpRead, ResponsesAndTheirRefusals) {
  const std::string big_header = "X-Pad: " + std::string(16'400, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t limit;
    std::string_view code;  // empty: accepted
    int status = 0;
    std::string body = {};
  };
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 256, {}, 200, "ok"},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 256, {}, 200, ""},
      {"plus sign, any case, padded length", "HTTP/1.1 +503 Busy\r\ncontent-LENGTH: \t1 \r\nX: y\r\n\r\nz", 256, {}, 503,
       "z"},
      {"exactly the limit", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 3, {}, 200, "abc"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 256, kUnqualified},
      {"code 700", "HTTP/1.1 700 OK\r\nContent-Length: 0\r\n\r\n", 256, kUnqualified},
      {"code 199", "HTTP/1.1 199 OK\r\nContent-Length: 0\r\n\r\n", 256, kUnqualified},
      {"code beyond 16 bits", "HTTP/1.1 65736 OK\r\nContent-Length: 0\r\n\r\n", 256, kUnqualified},
      {"Transfer-Encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", 256,
       kUnqualified},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 256, kUnqualified},
      {"no length", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n", 256, kUnqualified},
      {"length above the limit", "HTTP/1.1 200 OK\r\nContent-Length: 257\r\n\r\n", 256, kUnqualified},
      {"length not decimal", "HTTP/1.1 200 OK\r\nContent-Length: 0x1\r\n\r\n", 256, kUnqualified},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", ~std::size_t{0},
       kUnqualified},
      {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\nContent-Length: 0\r\n\r\n", 256, kUnqualified},
      // The line feed ends no line: the length is part of the status line.
      {"lone line feeds", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", 256, kUnqualified},
      {"head over 16 KiB", "HTTP/1.1 200 OK\r\n" + big_header + "Content-Length: 0\r\n\r\n", 256, kUnqualified},
      {"head not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\nContent-Length: 0\r\n\r\n", 256, kUnqualified},
      {"stream ends in the head", "HTTP/1.1 200 OK\r\nContent-Len", 256, kUnavailable},
      {"stream ends in the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", 256, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    std::thread engine([&] { pair.send(c.bytes); });
    BufferedConnection connection(pair.reader.get());
    auto response = read_http(connection, kAlways, c.limit);
    engine.join();
    if (c.code.empty()) {
      ASSERT_TRUE(response.has_value()) << response.error().code();
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body.reveal(), c.body);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().code(), c.code);
    }
  }
}

TEST(SystemOneHttpRead, BytesBeyondTheBodyStayInTheBuffer) {
  Pair pair;
  pair.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP", false);
  BufferedConnection connection(pair.reader.get());
  auto response = read_http(connection, kAlways, 256);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(connection.buffered(), 4u);
}

TEST(SystemOneHttpRead, AWaitingReadAsksToGoOnAtEveryTimeOut) {
  // A head that stops half-way and a body that stops half-way: the read
  // polls until told to stop, then gives up.
  for (std::string_view partial : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab"}) {
    Pair pair;
    pair.send(partial, false);
    int asked = 0;
    BufferedConnection connection(pair.reader.get());
    auto response = read_http(connection, [&] { return ++asked < 50; }, 256);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code(), kUnavailable);
    // More asks than bytes at hand: every time-out asked and read again.
    EXPECT_EQ(asked, 50);
  }
}

TEST(SystemOneProof, CanonicalAsciiText) {
  auto parse = [](std::string_view text) { return *json::parse(text); };
  // An object whose b holds 1 and whose a holds an e with an acute accent.
  auto small = engine_probe::canonical_ascii(parse(R"({"b":1,"a":"\u00e9"})"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, R"({"a":"\u00e9","b":1})");
  EXPECT_EQ(small->size(), 20u);
  EXPECT_EQ(*engine_probe::canonical_ascii(parse(R"(["\u007f\ud83d\ude00/\"\t\u0001",null,true,[],{}])")),
            R"(["\u007f\ud83d\ude00/\"\t\u0001",null,true,[],{}])");
  for (std::string_view refused : {"-1", "1.5", "[0,{\"a\":-2}]", "1e3", R"({"a":1,"a":2})"}) {
    SCOPED_TRACE(refused);
    auto written = engine_probe::canonical_ascii(parse(refused));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), "managed_engine_inventory_invalid");
  }
}

TEST(SystemOneProof, ProofOverAnIndependentlyComputedVector) {
  auto scope = *json::parse(
      R"({"session_id":"s","service":"llama","receipt":"r\u00ff\u007f\ud83d\ude00","pid":42,"lane":"system_one",)"
      R"("endpoint":"http://127.0.0.1:9","contract_version":"worker-http-v1"})");
  std::string challenge;
  for (int i = 0; i < 32; ++i) challenge += "ab";
  auto message = proof_message(challenge, Endpoint{"127.0.0.1", 40000}, scope, Endpoint{"127.0.0.1", 9});
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  auto proof = worker_proof(key, message);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(*proof, "530527792feb1afea28ab7eb6c4de2b6fbfceb6c191f21bb42fafe31d41d1224");

  std::string upper = key;
  upper[63] = 'F';
  for (const std::string& bad : {upper, key.substr(1), key + "0"}) {
    auto refused = worker_proof(bad, message);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), kUnqualified);
  }
}

}  // namespace
}  // namespace kelto::runtime_control::managed::system_one
