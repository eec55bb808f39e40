// Connections kept between steps and calls (see kept.hpp).
#include "ssh/kept.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/settings.hpp"
#include "ssh/detail/known_hosts.hpp"

namespace vorn::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// The keys the known-hosts store holds for the hosts a record reaches (the host, and its jump
// host): another key there since a connection was made (the operator replaced it) means another
// server.
std::string storeState(const ServerConfig& s) {
  const std::string& host =
      s.PublicIP.empty() || s.JumpHost ? (s.PrivateIP.empty() ? s.PublicIP : s.PrivateIP) : s.PublicIP;
  const int port = s.SSHPort == 0 ? 22 : static_cast<int>(s.SSHPort);
  std::string keys;
  for (const auto& k :
       detail::recordedKeys(knownHostsPath(), port == 22 ? host : fmt::format("[{}]:{}", host, port)))
    keys += k + "\n";
  if (s.JumpHost) keys += "via\n" + storeState(*s.JumpHost);
  return keys;
}

struct Kept {
  ServerConfig server;
  std::string store;
  std::shared_ptr<Executor> executor;
  size_t borrowers = 0;
  bool lost = false;  // a command of it lost the connection
  Clock::time_point idleSince = Clock::now();
};

std::string nameOf(const ServerConfig& s) {
  const std::string& host = s.PublicIP.empty() ? s.PrivateIP : s.PublicIP;
  std::string name = fmt::format("{}@{}:{}", s.SSHUser, host, s.SSHPort == 0 ? 22 : s.SSHPort);
  if (s.JumpHost) name += fmt::format(" (经 {})", nameOf(*s.JumpHost));
  return name;
}

class Pool {
 public:
  ~Pool() { shutDown(); }

  Result<std::unique_ptr<Executor>> borrow(const ServerConfig& server);
  void giveBack(Kept* k);
  void markLost(Kept* k) {
    std::lock_guard lock(mu_);
    k->lost = true;
  }
  void shutDown() {
    std::list<Kept> closing;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->borrowers == 0) {
          closing.splice(closing.end(), kept_, it++);
        } else {
          it->lost = true;  // closed when given back
          ++it;
        }
      }
    }
    cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    for (auto& k : closing) (void)k.executor->Close();
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return kept_.size();
  }

 private:
  void reap();
  void startReaper() {
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Kept> kept_;
  std::thread reaper_;
  bool stopping_ = false;
};

// A kept connection as its borrower sees it: everything runs on the kept one; Close gives it back.
class Borrowed : public Executor {
 public:
  Borrowed(Pool& pool, Kept* kept, std::shared_ptr<Executor> e)
      : pool_(pool), kept_(kept), e_(std::move(e)) {}
  ~Borrowed() override { (void)Close(); }
  Status Close() override {
    if (kept_) pool_.giveBack(std::exchange(kept_, nullptr));
    e_.reset();
    return {};
  }
  CommandResult run(const CommandLine& line, const RunOptions& options) override {
    if (!e_) return CommandResult::connectionError(Error("SSH client not connected"));
    CommandResult r = e_->run(line, options);
    if (r.connectionFailed() && kept_) pool_.markLost(kept_);
    return r;
  }
  Result<HostInfo> GetHostInfo() override {
    if (!e_) return fail(Error("SSH client not connected"));
    return e_->GetHostInfo();
  }
  Status Test() override {
    if (!e_) return fail(Error("SSH client not connected"));
    Status st = e_->Test();
    if (!st && kept_) pool_.markLost(kept_);
    return st;
  }
  bool Alive() const override { return e_ && e_->Alive(); }
  bool Answers() override { return e_ && e_->Answers(); }
  Error failedCommandError(const std::string& failure, std::string_view out,
                           std::string_view err) const override {
    return e_ ? e_->failedCommandError(failure, out, err) : Executor::failedCommandError(failure, out, err);
  }

 private:
  Pool& pool_;
  Kept* kept_;
  std::shared_ptr<Executor> e_;
};

Result<std::unique_ptr<Executor>> Pool::borrow(const ServerConfig& server) {
  const auto idle = limits().keptIdle;
  if (idle <= std::chrono::seconds(0)) return NewExecutor(server);
  const std::string store = storeState(server);
  std::shared_ptr<Executor> found;
  Kept* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    for (auto& k : kept_) {
      if (k.lost || k.store != store || !(k.server == server)) continue;
      if (k.borrowers == 0 && Clock::now() - k.idleSince > idle) continue;  // the reaper's now
      ++k.borrowers;
      entry = &k;
      found = k.executor;
      break;
    }
  }
  if (found) {
    // a link lost since its last use costs this probe, never a step
    if (found->Alive() && found->Answers()) {
      traceLine(fmt::format("[SSH] 复用连接: {}", nameOf(server)));
      return std::unique_ptr<Executor>(std::make_unique<Borrowed>(*this, entry, std::move(found)));
    }
    markLost(entry);
    giveBack(entry);
  }
  auto opened = NewExecutor(server);
  if (!opened) return fail(opened.error());
  // kept connections end before the crypto library's own end at exit, which it registered when the
  // first connection set it up: a handler registered after it runs before it
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit([] { closeKept(); }); });
  std::shared_ptr<Executor> e(std::move(*opened));
  // the key the connection was let in with (recorded by it when the host was new)
  std::string seen = storeState(server);
  std::lock_guard lock(mu_);
  kept_.push_back(Kept{server, std::move(seen), e, 1, false, Clock::now()});
  startReaper();
  return std::unique_ptr<Executor>(std::make_unique<Borrowed>(*this, &kept_.back(), std::move(e)));
}

void Pool::giveBack(Kept* k) {
  std::shared_ptr<Executor> closing;
  {
    std::lock_guard lock(mu_);
    if (--k->borrowers > 0) return;
    k->idleSince = Clock::now();
    if (!k->lost && limits().keptIdle > std::chrono::seconds(0)) {
      cv_.notify_all();
      return;
    }
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (&*it == k) {
        closing = std::move(it->executor);
        kept_.erase(it);
        break;
      }
  }
  if (closing) (void)closing->Close();
}

void Pool::reap() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto idle = limits().keptIdle;
    auto next = Clock::now() + std::chrono::seconds(60);
    std::list<Kept> closing;
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->borrowers == 0 && (it->lost || Clock::now() - it->idleSince >= idle)) {
        closing.splice(closing.end(), kept_, it++);
        continue;
      }
      if (it->borrowers == 0) next = std::min(next, it->idleSince + idle);
      ++it;
    }
    if (!closing.empty()) {
      lock.unlock();
      for (auto& k : closing) (void)k.executor->Close();
      lock.lock();
      continue;
    }
    cv_.wait_until(lock, next);
  }
}

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

Result<std::unique_ptr<Executor>> BorrowExecutor(const ServerConfig& server) {
  return pool().borrow(server);
}

void closeKept() {
  pool().shutDown();
}

size_t keptCount() {
  return pool().count();
}

}  // namespace vorn::ssh
