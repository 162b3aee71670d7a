#pragma once

// The payload records of the families this channel serves itself. Included
// by protocol/payloads.hpp so every reader sees the same payload types.

#include "runtime/channel/dispatch/power_payloads.hpp"
#include "runtime/channel/dispatch/worker_payloads.hpp"
#include "runtime/channel/notifications/notification_payloads.hpp"
#include "runtime/channel/vault/vault_payloads.hpp"
