#pragma once
// The install steps of a new Hub as a table: one row a step, each with its number, name, page
// label, time limit, whether it works on the data disks, the checks made on the Hub before it runs,
// and how it builds its command line from one install context. The runner (hub/installer.hpp)
// reads nothing but the rows: editing a row changes what runs.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "hub/records.hpp"
#include "ssh/executor.hpp"

namespace vorn::hub {

// What the rows of one call build their commands from: the Hub's connection, the page's values and
// the partitions of the two data disks, each looked up on the Hub once, when a row first asks for
// it. Used by one call on one thread.
class InstallContext {
 public:
  // `oneRun`: the one-run installation (every step in order), not one step from the page.
  // `hide` hides the call's secrets in a text (the install log and the results show only that).
  InstallContext(ssh::Executor& hub, const HubInstallConfig& config, bool oneRun,
                 std::function<std::string(std::string_view)> hide);

  ssh::Executor& hub() const { return hub_; }
  const HubInstallConfig& config() const { return config_; }
  bool oneRun() const { return oneRun_; }
  std::string hide(std::string_view text) const { return hide_(text); }

  // The first partition of data disk 1 or 2 ("" when the lookup failed).
  const std::string& partition1();
  const std::string& partition2();
  // What is known so far, without looking anything up ("" when not looked up).
  const std::string& knownPartition1() const { return p1_ ? *p1_ : empty_; }
  const std::string& knownPartition2() const { return p2_ ? *p2_ : empty_; }

 private:
  ssh::Executor& hub_;
  const HubInstallConfig& config_;
  bool oneRun_;
  std::function<std::string(std::string_view)> hide_;
  std::optional<std::string> p1_, p2_;
  std::string empty_;
};

// How a row's check ends its step before the command runs. A typed outcome: the runner never reads
// the text to tell them apart.
struct StepStop {
  enum class Kind {
    Refused,           // fails with `text`, written to the step's log as a failed step
    Blocked,           // fails with `text` before the step's log begins (a probe said no)
    AlreadyActivated,  // as Blocked: the Hub is activated already; the call ends without a summary
    Skipped,           // nothing to do: the step counts as done, `text` is its output
  };
  Kind kind;
  std::string text;
};

// One row of the install-step table.
struct InstallStep {
  int number;         // the step's number on the page (2 to 14)
  int oneRunNumber;   // its number in the one-run installation's result
  const char* name;   // the step's Chinese name (StepName)
  const char* label;  // the page's key under hub.installSteps
  std::chrono::seconds limit;
  bool usesDisks;       // refused unless both data-disk paths are well formed and different
  bool usesPartitions;  // the one-run installation looks up both partitions before the first such row
  std::optional<StepStop> (*check)(InstallContext&);  // nullptr: nothing to check
  Result<CommandLine> (*command)(InstallContext&);
  bool background;                        // the background installer: started, then followed until it ends
  std::string (*input)(InstallContext&);  // the command's standard input; nullptr: none
};

// The rows, in order.
std::span<const InstallStep> installSteps();
// The row of page step `number`, or nullptr.
const InstallStep* findInstallStep(int number);

// Time limits: generous for steps that write disks, shorter for the rest.
inline constexpr std::chrono::seconds kDiskStepLimit{30 * 60};
inline constexpr std::chrono::seconds kStepLimit{10 * 60};

// The background installer's log on the Hub.
inline constexpr std::string_view kInstallerLog = "/tmp/pbxhub-install.log";
// The installer's lock (held while an installer runs) and the time of its start, on the Hub.
inline constexpr std::string_view kInstallerLock = "/run/pbxhub-install.lock";
inline constexpr std::string_view kInstallerStarted = "/run/pbxhub-install.started";
// The exit status of a start that found an installer running.
inline constexpr int kInstallerRunning = 75;
// A shell function for the scripts that look at the installer: `vorn_installer_runs` succeeds when
// an installer process runs on the Hub, whoever started it and however (the lock says only what our
// own start began: an installer started by hand, or by an earlier version, holds no lock): a shell
// (bash, sh, dash) whose arguments name /home/env/install.sh, or ./install.sh or install.sh while
// its working folder is /home/env.
inline constexpr std::string_view kInstallerProcess =
    "vorn_installer_runs() { local p c w n; for p in /proc/[0-9]*; do [ \"${p#/proc/}\" = \"$$\" ] && "
    "continue; "
    "c=$(readlink \"$p/cwd\" 2>/dev/null) || continue; n=0; "
    "{ while IFS= read -r -d '' w; do n=$((n + 1)); "
    "if [ \"$n\" = 1 ]; then case ${w##*/} in bash | sh | dash) continue ;; *) break ;; esac; fi; "
    "case $w in /home/env/install.sh) return 0 ;; ./install.sh | install.sh) [ \"$c\" = /home/env ] && "
    "return 0 ;; "
    "esac; done <\"$p/cmdline\"; } 2>/dev/null; done; return 1; }\n";
// How long the follow-up waits for the installer's result before it calls the state unknown.
inline constexpr std::chrono::seconds kInstallerDeadline{30 * 60};

// Checks the two data disks before anything runs: absolute paths under /dev/, two different disks.
Status checkDiskPaths(const std::string& disk1, const std::string& disk2);

// Memory in whole gigabytes as `free -g` reports it.
Result<long long> CheckMemory(ssh::Executor& executor);
// The path of the first partition of `disk` (a device of type "part" under it, else inferred).
Result<std::string> GetDiskPartition(ssh::Executor& executor, const std::string& disk);

}  // namespace vorn::hub
