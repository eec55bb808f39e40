#include "cluster/tmp_names.hpp"

namespace vorn::cluster {

namespace {

// Kept in one place: the two refusals, the checks and the rename. `-O` is "owned by the effective
// user", root under sudo.
constexpr std::string_view kFunctions =
    "vorn_may_take() {\n"
    "  if [ -L \"$1\" ] || { [ -e \"$1\" ] && [ ! -O \"$1\" ]; }; then\n"
    "    printf '%s\\n' \"已存在且不属于 root（或是链接），拒绝写入：$1\" >&2; return 73\n"
    "  fi\n"
    "  if [ -e \"$1\" ] && [ ! -\"$2\" \"$1\" ]; then\n"
    "    printf '%s\\n' \"已存在且类型不符，拒绝写入：$1\" >&2; return 73\n"
    "  fi\n"
    "}\n"
    "vorn_fresh() {\n"
    "  vorn_may_take \"$1\" \"$2\" || return\n"
    "  if [ \"$2\" = d ]; then mktemp -d -- \"$1.XXXXXX\"; else mktemp -- \"$1.XXXXXX\"; fi\n"
    "}\n"
    "vorn_place() {\n"
    "  local k=f; [ -d \"$1\" ] && k=d\n"
    "  vorn_may_take \"$2\" \"$k\" || return\n"
    "  if [ \"$k\" = d ] && [ -d \"$2\" ]; then rm -rf -- \"$2\" || return; fi\n"
    "  mv -fT -- \"$1\" \"$2\"\n"
    "}\n"
    "vorn_own() { [ ! -L \"$1\" ] && [ -f \"$1\" ] && [ -O \"$1\" ]; }\n";

}  // namespace

std::string withTmpNames(std::string_view body) {
  std::string script(kFunctions);
  script += body;
  return script;
}

}  // namespace vorn::cluster
