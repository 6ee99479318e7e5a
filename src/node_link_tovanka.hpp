// The program's NodeLink: the mesh-sync library's running node behind the seam the window
// wiring and the commands use.
#pragma once

#include <memory>

#include "node_link.hpp"
#include "tovanka/node_state.hpp"

namespace brantover::app {

std::shared_ptr<NodeLink> link_node(std::shared_ptr<tovanka::NodeState> node);

}  // namespace brantover::app
