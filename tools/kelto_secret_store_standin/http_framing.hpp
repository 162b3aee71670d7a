#pragma once

// Reading one request from a connection and writing one answer: the only
// place of the stand-in that parses HTTP. The head is bounded to 16 KiB and
// the body to 1 MiB; HTTP/1.0 and 1.1 and any method token (the store's
// "LIST" included) are read.

#include <chrono>
#include <optional>
#include <string>

#include "store.hpp"

namespace kelto::standin {

// The request on the connection, or nothing when it is malformed, too
// large, or does not arrive within `timeout`.
[[nodiscard]] std::optional<Request> read_request(int fd, std::chrono::milliseconds timeout);

// The answer with one exact Content-Length (none for 204) and
// "Connection: close".
[[nodiscard]] std::string serialize_response(int version, const Response& response);

}  // namespace kelto::standin
