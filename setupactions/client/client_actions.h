// Stopping and starting the running client and its agents.
#pragma once

namespace qm::client {

// Stops the agent (waiting for the client to end; in a user's session only) and the restore agent.
// Best effort.
void StopClient() noexcept;

// Signals a running client, or launches the client program with "/upgrade". Best effort.
void StartClient() noexcept;

}  // namespace qm::client
