#pragma once
// A store with two economies and a worker, Alice, inside a running turn of the first; she publishes
// folders of her workspace as shared tools.

#include <string>

#include "api/methods/context.h"
#include "support/store_fixture.h"

namespace quorvane::testing {

class PublishingAgentTest : public StoreTest {
 protected:
  void SetUp() override;
  // Publishes a folder of Alice's workspace and answers the publication.
  Json publish(const std::string& folder, Json params);
  RequestContext agent_context() const;

  std::string economy, other, agent, workspace, turn;
};

}  // namespace quorvane::testing
