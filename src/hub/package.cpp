// The installation package: downloaded by the Hub itself into /root, then unpacked over /.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/command.hpp"
#include "core/log.hpp"
#include "core/step_record.hpp"
#include "core/text.hpp"
#include "hub/install_log.hpp"
#include "hub/package.hpp"

namespace vorn::hub {

namespace {
using namespace std::chrono_literals;

constexpr const char* kDefaultName = "install_package.tar.gz";

// The download gives up on a server that stays silent (60 s without data, three tries) yet lets a
// large package take its time; the URL comes after "--" so that it is never read as an option. It
// goes to a name of its own ("NAME.part", what an earlier one left there removed first): only a
// download whose sum was checked is renamed to the package's name, so that a download cut half-way
// leaves nothing under that name to extract. The package's name itself goes first, so that an
// older file under it is never taken for this download's.
constexpr const char* kDownload =
    "cd /root && rm -f -- \"$1\" \"$1.part\" && wget --timeout=60 --tries=3 -O \"$1.part\" -- \"$2\" 2>&1 || "
    "{ s=$?; rm -f -- \"$1.part\"; exit $s; }";
// "empty" for a missing or empty download, else sha256sum's line for it
constexpr const char* kCheck =
    "test -s \"/root/$1.part\" || { echo empty; exit 0; }; sha256sum -- \"/root/$1.part\"";
constexpr const char* kRemove = "rm -f -- \"/root/$1.part\"";
// the checked download under the package's name
constexpr const char* kPlace = "mv -f -- \"/root/$1.part\" \"/root/$1\"";

// Accepts lower-case digits only, so callers pass the sum through firstWord first.
bool isSHA256(std::string_view s) {
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lowers only A to F, which is all a hex sum needs; a word with other capitals keeps them and
// fails isSHA256.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first word of a sha256sum line, lower-cased ("" when there is none).
std::string firstWord(std::string_view line) {
  line = trimSpace(line);
  return lowerASCII(line.substr(0, line.find_first_of(" \t\n")));
}
// Extracted only while the file is the download this program checked: its sum is $2's.
constexpr const char* kExtract =
    "cd /root && s=$(sha256sum -- \"$1\" 2>/dev/null) && [ \"${s%% *}\" = \"$2\" ] || "
    "{ echo \"vorn: /root/$1 is not the package that was downloaded and checked\" >&2; exit 3; }; "
    "tar -xf \"$1\" -C /";

constexpr const char* kDownloadPhase = "下载安装包";
constexpr const char* kExtractPhase = "解压安装包";

// A size with wget's unit letter: "383K", "1.23M" (powers of 1024).
std::optional<double> sizeValue(std::string_view word) {
  if (word.empty()) return std::nullopt;
  double scale = 1;
  switch (word.back()) {
    case 'K':
      scale = 1024.0;
      break;
    case 'M':
      scale = 1024.0 * 1024;
      break;
    case 'G':
      scale = 1024.0 * 1024 * 1024;
      break;
    default:
      break;
  }
  // The last character is dropped only when it was a known unit; a plain number keeps all its
  // digits.
  if (scale != 1) word.remove_suffix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // The whole word must be a number: "1.23M" gives 1.23 * 1048576 = 1289748.48, while "5s" gives
  // nothing.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v * scale;
}

// Splits on spaces only and never yields an empty word. The views point into the given text and
// must not outlive it.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace

// Chunks may break anywhere, so text is gathered in pending_ and parsed line by line. The
// unfinished rest is parsed again from its start on each push, and the last progress found wins.
std::optional<Progress> WgetProgress::push(std::string_view text) {
  std::optional<Progress> latest;
  pending_.append(text);
  size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    // The view points into pending_, so the line has to be parsed before it is erased.
    if (auto p = line(std::string_view(pending_).substr(0, nl), true)) latest = p;
    pending_.erase(0, nl + 1);
  }
  if (auto p = line(pending_, false)) latest = p;  // the dots of a line as they come
  return latest;
}

// Handles three kinds of line: the length sets total_, the saved line gives the final byte count,
// and a dot line gives an offset plus its dots. With whole false only dot lines are read, since a
// number cut off in the middle would be taken as complete.
std::optional<Progress> WgetProgress::line(std::string_view text, bool whole) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::optional<std::int64_t> done;
  if (whole && text.starts_with("Length: ")) {
    // A length that is not a number leaves total_ as it was, and progress is then reported without
    // a total.
    auto w = words(text.substr(8));
    std::int64_t n = 0;
    if (!w.empty() && std::from_chars(w[0].data(), w[0].data() + w[0].size(), n).ec == std::errc())
      total_ = n;
    return std::nullopt;
  }
  // The count starts 8 characters on, after the bracket, and parsing stops at the slash: "saved
  // [2048/2048]" gives 2048.
  if (auto saved = text.find(" saved ["); whole && saved != std::string_view::npos) {
    std::string_view rest = text.substr(saved + 8);
    std::int64_t n = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), n).ec == std::errc()) done = n;
  } else {
    auto w = words(text);
    // "<offset>K" then groups of dots
    if (w.size() < 2 || w[0].back() != 'K' || w[1].find_first_not_of('.') != std::string_view::npos)
      return std::nullopt;
    auto offset = sizeValue(w[0]);
    if (!offset) return std::nullopt;
    std::int64_t dots = 0;
    size_t i = 1;
    for (; i < w.size() && w[i].find_first_not_of('.') == std::string_view::npos; ++i)
      dots += static_cast<std::int64_t>(w[i].size());
    // Each dot counts as 1024 bytes: "512K .......... .." gives 524288 + 12 * 1024 = 536576.
    done = static_cast<std::int64_t>(*offset) + dots * 1024;
    // The rate is the word after the percentage. On the closing line it is joined to the elapsed
    // time, as in "1.20M=4s", so it is cut at the equals sign.
    if (whole && i + 1 < w.size() && w[i].ends_with('%')) {
      std::string_view r = w[i + 1];
      if (auto eq = r.find('='); eq != std::string_view::npos) r = r.substr(0, eq);
      if (auto rate = sizeValue(r)) rate_ = *rate;
      if (w[i] == "100%" && total_) done = *total_;
    }
  }
  if (!done) return std::nullopt;
  // The last dot can stand for less than 1024 bytes, so the count is held at the total.
  if (total_ && *done > *total_) done = *total_;
  // Reports only a change in bytes or rate. done_ starts at -1, so a first count of 0 still gets
  // through.
  if (*done == done_ && rate_ == shownRate_) return std::nullopt;
  done_ = *done;
  shownRate_ = rate_;
  return Progress{
      .done = done, .total = total_, .fraction = std::nullopt, .rate = rate_, .phase = kDownloadPhase};
}

