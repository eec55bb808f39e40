#pragma once
// The Hub's reboot, decided by what happened: the Hub's boot id is read before the reboot script
// runs and again, on a fresh connection, afterwards. A different id is a reboot; however the
// script itself ended (a real one may stop services first, exit non-zero on the way down, or take
// its time) does not decide it.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"
#include "hub/installer.hpp"
#include "ssh/executor.hpp"

namespace vorn::hub {

struct RebootTiming {
  std::chrono::seconds script{10 * 60};   // the reboot script's own limit
  std::chrono::seconds grace{45};         // after a script that failed: for the connection to drop
  std::chrono::seconds comeBack{5 * 60};  // for the Hub to answer again (after the script, or the drop)
  std::chrono::seconds poll{5};           // between two tries of a fresh connection
};

// A fresh connection to the Hub, as the one the reboot is sent on was made.
using Reconnect = std::function<Result<std::unique_ptr<ssh::Executor>>()>;

// The Hub's boot id (/proc/sys/kernel/random/boot_id).
Result<std::string> readBootId(ssh::Executor& hub);

// Reboots the Hub behind `hub` with the package's reboot script and answers a fresh connection to
// it once it answers with a new boot id. Errors: "重启失败: %w" with what was seen. `hidden` are
// hidden in the console trace and the error.
Result<std::unique_ptr<ssh::Executor>> RebootHub(ssh::Executor& hub, const Reconnect& reconnect,
                                                 const RebootTiming& timing, const Pause& pause,
                                                 std::span<const std::string> hidden);

}  // namespace vorn::hub
