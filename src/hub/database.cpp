#include "hub/database.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include "cluster/database.hpp"
#include "core/text.hpp"

namespace vorn::hub {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Reads an optional sign and the digits after it and ignores the rest: "12abc" gives 12, "-5"
// gives -5. Text without leading digits gives 0, so callers cannot tell it from a real zero.
long long leadingInt(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any = true;
    int d = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. The loop below then skips the
    // remaining digits.
    if (v > (std::numeric_limits<long long>::max() - d) / 10) {
      v = std::numeric_limits<long long>::max();  // saturate
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
      continue;
    }
    v = v * 10 + d;
  }
  if (!any) return 0;
  return negative ? -v : v;
}

Result<std::string> getCMVersion(ssh::Executor& executor) {
  auto r =
      executor.ExecuteWithTimeout(CommandLine::literal("cat /etc/version 2>/dev/null || true"), kProbeLimit);
  if (r.error) return fail(Error("failed to read /etc/version", *r.error));
  std::string v(trimSpace(r.output));
  // The command ends in `|| true`, so a missing file arrives here as empty output.
  if (v.empty()) return fail(Error("/etc/version is empty or not found"));
  return v;
}

bool isDockerDeployment(std::string_view version) {
  static constexpr long long kThreshold[] = {87, 18, 0, 46};
  auto parts = splitOn(trimSpace(version), ".");
  if (parts.size() < 4) return false;
  for (int i = 0; i < 4; ++i) {
    std::string_view p = parts[static_cast<size_t>(i)];
    // a decimal integer with an optional sign; one too large to hold is not a number
    std::string_view digits = p;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // Refuses a second sign, which from_chars would accept if it were a minus.
    if (!allDigits(digits)) return false;
    long long v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    if (negative) v = -v;
    if (v > kThreshold[i]) return true;
    if (v < kThreshold[i]) return false;
  }
  return true;
}

bool detectDockerMySQL(ssh::Executor& executor) {
  auto r = executor.ExecuteWithTimeout(
      CommandLine::literal("sudo docker ps 2>/dev/null | grep -c mysql || echo 0"), kProbeLimit);
  if (r.error) return false;
  std::string_view out = trimSpace(r.output);
  // Without a match grep prints 0 and also fails, so echo adds a second 0; the line break between
  // them makes this false.
  if (!allDigits(out)) return false;
  return leadingInt(out) > 0;
}

Result<std::string> getMySQLPasswordFromExecutor(ssh::Executor& executor) {
  auto r = executor.ExecuteWithTimeout(
      CommandLine::literal("sudo grep 'mysql=' /var/log/mysql.log 2>/dev/null | tail -1"), kProbeLimit);
  if (r.error) return fail(Error("failed to read MySQL log", *r.error));
  // The pipeline's status is that of tail, so a log without a match reaches this call as empty
  // text.
  return cluster::passwordFromLogLine(r.output);
}

Result<StdinCommand> buildMySQLCmd(const CommandLine& statement, std::string_view password, bool docker) {
  auto args = shellLine("-N -e {}", cmd::quoted(cluster::pinnedStatements(statement)));
  if (!args) return fail(args.error());
  if (docker) {
    return cluster::databaseCommand(
        cluster::DatabaseClient{cluster::DatabaseClient::Form::Container, "mysql", "mysql", true}, "root",
        password, *args);
  }
  // root's login environment finds the client where the database installer put it on the PATH (and
  // what root's profile prints at its start stays out of the answer)
  auto client = cluster::databaseCommand(
      cluster::DatabaseClient{cluster::DatabaseClient::Form::Native, "mysql", "", false}, "root", password,
      *args);
  if (!client) return fail(client.error());
  auto line = cluster::inRootLoginEnvironment(client->line);
  if (!line) return fail(line.error());
  return StdinCommand{std::move(*line), std::move(client->input)};
}

bool deploymentIsDocker(ssh::Executor& executor, const std::function<void(const std::string&)>& trace) {
  auto version = getCMVersion(executor);
  bool docker;
  if (!version) {
    trace(fmt::format("⚠ 读取版本失败，使用 Docker 容器检测: {}", version.error()));
    docker = detectDockerMySQL(executor);
  } else {
    // The containers are asked only when the version alone does not say Docker, which saves a
    // remote call.
    docker = isDockerDeployment(*version) || detectDockerMySQL(executor);
  }
  trace(fmt::format("CM版本: {}, Docker部署: {}", version ? *version : "", docker));
  return docker;
}

}  // namespace vorn::hub
