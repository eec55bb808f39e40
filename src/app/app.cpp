#include "app/app.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/call.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"

namespace vorn {

void App::startup(ShellContext* ctx) {
  ctx_.store(ctx);
  logText("=== 应用启动 ===");
}

void App::domReady(ShellContext*) {
  logText("=== 前端资源加载完成 ===");
}

void App::shutdown(ShellContext*) {
  logText("=== 正在关闭应用，清理资源 ===");
  hub_.Close();
  logText("=== 资源清理完成 ===");
}

std::string App::Greet(const std::string& name) {
  return fmt::format("Hello {}, It's show time!", name);
}

std::vector<std::string> App::GetDatabaseTables() {
  return {"cluster", "cluster_server_node", "cluster_domain_setting", "server_info"};
}

Result<LoginResult> App::Login(const std::string& username, const std::string& password) {
  // Read on every attempt, so that `vorn accounts ...` takes effect without a restart.
  auto settings = Settings::load();
  if (!settings) return fail(wrapf(settings.error(), "{}", kSettingsUnreadable));
  auto role = settings->verify(username, password);
  if (!role) {
    // a failed attempt ends an earlier login, as the page's server does
    std::lock_guard lock(userMu_);
    pageUser_.clear();
    return fail(Error(kInvalidLogin));
  }
  if (!settings->firstLoginDone()) recordFirstLogin();
  {
    std::lock_guard lock(userMu_);
    pageUser_ = username;
  }
  return LoginResult{*role};
}

void App::recordFirstLogin() {
  // Read again: checking the password takes a while, and an account changed meanwhile must stay.
  auto fresh = Settings::load();
  if (!fresh || fresh->firstLoginDone()) return;
  fresh->setFirstLoginDone();
  // The login itself has succeeded; a settings file that cannot be written only keeps the notice.
  if (auto st = fresh->save(); !st) logf("[App] ⚠ 无法记录首次登录: {}", st.error());
}

std::optional<FirstStartNotice> App::LoginNotice() {
  auto settings = Settings::load();
  if (!settings || settings->firstLoginDone()) return std::nullopt;
  std::error_code ec;
  auto file = std::filesystem::absolute(initialPasswordPath(), ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return FirstStartNotice{file.string()};
}

bool App::CancelCall(const std::string& callId) {
  return RunningCalls::cancel(callId, currentCaller());
}

Status App::Logout() {
  std::lock_guard lock(userMu_);
  pageUser_.clear();
  return {};
}

std::map<std::string, std::string> App::GetPageDefaults() {
  auto settings = Settings::load();
  if (!settings) return {};
  return settings->pageDefaults();
}

}  // namespace vorn
