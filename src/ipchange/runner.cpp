#include "ipchange/runner.hpp"

#include <ctime>
#include <map>
#include <thread>

#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "ipchange/config_check.hpp"
#include "ssh/client.hpp"

namespace vorn::ipchange {

namespace {

// A UTC time stamp for a backup set's name, to the millisecond: 20250315T102233.123Z
std::string setStamp(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string withNote(std::string output, const std::string& note) {
  if (!output.empty() && output.back() != '\n') output.push_back('\n');
  return output + note;
}

}  // namespace

const Environment& defaultEnvironment() {
  static const Environment env{
      [](const ServerConfig& server) { return ssh::NewExecutor(server); },
      []() -> Result<std::string> {
        auto settings = Settings::load();
        if (!settings) return fail(Error("cannot read the settings", settings.error()));
        return settings->cmDbPassword();
      },
      [](const ServerConfig& server, const std::string& keyOf) -> Result<std::unique_ptr<ssh::Executor>> {
        if (keyOf.empty() || (server.Type == kServerTypeHub && server.JumpHost))
          return ssh::NewExecutor(server);
        const std::string& host = server.PublicIP.empty() ? server.PrivateIP : server.PublicIP;
        auto c =
            ssh::NewMovedClient(host, portNumber(server.SSHPort), server.SSHUser, server.SSHPassword, keyOf);
        if (!c) return fail(c.error());
        return std::unique_ptr<ssh::Executor>(std::move(*c));
      },
      [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
  };
  return env;
}

StepInput::StepInput(const IPChangeConfig& c, const Environment& e)
    : config(c), env(e), backupSet(std::string(kBackupRoot) + "/" + setStamp(Clock::now())) {}

const ServerConfig& selectServer(const IPChangeConfig& config, std::string_view kind) {
  if (kind == "Hub") return config.HubServer;
  if (kind == "SBC") return config.SBCServer;
  if (kind == "Proxy") return config.ProxyServer;
  return config.CMServer;
}

ssh::CommandResult runLine(ssh::Executor& executor, const StdinCommand& line,
                           std::chrono::nanoseconds limit) {
  ssh::CommandResult r = executor.ExecuteWithTimeout(line.line, limit, line.input);
  if (!r.ok() && !r.errorOutput.empty() && !r.output.ends_with(r.errorOutput)) r.output += r.errorOutput;
  return r;
}

std::optional<int> reportedExitStatus(std::string_view output) {
  std::string_view rest = trimSpace(output);
  std::string_view last = rest.substr(rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1);
  constexpr std::string_view head = "(exit status ";
  if (!last.starts_with(head) || !last.ends_with(")")) return std::nullopt;
  std::string_view digits = last.substr(head.size(), last.size() - head.size() - 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string endingNote(const ssh::CommandResult& r) {
  if (r.outcome != ssh::CommandResult::Outcome::TimedOut) {
    if (r.exitStatus) return fmt::format("(exit status {})", *r.exitStatus);
    if (!r.exitSignal.empty()) return fmt::format("(ended by signal {})", r.exitSignal);
  }
  return fmt::format("({})", r.error ? r.error->text() : std::string("no exit status"));
}

StepResult unknownStep(const StepKind& kind, std::string_view id) {
  logf("{} 步骤不存在: {}", kind.tag, id);
  StepResult r = StepResult::Start(std::string(id));
  if (kind.unknownIsError) {
    r.Complete(false, "步骤不存在", "", errorf("invalid step ID: {}", id));
  } else {
    r.Complete(false, "步骤不存在", "");
  }
  return r;
}

StepResult refusedStep(const StepKind& kind, std::string_view id, const Error& why,
                       std::optional<StepHead> head) {
  logf("{} 开始执行步骤: {}", kind.tag, id);
  logf("{} 配置无效，未执行: {}", kind.tag, why);
  StepResult r = head ? StepResult::Start(std::string(id), std::string(head->Name), std::string(head->Server))
                      : StepResult::Start(std::string(id));
  r.Complete(false, "配置无效", "", why);
  return r;
}

StepResult beginStep(const StepKind& kind, const StepHead& head) {
  logf("{} {} - {} (服务器: {})", kind.tag, head.ID, head.Name, head.Server);
  return StepResult::Start(std::string(head.ID), std::string(head.Name), std::string(head.Server));
}

void noConnection(const StepKind& kind, StepResult& r, const Error& why,
                  std::span<const std::string> secrets) {
  Error e(SecretSet(secrets).hide(why.text()));
  logf("{} SSH 连接失败: {}", kind.tag, e);
  r.Complete(false, std::string(kNoConnection), "", e);
}

void refusedLine(const StepKind& kind, StepResult& r, const Error& why) {
  logf("{} 执行失败: {}, 输出: ", kind.tag, why);
  r.Complete(false, std::string(kind.tolerant() ? std::string_view("步骤未执行") : kind.failure), "", why);
}

Result<std::string> readFailed(std::string_view tag, const Error& why) {
  logf("{} SSH 连接失败: {}", tag, why);
  return fail(Error(std::string(kNoConnection), why));
}

StepResult runFound(const StepKind& kind, const StepHead& head,
                    const std::function<Result<StdinCommand>()>& build, const StepInput& input) {
  StepResult r = beginStep(kind, head);
  auto line = build();
  if (!line) {
    refusedLine(kind, r, line.error());
    return r;
  }
  const auto& secrets = line->line.secrets();
  const SecretSet hidden(secrets);
  r.Command = line->line.shown();
  logf("{} 执行命令: {}", kind.tag, r.Command);

  withConnection(
      input, head.Server, kind, r,
      [&](ssh::Executor& exec) {
        ssh::CommandResult out = runLine(exec, *line, kind.limit);
        std::string output = hidden.hide(out.output);
        if (out.error) {
          Error e(hidden.hide(out.error->text()));
          if (kind.tolerant()) {
            logf("{} 执行完成（有错误但继续）: {}, 输出: {}", kind.tag, e, output);
            r.Complete(true, std::string(kind.success), withNote(output, endingNote(out)));
          } else {
            logf("{} 执行失败: {}, 输出: {}", kind.tag, e, output);
            r.Complete(false, std::string(kind.failure), output, e);
          }
        } else if (auto status = reportedExitStatus(output); kind.tolerant() && status && *status != 0) {
          // the line itself reported that its command failed
          logf("{} 执行完成（有错误但继续）: {}, 输出: {}", kind.tag, errorf("exit status {}", *status),
               output);
          r.Complete(true, std::string(kind.success), output);
        } else {
          logf("{} 执行成功: {}", kind.tag, head.ID);
          r.Complete(true, std::string(kind.success), output);
        }
      },
      secrets);
  return r;
}

StepResult runStep(const StepKind& kind, std::span<const TableStep> table, std::string_view id,
                   const StepInput& input) {
  logf("{} 开始执行步骤: {}", kind.tag, id);
  const TableStep* step = findStep(table, id);
  if (!step) return unknownStep(kind, id);
  return runFound(
      kind, headOf(*step), [&] { return step->Command(*step, input); }, input);
}

std::vector<StepResult> runTable(const StepKind& kind, std::span<const TableStep> table,
                                 const StepInput& input, std::span<const std::string_view> order) {
  std::vector<StepResult> results(table.size());
  std::vector<bool> done(table.size(), false);
  auto run = [&](size_t i) {
    if (done[i]) return;
    done[i] = true;
    results[i] = runStep(kind, table, table[i].ID, input);
  };
  for (std::string_view id : order) {
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i].ID == id) run(i);
  }
  for (size_t i = 0; i < table.size(); ++i) run(i);
  return results;
}

namespace {

std::string lockKey(const ServerConfig& cm) {
  const std::string& host = cm.PublicIP.empty() ? cm.PrivateIP : cm.PublicIP;
  return fmt::format("{}:{}", host, portNumber(cm.SSHPort) == 0 ? 22 : portNumber(cm.SSHPort));
}

}  // namespace

ChangeLock::ChangeLock(const ServerConfig& cm) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  {
    std::lock_guard<std::mutex> g(guard);
    for (auto it = locks.begin(); it != locks.end();)
      it = it->second.expired() ? locks.erase(it) : std::next(it);
    auto& slot = locks[lockKey(cm)];
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      slot = mutex_;
    }
  }
  lock_ = std::unique_lock<std::mutex>(*mutex_);
}

StepResult runChangingStep(const StepKind& kind, std::span<const TableStep> table, std::string_view id,
                           const IPChangeConfig& config, const Environment& env) {
  if (auto st = checkConfig(config); !st) return refusedStep(kind, table, id, st.error());
  ChangeLock lock(config.CMServer);
  StepInput input(config, env);
  return runStep(kind, table, id, input);
}

std::vector<StepResult> runChangingTable(const StepKind& kind, std::span<const TableStep> table,
                                         const IPChangeConfig& config, const Environment& env,
                                         std::span<const std::string_view> order) {
  if (auto st = checkConfig(config); !st) {
    std::vector<StepResult> results;
    for (const auto& s : table) results.push_back(refusedStep(kind, table, s.ID, st.error()));
    return results;
  }
  ChangeLock lock(config.CMServer);
  StepInput input(config, env);
  return runTable(kind, table, input, order);
}

}  // namespace vorn::ipchange
