#pragma once
// The secret values of a piece of work (passwords, authorisation codes) and the one way they are
// hidden in what is shown: log lines, console trace lines, error texts, the command recorded in a
// result. What is sent to a server is never changed by this.
//
// Each value is hidden in every form a command or its output may carry it: as it is, quoted for the
// shell ('it'\''s') and quoted twice (a value inside a script handed to `bash -c`). Every
// occurrence of a form becomes "***"; the longest form goes first, so that a value inside another
// one leaves no part of the longer one shown. A form of six bytes or more is hidden wherever it
// stands, glued to an option too (-pSECRET, --password=SECRET); a shorter one that starts or ends
// with a letter or digit only where it stands as a whole: a password "1" leaves "status 10" alone.
//
//   SecretSet hide(line.secrets());
//   hide.add(password);
//   logf("... {}", hide.hide(output));
//   traceLine(hide.hideCommand(command));  // also every -p value of the database client as "******"
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

class SecretSet {
 public:
  SecretSet() = default;
  explicit SecretSet(std::span<const std::string> values) { add(values); }

  // Adds a value (an empty one hides nothing and is left out).
  SecretSet& add(std::string_view value);
  SecretSet& add(std::span<const std::string> values);

  bool empty() const { return forms_.empty(); }

  // A text with every form of every value as "***".
  std::string hide(std::string_view text) const;
  // A command line as it may be shown: the shell word attached to every -p option (the database
  // client's password, quotes included) as six asterisks, then as hide().
  std::string hideCommand(std::string_view command) const;
  // How many bytes at the end of `text` could be the start of a form that more text would complete
  // (a stream holds them back until it knows).
  size_t unfinished(std::string_view text) const;

 private:
  std::vector<std::string> forms_;  // longest first
};

}  // namespace vorn