// Takes what follows the last slash, a query string included: "a/b.tar.gz?x=1" gives
// "b.tar.gz?x=1". A URL ending in a slash gets the default name.
std::string packageFileName(const std::string& url) {
  auto slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  // "-" would send the archive to standard output; "." and ".." are folders
  if (name.empty() || name == "-" || name == "." || name == "..") return kDefaultName;
  return name;
}

Result<PackageSource> packageSource(const std::string& rawURL, const std::string& rawSHA256) {
  std::string url(trimSpace(rawURL));
  if (url.rfind("wget ", 0) == 0) url.erase(0, 5);
  if (url.empty()) return fail(Error("安装包URL不能为空"));
  std::string sum = firstWord(rawSHA256);
  if (!sum.empty() && !isSHA256(sum)) return fail(Error("安装包SHA-256格式不正确：应为64位十六进制字符"));
  // The name has to be worked out before url is moved into the result.
  std::string name = packageFileName(url);
  return PackageSource{std::move(url), std::move(name), std::move(sum)};
}

Result<std::string> DownloadPackage(ssh::Executor& hub, const PackageSource& source,
                                    std::span<const std::string> hidden) {
  const std::string& url = source.url;
  const std::string& name = source.fileName;
  logf("[Hub] 开始下载安装包: {} -> /root/{}", maskCredentials(url), maskCredentials(name));
  auto download = shellLine("sudo bash -c {} download {} {}", cmd::quoted(CommandLine::literal(kDownload)),
                            cmd::word(name), cmd::word(url));
  if (!download) return fail(Error("下载安装包失败", download.error()));
  logf("[Hub] 执行下载命令: {}", maskCredentials(download->shown()));
  ssh::CommandResult r;
  {
    // wget's own progress output becomes the call's progress, a few times a second at most
    auto reading = std::make_shared<WgetProgress>();
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    Call* call = currentCall();
    StreamOutput progress([call, reading, last](bool, std::string_view text) {
      auto p = reading->push(text);
      auto now = std::chrono::steady_clock::now();
      bool finished =
          (p && p->total && p->done == p->total) || text.find(" saved [") != std::string_view::npos;
      if (!p || (now - *last < 250ms && !finished)) return;
      *last = now;
      call->progress(*p);
    });
    if (call) call->progress({.phase = kDownloadPhase});
    r = hub.ExecuteWithTimeout(*download, 3h);
  }
  steprec::noteCommand(maskCredentials(download->shown()), r.exitStatus);
  if (r.error) {
    logf("[Hub] ✗ 下载失败: {}, 输出: {}", maskCredentials(hideSecrets(r.error->text(), hidden)),
         maskCredentials(hideSecrets(r.output, hidden)));
    return fail(Error("下载安装包失败", *r.error));
  }
  auto check =
      shellLine("sudo bash -c {} check {}", cmd::quoted(CommandLine::literal(kCheck)), cmd::word(name));
  if (!check) return fail(Error("下载安装包失败", check.error()));
  // a large package takes a while to sum on a slow disk
  auto c = hub.ExecuteWithTimeout(*check, 10min);
  std::string sum = c.error ? std::string() : firstWord(c.output);
  if (!isSHA256(sum)) {
    logf("[Hub] ✗ 下载文件验证失败: checkOut={}, checkErr={}", c.output, c.error ? c.error->text() : "<nil>");
    if (!c.error && trimSpace(c.output) == "empty")
      return fail(Error("下载安装包失败：文件不存在或大小为0，请检查URL是否正确"));
    return fail(Error("下载安装包失败：无法计算安装包的SHA-256",
                      c.error ? *c.error : Error(std::string(trimSpace(c.output)))));
  }
  logf("[Hub] 安装包SHA-256: {}", sum);
  if (!source.sha256.empty() && sum != source.sha256) {
    auto remove =
        shellLine("sudo bash -c {} remove {}", cmd::quoted(CommandLine::literal(kRemove)), cmd::word(name));
    bool removed = remove && !hub.ExecuteWithTimeout(*remove, 60s).error;
    logf("[Hub] ✗ 安装包SHA-256不匹配: 期望={}, 实际={}, 已删除={}", source.sha256, sum, removed);
    return fail(Error(
        removed
            ? fmt::format("下载安装包失败：SHA-256不匹配（期望 {}，实际 {}），已删除下载的文件",
                          source.sha256, sum)
            : fmt::format("下载安装包失败：SHA-256不匹配（期望 {}，实际 {}），下载的文件未能删除，请勿解压",
                          source.sha256, sum)));
  }
  auto place =
      shellLine("sudo bash -c {} place {}", cmd::quoted(CommandLine::literal(kPlace)), cmd::word(name));
  if (!place) return fail(Error("下载安装包失败", place.error()));
  if (auto p = hub.ExecuteWithTimeout(*place, 60s); p.error) {
    logf("[Hub] ✗ 下载的文件未能放到 /root/{}: {}", maskCredentials(name), p.error->text());
    return fail(Error("下载安装包失败", *p.error));
  }
  logText(source.sha256.empty() ? "[Hub] ✓ 下载成功，文件验证通过"
                                : "[Hub] ✓ 下载成功，文件验证通过，SHA-256一致");
  return sum;
}

