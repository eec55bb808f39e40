#pragma once
// The verification of an installed Hub: mounts, processes and their ports, block devices, and the
// Hub's row in the ORV server's database.
#include <string>
#include <vector>

#include "hub/records.hpp"
#include "ssh/executor.hpp"

namespace vorn::hub {

// The verification run on a Hub; `cm` may be absent (the database check is then skipped).
HubVerifyResult VerifyHub(ssh::Executor& hub, const std::string& hubIP, ssh::Executor* cm,
                          const std::vector<std::string>& secrets);

}  // namespace vorn::hub
