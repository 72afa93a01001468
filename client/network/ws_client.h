#pragma once
// The relay link of the client: wire messages, the relay client and its TLS trust.
#include "messages.h"
#include "relay_auth.h"
#include "relay_client.h"
#include "tls_trust.h"
