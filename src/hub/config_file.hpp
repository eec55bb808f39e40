#pragma once
// The new Hub's configuration file, written on the ORV server in the region's folder.
#include <string>

#include "core/error.hpp"
#include "hub/records.hpp"
#include "ssh/executor.hpp"

namespace vorn::hub {

// Writes the next Hub's file of the region (the next free letter) on the ORV server behind `cm` and
// answers the new Hub's host-name prefix ("<region>-pbxhub-<letter>-1").
Result<std::string> CreateHubConfigFile(ssh::Executor& cm, const HubExpansionConfig& config);

// The 27-line configuration file of a new Hub.
std::string generateConfigFileContent(char letter, const std::string& sbcClusterName,
                                      const HubExpansionConfig& config);

// Checks that a region key can name a folder under /home/clusters.
Status checkRegionKey(const std::string& key);

// The SBC cluster name from a listing of the region's folder (first "-sbc-" file ending in ".ini").
Result<std::string> sbcClusterNameFromListing(const std::string& listing, const std::string& regionKey);

}  // namespace vorn::hub
