// `vorn call -`: a sequence of calls in one process, as the Hub installation by hand needs.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/registry.hpp"
#include "shell/command_line.hpp"

namespace vorn::shell {
namespace {

struct Streams {
  std::FILE* in;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::string input;
  explicit Streams(std::string text) : input(std::move(text)) {
    in = ::fmemopen(input.data(), input.size(), "r");
  }
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
  }
  static std::string read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

TEST(CallSequence, AnswersInOrderAndStopsAtTheFirstFailure) {
  App app;
  Registry registry(app);
  struct Case {
    std::string input;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"[\"Greet\",\"a\"]\n# a comment\n\n  [\"GetDatabaseTables\"]\n[\"Greet\", \"b\"]", 0,
       "\"Hello a, It's show time!\"\n"
       "[\"cluster\",\"cluster_server_node\",\"cluster_domain_setting\",\"server_info\"]\n"
       "\"Hello b, It's show time!\"\n",
       ""},
      {"[\"Greet\",\"a\"]\n[\"GetORVConfig\"]\n[\"Greet\",\"never\"]\n", 1, "\"Hello a, It's show time!\"\n",
       "line 2: GetORVConfig: ORV未连接\n"},
      {"{\"Greet\":1}\n", 1, "", "line 1: not a call: want a JSON array [\"Name\", arg, ...]\n"},
      {"[\"Greet\"]\n", 1, "", "line 1: Greet: wrong number of arguments for Greet: want 1 (text), got 0\n"},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    Streams s(c.input);
    EXPECT_EQ(runCallSequence(registry, s.in, s.out, s.err), c.status) << c.input;
    EXPECT_EQ(Streams::read(s.out), c.out) << c.input;
    EXPECT_EQ(Streams::read(s.err), c.err) << c.input;
  }
}

}  // namespace
}  // namespace vorn::shell
