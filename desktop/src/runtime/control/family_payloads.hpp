#pragma once

// The payload records of the families this channel serves itself. Included
// by protocol/payloads.hpp so every reader sees the same payload types.

#include "runtime/control/dispatch/power_payloads.hpp"
#include "runtime/control/dispatch/worker_payloads.hpp"
#include "runtime/control/notifications/notification_payloads.hpp"
#include "runtime/control/vault/vault_payloads.hpp"
