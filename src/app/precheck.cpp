// The pre-check operations: no log lines of their own (the SSH layer traces every command).
#include "app/app.hpp"
#include "precheck/checker.hpp"

namespace vorn {

Result<PreCheckResult> App::RunPreCheck(const ServerConfig& server) {
  return precheck::RunPreCheck(server);
}

AllPreCheckResult App::RunPreCheckAll(const std::map<std::string, ServerConfig>& servers) {
  return precheck::RunPreCheckAll(servers);
}

}  // namespace vorn
