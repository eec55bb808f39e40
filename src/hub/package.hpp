#pragma once
// The installation package: downloaded by the Hub itself into /root, then unpacked over /.
#include <span>
#include <string>

#include "core/error.hpp"
#include "ssh/executor.hpp"

namespace vorn::hub {

// Where the package comes from and the file it is saved as.
struct PackageSource {
  std::string url;       // as typed, trimmed, without a leading "wget "
  std::string fileName;  // packageFileName(url)
};

// The source for a URL as typed. Errors: "安装包URL不能为空".
Result<PackageSource> packageSource(const std::string& rawURL);

// The package file name for a URL ("install_package.tar.gz" when there is none or it is odd).
std::string packageFileName(const std::string& url);

// Downloads the package on the Hub and checks that the file is not empty. `hidden` are hidden in
// the log lines.
Status DownloadPackage(ssh::Executor& hub, const PackageSource& source, std::span<const std::string> hidden);

// Unpacks the downloaded file (empty: the default name) over / on the Hub.
Status ExtractPackage(ssh::Executor& hub, const std::string& fileName, std::span<const std::string> hidden);

}  // namespace vorn::hub
