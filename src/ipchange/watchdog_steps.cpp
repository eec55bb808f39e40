// The watchdog restore table: the CM's guard script back under its name, the watchdog of SBC,
// Proxy and Hub enabled. A failed command still counts as done; every line merges its error
// output into its output and ends by printing how its command ended ("(exit status N)").
#include "ipchange/steps.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr char kGuardOn[] =
    "sudo mv /qvdata/server/cmenv/guard/services_guard.sh.bak /qvdata/server/cmenv/guard/services_guard.sh "
    "2>&1; " VORN_EXIT_STATUS;
constexpr char kWatchdogOn[] = "sudo watchdog.sh enable 2>&1; " VORN_EXIT_STATUS;

const WatchdogStep kSteps[] = {
    {"7.1", "恢复 CM 守护进程", "CM", &fixedLine<kGuardOn>},
    {"7.2", "启用守护进程（SBC）", "SBC", &fixedLine<kWatchdogOn>},
    {"7.3", "启用守护进程（Proxy）", "Proxy", &fixedLine<kWatchdogOn>},
    {"7.4", "启用守护进程（Hub）", "Hub", &fixedLine<kWatchdogOn>},
};

}  // namespace

const StepKind kWatchdogKind{"[守护进程]", "守护进程恢复完成", "", false, std::chrono::seconds(2min)};

std::span<const WatchdogStep> watchdogRestoreSteps() {
  return kSteps;
}

}  // namespace vorn::ipchange
