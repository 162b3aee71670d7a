#pragma once

// The services a session holds for the families it serves itself; each is an
// interface in its family's folder.

#include "runtime/channel/families/credential_management/service.hpp"
#include "runtime/channel/families/managed/managed_port.hpp"
#include "runtime/channel/families/private_inference/crypto_broker.hpp"
#include "runtime/channel/families/recording_audio/service.hpp"
#include "runtime/channel/families/speech/service.hpp"
