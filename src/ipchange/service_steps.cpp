// The service stop tables: the CM's DM Server and guard, and for each of SBC, Proxy and Hub its
// watchdog, cluster service and Java service. A failed command still counts as done; every line
// merges its error output into its output and ends by printing how its command ended
// ("(exit status N)"), so that a failure shows in the step's output and in the log.
#include "ipchange/steps.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr char kStopDM[] = "sudo /etc/init.d/dm_server stop 2>&1; " VORN_EXIT_STATUS;
constexpr char kGuardOff[] =
    "sudo mv /qvdata/server/cmenv/guard/services_guard.sh /qvdata/server/cmenv/guard/services_guard.sh.bak "
    "2>&1; " VORN_EXIT_STATUS;
constexpr char kWatchdogOff[] = "sudo watchdog.sh disable 2>&1; " VORN_EXIT_STATUS;
constexpr char kStopCluster[] = "sudo /etc/init.d/clusterservice stop 2>&1; " VORN_EXIT_STATUS;
constexpr char kStopJava[] = "sudo /home/env/java/stop_java.sh 2>&1; " VORN_EXIT_STATUS;

const ServiceStep kCMSteps[] = {
    {"3.1.1", "停止 DM Server", "CM", &fixedLine<kStopDM>},
    {"3.1.2", "停止守护进程", "CM", &fixedLine<kGuardOff>},
};

}  // namespace

const StepKind kServiceKind{"[停止服务]", "执行完成", "", false, std::chrono::seconds(5min)};

std::span<const ServiceStep> cmServiceSteps() {
  return kCMSteps;
}

std::vector<ServiceStep> GetStopClusterServiceSteps() {
  return {
      {"3.2.1", "停止守护进程", "SBC", &fixedLine<kWatchdogOff>},
      {"3.2.2", "停止 Cluster 服务", "SBC", &fixedLine<kStopCluster>},
      {"3.2.3", "停止 Java 服务", "SBC", &fixedLine<kStopJava>},
      {"3.2.4", "停止守护进程", "Proxy", &fixedLine<kWatchdogOff>},
      {"3.2.5", "停止 Cluster 服务", "Proxy", &fixedLine<kStopCluster>},
      {"3.2.6", "停止 Java 服务", "Proxy", &fixedLine<kStopJava>},
      {"3.2.7", "停止守护进程", "Hub", &fixedLine<kWatchdogOff>},
      {"3.2.8", "停止 Cluster 服务", "Hub", &fixedLine<kStopCluster>},
      {"3.2.9", "停止 Java 服务", "Hub", &fixedLine<kStopJava>},
  };
}

}  // namespace vorn::ipchange
