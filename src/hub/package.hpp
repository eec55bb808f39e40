#pragma once
// The installation package: downloaded by the Hub itself into /root, then unpacked over /.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/call.hpp"
#include "core/error.hpp"
#include "ssh/executor.hpp"

namespace vorn::hub {

// Where the package comes from, the file it is saved as and the sum it must have.
struct PackageSource {
  std::string url;       // as typed, trimmed, without a leading "wget "
  std::string fileName;  // packageFileName(url)
  std::string sha256;    // expected SHA-256, 64 lower-case hex digits; empty: not checked
};

// The source for a URL and an expected SHA-256 as typed (the sum may be empty, upper or lower
// case, with spaces around it, or a sha256sum line). Errors: "安装包URL不能为空", and for a sum
// that is not 64 hex digits "安装包SHA-256格式不正确：应为64位十六进制字符".
Result<PackageSource> packageSource(const std::string& rawURL, const std::string& rawSHA256 = {});

// The package file name for a URL ("install_package.tar.gz" when there is none or it is odd).
std::string packageFileName(const std::string& url);

// Downloads the package on the Hub, checks that the file is not empty and answers its SHA-256 (also
// logged). With an expected sum, a file whose sum differs is removed from the Hub and the download
// fails with both sums, so that nothing unchecked is left to extract. `hidden` are hidden in the
// log lines.
Result<std::string> DownloadPackage(ssh::Executor& hub, const PackageSource& source,
                                    std::span<const std::string> hidden);

// Reads wget's own progress output as it arrives (the dot display it prints when its output is not
// a terminal: "Length: N (..)", then lines of "  512K .......... ..  3% 1.20M 5s", and "'f' saved
// [N/N]") and tells where the download stands: bytes done, the total when the server gave one, the
// rate of the last line. Each push answers the progress when it moved.
class WgetProgress {
 public:
  std::optional<Progress> push(std::string_view text);

 private:
  std::optional<Progress> line(std::string_view text, bool whole);
  std::string pending_;  // the line not yet ended
  std::optional<std::int64_t> total_;
  std::int64_t done_ = -1;
  std::optional<double> rate_;
  std::optional<double> shownRate_;
};

// Unpacks the downloaded file (empty: the default name) over / on the Hub.
// Extracts /root/NAME over / while its SHA-256 is `sha256`, the sum its download was checked by
// (none: refused, nothing extracted).
Status ExtractPackage(ssh::Executor& hub, const std::string& fileName, const std::string& sha256,
                      std::span<const std::string> hidden);

}  // namespace vorn::hub
