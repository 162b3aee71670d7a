#pragma once

// Every payload record of the control channel and the PayloadType
// specialisations that bind operations to them. Include this (or
// wire_request.hpp, which includes it) wherever payload_t<op> is named, so
// every translation unit sees the same payload type for an operation.

#include "runtime/control/protocol/payload_type.hpp"
#include "runtime/control/protocol/records/browser_task.hpp"
#include "runtime/control/protocol/records/carried.hpp"
#include "runtime/control/protocol/records/durable.hpp"
#include "runtime/control/protocol/records/managed.hpp"
#include "runtime/control/protocol/records/network.hpp"
#include "runtime/control/protocol/records/terminal.hpp"
#include "runtime/control/protocol/records/viewer.hpp"
#include "runtime/control/family_payloads.hpp"
