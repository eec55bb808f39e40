#pragma once
// `vorn clusters list|show NAME|import FILE|export NAME FILE`: the kept clusters on the command
// line.
#include <cstdio>
#include <string>
#include <vector>

namespace vorn {

class App;

// list: every cluster, one line each (name, CM, SBC, Proxy, Hubs, last saved). show NAME [--json]:
// its servers, each hop with where its passwords are remembered. import FILE [--name NAME]
// [--replace]: a server configuration file as a cluster (named after the file unless NAME; its
// passwords are not kept). export NAME FILE: the cluster as a server configuration file (without
// passwords). Returns the process exit status (0; 1 with the error on `err`; 2 for a usage error).
int runClustersCommand(App& app, const std::vector<std::string>& args, std::FILE* out = stdout,
                       std::FILE* err = stderr);

}  // namespace vorn
