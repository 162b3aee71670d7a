#pragma once

// Every family's payload bindings, for code that reads or builds operations
// of any family (the tests of the request reader). Production code includes
// only the bindings of the family it serves.

#include "runtime/channel/families/private_inference/payloads.hpp"
#include "runtime/channel/families/script_runtime/payloads.hpp"
#include "runtime/channel/families/recording_audio/payloads.hpp"
#include "runtime/channel/families/speech/payloads.hpp"
#include "runtime/channel/families/credential_management/payloads.hpp"
#include "runtime/channel/families/managed/payloads.hpp"
#include "runtime/channel/families/worker_authority/payloads.hpp"
#include "runtime/channel/families/notifications/payloads.hpp"
#include "runtime/channel/families/keep_awake/payloads.hpp"
#include "runtime/channel/families/viewer/payloads.hpp"
#include "runtime/channel/families/viewer_library/payloads.hpp"
#include "runtime/channel/families/vault_bootstrap/payloads.hpp"
#include "runtime/channel/families/local_tools/payloads.hpp"
#include "runtime/channel/families/browser/payloads.hpp"
#include "runtime/channel/families/durable/payloads.hpp"
#include "runtime/channel/families/gateway/payloads.hpp"
