#pragma once

// Every payload record of the control channel and the PayloadType
// specialisations that bind operations to them. Include this (or
// wire_request.hpp, which includes it) wherever payload_t<op> is named, so
// every translation unit sees the same payload type for an operation.

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/protocol/records/browser_task.hpp"
#include "runtime/channel/protocol/records/carried.hpp"
#include "runtime/channel/protocol/records/durable.hpp"
#include "runtime/channel/protocol/records/managed.hpp"
#include "runtime/channel/protocol/records/network.hpp"
#include "runtime/channel/protocol/records/terminal.hpp"
#include "runtime/channel/protocol/records/viewer.hpp"
#include "runtime/channel/family_payloads.hpp"
