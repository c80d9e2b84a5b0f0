// The engine as the manager's node, assembled from the real parts: what the `gui` command hands the
// control web service.
#pragma once

#include <memory>

#include "internal/control/manager.h"
#include "internal/mesh/config.h"

namespace kestle::control {

std::unique_ptr<node> newEngineNode(const mesh::Config& config);

}  // namespace kestle::control
