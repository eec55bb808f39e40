#pragma once
// Root's files under fixed names in a folder that every user may write to (a server's /tmp): the
// backups' copies, the cluster restarts' logs, the Hub installer's log. Operators look for them
// under those names, so the names stay; but another user may have made the name first (a file of
// theirs that root would write into and they could read, a link that root would write through, a
// folder with links planted inside). So a name is taken only when it is absent or already root's
// own (not a link, a file where a file belongs and a folder where a folder belongs); the content
// goes into a fresh private file or folder beside it (mktemp: root's, 0600 or 0700) that is then
// renamed onto the name (a rename replaces a name, it never writes through it).
//
// The shell functions below (bash) are one fixed text that the scripts of the three places begin
// with; values reach them as the scripts' own arguments:
//   vorn_may_take NAME f|d   status 0 when NAME may be taken; else kNameTaken and the refusal on
//                            standard error
//   vorn_fresh NAME f|d      prints a fresh private file or folder beside NAME (NAME checked first)
//   vorn_place FRESH NAME    renames FRESH onto NAME (checked again; an earlier folder of root's
//                            is removed first: a folder cannot be renamed over a full one)
//   vorn_own NAME            status 0 when NAME is root's own regular file (not a link): what may
//                            be read as root's
#include <string>
#include <string_view>

namespace vorn::cluster {

// The exit status of a script that refused a name.
inline constexpr int kNameTaken = 73;

// The functions, then `body`.
std::string withTmpNames(std::string_view body);

}  // namespace vorn::cluster
