#include "shell/command_line.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vorn::shell {

int runCall(const Registry& registry, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    fmt::print(err,
               "usage: vorn call NAME [ARG ...]   (each ARG a JSON value, e.g. '\"text\"', 22, '{{...}}')\n");
    return 2;
  }
  const std::string& name = args[0];
  nlohmann::json values = nlohmann::json::array();
  for (size_t i = 1; i < args.size(); ++i) {
    auto value = nlohmann::json::parse(args[i], nullptr, false);
    if (value.is_discarded()) {
      fmt::print(err, "argument {} is not a JSON value: {} (a text needs its quotes: '\"{}\"')\n", i, args[i],
                 args[i]);
      return 1;
    }
    values.push_back(std::move(value));
  }
  Reply reply = registry.call(name, values);
  if (!reply.ok()) {
    fmt::print(err, "{}\n", reply.body);
    return 1;
  }
  fmt::print(out, "{}\n", reply.body);
  return 0;
}

std::string operationList(std::span<const Operation> table) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& op : table) {
    list.push_back(
        {{"name", std::string(op.name)}, {"args", op.kinds}, {"answer", op.answer}, {"rejects", op.rejects}});
  }
  return list.dump();
}

}  // namespace vorn::shell
