#pragma once
// `vorn history [RUN] [--json]`: the journal's runs on the command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn {

// Without RUN: every run, newest first, one line each (start, duration, outcome, kind, cluster,
// user, steps, identifier). With RUN: that run's report. --json: the same as the page gets it.
// Returns the process exit status (0, or 1 with the error on `err`).
int runHistoryCommand(const std::vector<std::string>& args, const std::filesystem::path& folder,
                      std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace vorn