Status ExtractPackage(ssh::Executor& hub, const std::string& fileName, const std::string& sha256,
                      std::span<const std::string> hidden) {
  const std::string name = fileName.empty() ? std::string(kDefaultName) : fileName;
  if (!isSHA256(sha256)) {
    logText("[Hub] ✗ 解压失败: 没有下载并校验过的安装包");
    return fail(Error("解压安装包失败", Error("没有下载并校验过的安装包：请先下载安装包")));
  }
  auto extract = shellLine("sudo bash -c {} extract {} {}", cmd::quoted(CommandLine::literal(kExtract)),
                           cmd::word(name), cmd::word(sha256));
  if (!extract) return fail(Error("解压安装包失败", extract.error()));
  logf("[Hub] 执行解压命令: {}", extract->shown());
  Call* call = currentCall();
  if (call) call->progress({.phase = kExtractPhase});
  ssh::CommandResult r;
  {
    StreamOutput live;  // what tar says, as it says it
    r = hub.ExecuteWithTimeout(*extract, 1h);
  }
  if (call && !r.error) call->progress({.fraction = 1.0, .phase = kExtractPhase});
  steprec::noteCommand(extract->shown(), r.exitStatus);
  if (r.error) {
    logf("[Hub] ✗ 解压失败: {}, 输出: {}", r.error->text(), hideSecrets(r.output, hidden));
    return fail(Error("解压安装包失败", *r.error));
  }
  logText("[Hub] ✓ 解压成功");
  return {};
}

}  // namespace vorn::hub
