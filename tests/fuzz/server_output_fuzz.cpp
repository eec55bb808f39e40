// The parsers of what servers print: the pre-check's verdicts and disk listing, and the Hub's and
// the IP change's readers. Any output gives an answer (never a crash, a hang or a throw), and a few
// properties hold whatever the text.
#include <string>

#include "cluster/database.hpp"
#include "fuzz.hpp"
#include "hub/database.hpp"
#include "ipchange/ipchange.hpp"
#include "ipchange/runner.hpp"
#include "precheck/checker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned char which = data[0], how = data[1];
  std::string text(vorn::fuzz::text(data + 2, size - 2));
  switch (which % 6) {
    case 0: {
      // a check of the catalogue on what its command printed, succeeded or failed
      int id = 1 + how % vorn::precheck::kCheckCount;
      vorn::ssh::CommandResult r;
      r.output = text;
      if (how & 0x80) {
        r.error = vorn::Error("failed to run command: process exited with status 1, stderr: ");
        r.outcome = vorn::ssh::CommandResult::Outcome::Failed;
        r.exitStatus = 1;
      }
      auto item = vorn::precheck::evaluateCheck(id, r);
      VORN_FUZZ_CHECK(!item.Name.empty(), "every item is named");
      VORN_FUZZ_CHECK(item.Status == "success" || item.Status == "info" || item.Status == "warning" ||
                          item.Status == "error",
                      item.Status.c_str());
      break;
    }
    case 1:
      (void)vorn::precheck::diskMessage(text);
      break;
    case 2: {
      for (const auto& name : vorn::ipchange::clusterNamesFromListing(text)) {
        VORN_FUZZ_CHECK(!name.empty() && name != "ls:", name.c_str());
        VORN_FUZZ_CHECK(name.find('\n') == std::string::npos, name.c_str());
      }
      break;
    }
    case 3: {
      auto pw = vorn::cluster::passwordFromLogLine(text);
      if (pw) VORN_FUZZ_CHECK(text.find("mysql=") != std::string::npos, pw->c_str());
      break;
    }
    case 4:
      (void)vorn::ipchange::reportedExitStatus(text);
      break;
    default:
      (void)vorn::hub::isDockerDeployment(text);
      (void)vorn::hub::leadingInt(text);
  }
  return 0;
}
