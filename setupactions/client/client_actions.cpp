#include "client/client_actions.h"

namespace qm::client {

// Placeholder bodies until the client control lands.
void StopClient() noexcept {}
void StartClient() noexcept {}

}  // namespace qm::client
