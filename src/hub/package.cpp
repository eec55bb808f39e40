// The installation package: downloaded by the Hub itself into /root, then unpacked over /.
#include <chrono>

#include "core/command.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hub/install_log.hpp"
#include "hub/package.hpp"

namespace vorn::hub {

namespace {
using namespace std::chrono_literals;

constexpr const char* kDefaultName = "install_package.tar.gz";

// The download gives up on a server that stays silent (60 s without data, three tries) yet lets a
// large package take its time; the URL comes after "--" so that it is never read as an option.
constexpr const char* kDownload = "cd /root && wget --timeout=60 --tries=3 -O \"$1\" -- \"$2\" 2>&1";
constexpr const char* kCheck = "test -s \"/root/$1\" && echo ok || echo empty";
constexpr const char* kExtract = "cd /root && tar -xf \"$1\" -C /";
}  // namespace

std::string packageFileName(const std::string& url) {
  auto slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  // "-" would send the archive to standard output; "." and ".." are folders
  if (name.empty() || name == "-" || name == "." || name == "..") return kDefaultName;
  return name;
}

Result<PackageSource> packageSource(const std::string& rawURL) {
  std::string url(trimSpace(rawURL));
  if (url.rfind("wget ", 0) == 0) url.erase(0, 5);
  if (url.empty()) return fail(Error("安装包URL不能为空"));
  std::string name = packageFileName(url);
  return PackageSource{std::move(url), std::move(name)};
}

Status DownloadPackage(ssh::Executor& hub, const PackageSource& source, std::span<const std::string> hidden) {
  const std::string& url = source.url;
  const std::string& name = source.fileName;
  logf("[Hub] 开始下载安装包: {} -> /root/{}", maskCredentials(url), maskCredentials(name));
  auto download = shellLine("sudo bash -c {} download {} {}", cmd::quoted(CommandLine::literal(kDownload)),
                            cmd::word(name), cmd::word(url));
  if (!download) return fail(Error("下载安装包失败", download.error()));
  logf("[Hub] 执行下载命令: {}", maskCredentials(download->shown()));
  auto r = hub.ExecuteWithTimeout(*download, 3h);
  if (r.error) {
    logf("[Hub] ✗ 下载失败: {}, 输出: {}", maskCredentials(hideSecrets(r.error->text(), hidden)),
         maskCredentials(hideSecrets(r.output, hidden)));
    return fail(Error("下载安装包失败", *r.error));
  }
  auto check =
      shellLine("sudo bash -c {} check {}", cmd::quoted(CommandLine::literal(kCheck)), cmd::word(name));
  if (check) {
    auto c = hub.ExecuteWithTimeout(*check, 60s);
    if (!c.error && trimSpace(c.output) == "ok") {
      logText("[Hub] ✓ 下载成功，文件验证通过");
      return {};
    }
    logf("[Hub] ✗ 下载文件验证失败: checkOut={}, checkErr={}", c.output, c.error ? c.error->text() : "<nil>");
  }
  return fail(Error("下载安装包失败：文件不存在或大小为0，请检查URL是否正确"));
}

Status ExtractPackage(ssh::Executor& hub, const std::string& fileName, std::span<const std::string> hidden) {
  const std::string name = fileName.empty() ? std::string(kDefaultName) : fileName;
  auto extract =
      shellLine("sudo bash -c {} extract {}", cmd::quoted(CommandLine::literal(kExtract)), cmd::word(name));
  if (!extract) return fail(Error("解压安装包失败", extract.error()));
  logf("[Hub] 执行解压命令: {}", extract->shown());
  auto r = hub.ExecuteWithTimeout(*extract, 1h);
  if (r.error) {
    logf("[Hub] ✗ 解压失败: {}, 输出: {}", r.error->text(), hideSecrets(r.output, hidden));
    return fail(Error("解压安装包失败", *r.error));
  }
  logText("[Hub] ✓ 解压成功");
  return {};
}

}  // namespace vorn::hub
