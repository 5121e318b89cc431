// The simulated I/O system of a kivsimd server as a back end of the controller access
// component: every call goes over one TCP connection, which is kept alive by heartbeats
// and made again by itself when it drops.
//
// What the network adds to the embedded promises:
// - The first call waits for the first connection attempt (at most the connect time-out);
//   while the link is down afterwards every call is refused at once with kNotConnected.
// - A request in flight when the link drops completes once, as a request that ran and
//   failed (kConnectionAborted), synchronous or asynchronous; a control call or Subscribe
//   in flight is refused with that status; an Unsubscribe succeeds (locally).
// - After a reconnection every subscription is made again on the server and gets one event
//   with the current values; cookies stay the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KivSimBackend.h"

namespace kivnet {

// HRESULT_FROM_WIN32(ERROR_NOT_CONNECTED), HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED)
constexpr int32_t kNotConnected = int32_t(0x800708CA);
constexpr int32_t kConnectionAborted = int32_t(0x800704D4);

struct ClientSettings {
    std::string server; // HOST:PORT
    std::string token;  // empty: the client proves nothing
    uint32_t heartbeatMs = 1000;
    uint32_t linkTimeoutMs = 3000;
    uint32_t connectTimeoutMs = 3000;
};

// Reconnection waits twice as long after each failed attempt, within these bounds.
constexpr uint32_t kFirstRetryMs = 100;
constexpr uint32_t kLastRetryMs = 5000;

// Starts connecting at once. Null with `failure` when the settings cannot be used or no
// thread can be started. The threads run between the hooks, as the simulator's do.
std::shared_ptr<kivsim::Backend> NewClient(const ClientSettings& settings,
                                           kivsim::Simulator::Hooks hooks, kivsim::Result* failure);

} // namespace kivnet
