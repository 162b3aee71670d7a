#pragma once

// The payload records of the families this channel serves itself. Included
// by protocol/payloads.hpp so every reader sees the same payload types.

#include "runtime/channel/families/keep_awake/power_payloads.hpp"
#include "runtime/channel/families/worker_authority/worker_payloads.hpp"
#include "runtime/channel/families/notifications/notification_payloads.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_payloads.hpp"
