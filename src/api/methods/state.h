#pragma once
// The daemon's shared state as the RPC layer sees it.

namespace quorvane {

class Store;

struct ApiState {
  Store& store;
};

}  // namespace quorvane
