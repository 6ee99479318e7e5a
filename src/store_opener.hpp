// How the program opens the node's store: the embedded key-value store in the store directory.
#pragma once

#include "tovanka/store.hpp"

namespace brantover::app {

// The opener handed to the node start-up.
tovanka::StoreOpener store_opener();

}  // namespace brantover::app
