#pragma once

// Every payload record of the control channel and the PayloadType
// specialisations that bind operations to them. Include this (or
// wire_request.hpp, which includes it) wherever payload_t<op> is named, so
// every translation unit sees the same payload type for an operation.

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/browser/browser_task_records.hpp"
#include "runtime/channel/protocol/records/carried.hpp"
#include "runtime/channel/families/durable/durable_records.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/channel/families/viewer/viewer_records.hpp"
#include "runtime/channel/family_payloads.hpp"
