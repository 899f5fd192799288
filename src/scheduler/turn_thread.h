#pragma once
// The thread that runs one claimed turn through its model runtime and records the outcome.

#include <memory>
#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

// Runs the claimed turn to its end; the capability is the turn's clear bearer secret.
void turn_thread_main(std::shared_ptr<Store> store, std::string turn_id, std::string capability);
// Ends a running turn as "failed" with the error, revokes its capability and sets its agent idle;
// for a turn whose runtime never started.
Result<void> fail_unstarted_turn(Store& store, const std::string& turn_id, const std::string& error);

}  // namespace quorvane
