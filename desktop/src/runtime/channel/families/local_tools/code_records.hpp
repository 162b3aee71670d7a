#pragma once

// Payloads of the code-intelligence operations after "code_start" and of
// "chrome_launch". They skip keys they do not know and check presence and
// type only: lengths, paths, the Base64 text of "data_base64" and the URL
// forms are the services' (and the dispatcher's) to refuse with their codes.

#include <cstdint>
#include <string>
#include <vector>

#include "kelto_core/record.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"

namespace kelto::runtime_control::payload {

// "data_base64" stays text here: a decoding failure is the operation's
// answer, not an unreadable request.
struct CodeWrite {
  std::string code_session_id;
  std::string data_base64;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("code_session_id", &CodeWrite::code_session_id),
                                          json::required("data_base64", &CodeWrite::data_base64));
};

struct CodeRead {
  std::string code_session_id;
  std::uint64_t timeout_ms{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("code_session_id", &CodeRead::code_session_id),
                                          json::required("timeout_ms", &CodeRead::timeout_ms));
};

struct CodeStop {
  std::string code_session_id;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("code_session_id", &CodeStop::code_session_id));
};

struct CodeStopWorkspace {
  CommandNetworkOwner owner;
  std::string workspace_root;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("owner", &CodeStopWorkspace::owner),
                                          json::required("workspace_root", &CodeStopWorkspace::workspace_root));
};

// Moved unchanged into the browser launcher's request; every check of the
// four values is the launcher's.
struct ChromeLaunch {
  std::string executable;
  std::vector<std::string> argv_prefix;
  std::string url;
  std::string launch_mode;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("executable", &ChromeLaunch::executable),
                                          json::required("argv_prefix", &ChromeLaunch::argv_prefix),
                                          json::required("url", &ChromeLaunch::url),
                                          json::required("launch_mode", &ChromeLaunch::launch_mode));
};

}  // namespace kelto::runtime_control::payload
