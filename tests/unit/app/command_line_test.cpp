// `vorn call -`: a sequence of calls in one process, as the Hub installation by hand needs.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/registry.hpp"
#include "shell/command_line.hpp"

namespace vorn::shell {
namespace {

// Holds the three streams of one case. The input stream reads straight from the buffer of `input`,
// so that string must stay unchanged and in place as long as `in` is open.
struct Streams {
  std::FILE* in;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::string input;
  // `in` is opened in the body, not in the initializer list: it is declared before `input`, so an
  // initializer for it would run while the string did not exist yet.
  explicit Streams(std::string text) : input(std::move(text)) {
    in = ::fmemopen(input.data(), input.size(), "r");
  }
  // The body runs before the members are destroyed, so `in` is closed while its buffer is still
  // there.
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
  }
  // Gives the whole stream from its start, whatever the position was. The flush and rewind are
  // also what C requires between writing to a stream and reading from it.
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
  // The outputs are compared whole. In the first case the comment, the empty line, the leading
  // blanks and the missing last line end all do no harm. In the second, the answer given before
  // the failure stays in `out`, the third call leaves no answer, and the error counts input lines
  // from 1.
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

// `vorn call NAME ARG...`: an argument from standard input ("-") or a file ("@FILE") is decoded as
// if it had been written on the command line; no error repeats an argument's text.
TEST(Call, ArgumentsFromStandardInputOrAFile) {
  App app;
  Registry registry(app);
  // Stands in turn for a password inside a record, an argument without quotes, the text on
  // standard input and part of a file name, so each of these error paths is tried with it.
  const std::string secret = "s3cret-pw";
  std::string file = ::testing::TempDir() + "vorn-call-arg.json";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("\"from a file\"\n", f);
    std::fclose(f);
  }
  // `args` starts with the operation's name, which the messages do not count: in {"Greet", "-",
  // "-"} the second dash is argument 2.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"Greet", "-"}, "\"from stdin\"\n", 0, "\"Hello from stdin, It's show time!\"\n", ""},
      {{"Greet", "@" + file}, "", 0, "\"Hello from a file, It's show time!\"\n", ""},
      {{"Greet", "\"x\""}, "ignored", 0, "\"Hello x, It's show time!\"\n", ""},
      // the JSON decoded from standard input reaches the operation whole (a record with a password)
      {{"ExecuteDatabaseUpdate", "-", "\"no-such-step\""},
       R"({"cmServer":{"type":"cm","publicIP":"192.0.2.1","sshPort":22,"sshUser":"u","sshPassword":")" +
           secret + R"("}})",
       0,
       "",
       ""},
      // the same record on the command line: it runs, with a warning that names no password
      {{"ExecuteDatabaseUpdate",
        R"({"cmServer":{"type":"cm","publicIP":"192.0.2.1","sshPort":22,"sshUser":"u","sshPassword":")" +
            secret + R"("}})",
        "\"no-such-step\""},
       "",
       0,
       "",
       "vorn: warning: argument 1 holds a password on the command line, where other users of this machine "
       "can "
       "read it; give it as - (standard input) or @FILE\n"},
      {{"Greet", "-", "-"}, "\"a\"", 1, "", "argument 2: standard input gives one argument only\n"},
      {{"Greet", secret}, "", 1, "", "argument 1 is not a JSON value (a text needs its quotes: '\"...\"')\n"},
      {{"Greet", "-"},
       secret,
       1,
       "",
       "argument 1 (from standard input) is not a JSON value (a text needs its quotes: '\"...\"')\n"},
      {{"Greet", "@/nonexistent/" + secret},
       "",
       1,
       "",
       "argument 1: cannot open the file it names: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // Needs at least one argument after the name in each case. A record is cut after
    // `{"cmServer":{"type":`, which is 20 characters.
    std::string label = c.args[0] + " " + c.args[1].substr(0, 20);
    Streams s(c.input);
    EXPECT_EQ(runCall(registry, c.args, s.in, s.out, s.err), c.status) << label;
    std::string out = Streams::read(s.out);
    // For this operation `c.out` is not compared; the step's name coming back in the answer shows
    // that the arguments after the record arrived too.
    if (c.args[0] == "ExecuteDatabaseUpdate")
      EXPECT_NE(out.find("\"stepId\":\"no-such-step\""), std::string::npos) << out;
    else
      EXPECT_EQ(out, c.out) << label;
    std::string err = Streams::read(s.err);
    EXPECT_EQ(err, c.err) << label;
    // Holds for the table as well: an expected message written with the secret in it would pass
    // the comparison above but fail here.
    EXPECT_EQ(err.find(secret), std::string::npos) << label;
  }
  // The checks in the loop are EXPECT, which do not return, so a failed case still gets here and
  // the file is removed.
  std::remove(file.c_str());
}

}  // namespace
}  // namespace vorn::shell
