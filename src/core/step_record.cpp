/*
 * Keeps one observer pointer per thread; scopes must end in reverse order, since each restores the
 * pointer it found.
 */
#include "core/step_record.hpp"

namespace vorn::steprec {

namespace {
thread_local Observer* installed = nullptr;
}  // namespace

ObserverScope::ObserverScope(Observer* observer) : previous_(installed) {
  installed = observer;
}

ObserverScope::~ObserverScope() {
  installed = previous_;
}

Observer* current() {
  return installed;
}

}  // namespace vorn::steprec
