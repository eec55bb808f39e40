#pragma once
// How the Hub expansion reaches the cluster's database on the ORV server: the manager's version,
// container or native deployment, the database password from the installer's log, and the command
// that runs one SQL statement (the password travels on the client's standard input).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "ssh/executor.hpp"

namespace vorn::hub {

// Time limit of a probe (a short read-only command).
inline constexpr std::chrono::seconds kProbeLimit{60};
// Time limit of a database statement.
inline constexpr std::chrono::seconds kQueryLimit{120};

// The trimmed content of /etc/version.
Result<std::string> getCMVersion(ssh::Executor& executor);
// True for a version of four dotted numbers at or above 87.18.0.46.
bool isDockerDeployment(std::string_view version);
// True when a running container's line mentions mysql.
bool detectDockerMySQL(ssh::Executor& executor);
// The root password from the last "mysql=" line of /var/log/mysql.log.
Result<std::string> getMySQLPasswordFromExecutor(ssh::Executor& executor);
// The command that runs one statement as the database's root (native: the client through root's
// login shell; container: `docker exec -i mysql mysql`), its login on standard input.
Result<StdinCommand> buildMySQLCmd(const CommandLine& statement, std::string_view password, bool docker);

// The deployment mode of the server behind `executor`. `trace` receives the two diagnostic lines
// ("⚠ 读取版本失败，使用 Docker 容器检测: %v" when the version is unreadable, then
// "CM版本: %s, Docker部署: %v"), without their tag.
bool deploymentIsDocker(ssh::Executor& executor, const std::function<void(const std::string&)>& trace);

// A leading decimal integer of `text` (after an optional sign), saturated instead of overflowing;
// 0 when there is none.
long long leadingInt(std::string_view text);

}  // namespace vorn::hub
