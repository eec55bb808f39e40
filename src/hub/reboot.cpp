/*
 * Reboots the Hub through its own script and proves the restart by comparing the kernel's boot id
 * before and after. The id is read first, the script is run, and then new connections are tried at
 * intervals until one shows a different id. That connection is handed to the caller. How the
 * script ended decides only how long to wait, because a reboot often cuts the connection that
 * started it.
 */
#include "hub/reboot.hpp"

#include <thread>

#include "core/call.hpp"
#include "core/command.hpp"
#include "core/console.hpp"
#include "core/step_record.hpp"
#include "core/text.hpp"
#include "hub/database.hpp"
#include "hub/install_log.hpp"

namespace vorn::hub {

namespace {
using Clock = std::chrono::steady_clock;

// How the script ended, in a few words for the error.
std::string scriptEnding(const ssh::CommandResult& r, std::span<const std::string> hidden) {
  // Must come first: the lines below read r.error, which is set only on failure.
  if (r.ok()) return "exit status 0";
  std::string why = hideSecrets(r.error->text(), hidden);
  if (r.connectionFailed()) return "连接已断开: " + why;
  return why;
}

// Whole minutes are shown as minutes, the rest as seconds: 300 gives 5 minutes, 90 stays 90
// seconds.
std::string formatSeconds(std::chrono::seconds s) {
  return s.count() % 60 == 0 ? fmt::format("{} 分钟", s.count() / 60) : fmt::format("{} 秒", s.count());
}

}  // namespace

// The kernel draws this id once per boot. An empty answer is an error, so it can never pass for a
// changed id.
Result<std::string> readBootId(ssh::Executor& hub) {
  auto r = hub.ExecuteWithTimeout(CommandLine::literal("cat /proc/sys/kernel/random/boot_id"), kProbeLimit);
  if (r.error) return fail(*r.error);
  std::string id(trimSpace(r.output));
  if (id.empty()) return fail(Error("empty boot id"));
  return id;
}

Result<std::unique_ptr<ssh::Executor>> RebootHub(ssh::Executor& hub, const Reconnect& reconnect,
                                                 const RebootTiming& timing, const Pause& pause,
                                                 std::span<const std::string> hidden) {
  const Pause wait =
      pause ? pause : Pause([](std::chrono::seconds s) { (void)pauseFor(s, "等待 Hub 重启"); });
  auto failed = [&](std::string why) { return fail(Error("重启失败", Error(hideSecrets(why, hidden)))); };
  // Without the old id a restart could not be recognised, so the script is not run.
  auto before = readBootId(hub);
  if (!before) return failed("无法读取 Hub 的启动标识: " + before.error().text());

  const auto command = CommandLine::literal("sudo /usr/local/cluster_java/script/reboot.sh");
  traceLine("[Hub] 开始重启Hub服务器");
  tracef("[Hub] 执行重启命令: {}", command.shown());
  auto r = hub.ExecuteWithTimeout(command, timing.script);
  steprec::noteCommand(command.shown(), r.exitStatus);
  traceLine("[Hub] 重启命令已发送");
  tracef("[Hub] 输出: {}", hideSecrets(r.output, hidden));
  std::string ending = scriptEnding(r, hidden);
  if (!r.ok()) tracef("[Hub] 注意: 重启命令可能导致连接断开（这是正常的）: {}", ending);

  // A script that failed while its connection stayed up may still be on its way down: it gets the
  // grace; once the Hub stops answering (or the script did not fail) it gets the whole wait.
  bool onTheWayDown = !r.commandFailed() || !r.exitStatus;
  auto limit = onTheWayDown ? timing.comeBack : timing.grace;
  std::string last = "启动标识未改变";
  for (auto waited = std::chrono::seconds(0); waited < limit;) {
    wait(timing.poll);
    auto tried = Clock::now();
    auto fresh =
        reconnect ? reconnect() : Result<std::unique_ptr<ssh::Executor>>(fail(Error("no way to reconnect")));
    if (fresh) {
      // A connection alone proves nothing, as the Hub may still be answering before it goes down.
      auto id = readBootId(**fresh);
      if (id && *id != *before) {
        traceLine("[Hub] ✓ Hub 已重启（启动标识已改变）");
        return std::move(*fresh);
      }
      last = id ? "启动标识未改变" : "无法读取启动标识: " + id.error().text();
      (void)(*fresh)->Close();
    } else {
      last = "无法连接: " + fresh.error().text();
      if (!onTheWayDown) {
        onTheWayDown = true;  // it went down after all
        // The full wait counts from now: with 20 s waited and comeBack at 300 s, the limit becomes
        // 320 s.
        limit = waited + timing.comeBack;
      }
    }
    // Time spent connecting counts too, in whole seconds: a 5 s poll and a 2.7 s try add 7.
    waited += timing.poll + std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - tried);
  }
  // Still false here means every reconnection during the grace succeeded.
  if (!onTheWayDown) return failed(fmt::format("Hub 没有重启，启动标识未改变（重启脚本: {}）", ending));
  return failed(fmt::format("Hub 在 {} 内没有以新的启动标识恢复（重启脚本: {}；最后一次: {}）",
                            formatSeconds(timing.comeBack), ending, last));
}

}  // namespace vorn::hub
