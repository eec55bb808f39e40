// The previews of an IP change and the search for its backup set: each logs its call and hands the
// work to the ipchange package. The restore itself changes servers: it is journaled with the other
// changing steps (app/ipchange.cpp).
#include <string>

#include "app/app.hpp"
#include "core/log.hpp"
#include "ipchange/preview.hpp"

namespace vorn {

namespace {

size_t changes(const std::vector<ipchange::StepPreview>& previews) {
  size_t n = 0;
  for (const auto& p : previews) n += p.Success && p.Count > 0 ? 1 : 0;
  return n;
}

std::vector<ipchange::StepPreview> logged(std::string_view what,
                                          std::vector<ipchange::StepPreview> previews) {
  logf("[IP更换] {}预览完成: 有改动的步骤={}/{}", what, changes(previews), previews.size());
  return previews;
}

}  // namespace

std::vector<ipchange::StepPreview> App::PreviewConfigUpdate(const ipchange::IPChangeConfig& config,
                                                            const std::string& stepID) {
  return logged("配置文件", ipchange::PreviewConfigUpdate(stepID, config));
}

std::vector<ipchange::StepPreview> App::PreviewAllConfigs(const ipchange::IPChangeConfig& config) {
  logText("[IP更换] 预览所有配置文件更新");
  return logged("配置文件", ipchange::PreviewAllConfigs(config));
}

std::vector<ipchange::StepPreview> App::PreviewDatabaseUpdate(const ipchange::IPChangeConfig& config,
                                                              const std::string& stepID) {
  return logged("数据库", ipchange::PreviewDatabaseUpdate(stepID, config));
}

std::vector<ipchange::StepPreview> App::PreviewDatabase(const ipchange::IPChangeConfig& config) {
  logText("[IP更换] 预览数据库更新");
  return logged("数据库", ipchange::PreviewDatabase(config));
}

Result<ipchange::BackupSetInfo> App::FindBackupSet(const ipchange::IPChangeConfig& config) {
  auto set = ipchange::FindBackupSet(config);
  if (!set) logf("[IP更换] ✗ 查找备份集失败: {}", set.error());
  return set;
}

}  // namespace vorn
