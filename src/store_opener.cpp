#include "store_opener.hpp"

namespace brantover::app {

// The store engine does not offer its open yet: until it does, the node runs without a store
// (a store-less id, nothing kept across restarts).
tovanka::StoreOpener store_opener() { return {}; }

}  // namespace brantover::app
