#include "shell/command_line.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vorn::shell {

namespace {

bool readAll(std::FILE* f, std::string& text) {
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return !std::ferror(f);
}

}  // namespace

int runCall(const Registry& registry, std::span<const std::string> args, std::FILE* in, std::FILE* out,
            std::FILE* err) {
  if (args.empty()) {
    fmt::print(err,
               "usage: vorn call NAME [ARG ...]   (each ARG a JSON value, e.g. '\"text\"', 22, '{{...}}';\n"
               "       - reads one ARG from standard input, @FILE from a file)\n");
    return 2;
  }
  const std::string& name = args[0];
  nlohmann::json values = nlohmann::json::array();
  bool stdinTaken = false;
  // An argument may carry a secret: errors name it by its number and its source, never by its text.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string text;
    std::string_view source = "";
    if (args[i] == "-") {
      source = " (from standard input)";
      if (stdinTaken) {
        fmt::print(err, "argument {}: standard input gives one argument only\n", i);
        return 1;
      }
      stdinTaken = true;
      if (!readAll(in, text)) {
        fmt::print(err, "argument {}: cannot read standard input\n", i);
        return 1;
      }
    } else if (args[i].starts_with("@")) {
      source = " (from its file)";
      std::FILE* f = std::fopen(args[i].c_str() + 1, "rbe");
      if (!f) {
        fmt::print(err, "argument {}: cannot open the file it names: {}\n", i, std::strerror(errno));
        return 1;
      }
      bool ok = readAll(f, text);
      std::fclose(f);
      if (!ok) {
        fmt::print(err, "argument {}: cannot read the file it names\n", i);
        return 1;
      }
    } else {
      text = args[i];
    }
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
      fmt::print(err, "argument {}{} is not a JSON value (a text needs its quotes: '\"...\"')\n", i, source);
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

int runCallSequence(const Registry& registry, std::FILE* in, std::FILE* out, std::FILE* err) {
  std::string line;
  int number = 0;
  auto readLine = [&]() {
    line.clear();
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return c != EOF || !line.empty();
  };
  while (readLine()) {
    ++number;
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty() || text.front() == '#') continue;
    auto call = nlohmann::json::parse(text, nullptr, false);
    if (call.is_discarded() || !call.is_array() || call.empty() || !call[0].is_string()) {
      fmt::print(err, "line {}: not a call: want a JSON array [\"Name\", arg, ...]\n", number);
      return 1;
    }
    std::string name = call[0].get<std::string>();
    call.erase(call.begin());
    Reply reply = registry.call(name, call);
    if (!reply.ok()) {
      fmt::print(err, "line {}: {}: {}\n", number, name, reply.body);
      return 1;
    }
    fmt::print(out, "{}\n", reply.body);
    std::fflush(out);
  }
  return 0;
}

}  // namespace vorn::shell
