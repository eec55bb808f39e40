#pragma once
// An operation that is one step of its own for the journal (a download, a reboot): its start and
// its end reported around the work, which reports the command it ran (steprec::noteCommand).
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/step_record.hpp"

namespace vorn {

template <class Fn>
auto ownStep(std::string_view id, std::string_view name, std::string_view server, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  steprec::stepStarted({id, name, server, {}});
  auto r = std::forward<Fn>(fn)();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string error = r ? std::string() : r.error().text();
  steprec::stepEnded({id, name, server, {}, r.has_value(), {}, {}, error, seconds});
  return r;
}

}  // namespace vorn
