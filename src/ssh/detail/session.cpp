// TCP connect with a time limit, and the SSH handshake and password login with a time limit (the
// host-key check in between: known_hosts.cpp).
#include "ssh/detail/session.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <libssh/callbacks.h>

#include "core/settings.hpp"
#include "core/timefmt.hpp"
#include "platform/platform.hpp"
#include "platform/sockets.hpp"
#include "ssh/detail/crypto_log.hpp"
#include "ssh/detail/known_hosts.hpp"

namespace vorn::ssh::detail {
namespace fs = std::filesystem;

namespace {

// strerror with a lower-case first letter, as error texts are lower case.
bool hasControlChar(const std::string& s) {
  // Where char is signed, a byte from 0x80 up is negative and would count as below 0x20; the cast
  // lets UTF-8 names through.
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The system's description of a socket error, lower case first as error texts are.
std::string errnoText(int err) {
  return platform::socketErrorText(err);
}

// Whole milliseconds left, rounded down: 2.7 ms give 2. A deadline in the past gives 0, since a
// negative time would make poll wait without end; the upper bound keeps the value within an int,
// so a longer wait takes several polls.
int remainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
}

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Name lookup within the connect limit: a numeric address at once, a name on a thread of its own
// that is left behind (and cleans up after itself) when the limit comes first.
Result<AddrList> lookup(const std::string& host, int port, SteadyClock::time_point deadline) {
  std::string portText = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST makes this first call parse the text only. It asks no name server, so it can
  // run on the caller's thread without endangering the deadline.
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), portText.c_str(), &hints, &list) == 0)
    return AddrList(list, &::freeaddrinfo);

  // Owned jointly by the caller and the worker, so it lives until the later of the two lets go.
  // After a timeout that is the worker, and the destructor then frees the list nobody collected.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int err = 0;
    addrinfo* list = nullptr;
    ~Shared() {
      if (list) ::freeaddrinfo(list);
    }
  };
  auto shared = std::make_shared<Shared>();
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  std::thread worker;
  try {
    worker = std::thread([shared, host, portText, hints] {
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
      // errno belongs to the thread that made the call, so it is saved here for the caller, before
      // another call can change it.
      int err = errno;
      std::lock_guard lock(shared->mu);
      shared->rc = rc;
      shared->err = err;
      shared->list = found;
      shared->done = true;
      shared->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(errorf("lookup {}: cannot start a thread: {}", host, e.what()));
  }
  {
    std::unique_lock lock(shared->mu);
    // The predicate covers an answer that came before the wait began as well as wake-ups without
    // one.
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
      lock.unlock();
      worker.detach();  // it finishes on its own and frees what it found
      return fail(errorf("lookup {}: i/o timeout", host));
    }
  }
  // A std::thread destroyed while joinable ends the process, so each way out joins or detaches.
  // After the join no other thread touches shared, and it is read without the lock.
  worker.join();  // it has answered and is ending: nothing of it stays behind
  if (shared->rc != 0) {
    std::string why = platform::lookupFailedInSystem(shared->rc) ? errnoText(shared->err)
                                                                 : platform::lookupErrorText(shared->rc);
    return fail(errorf("lookup {}: {}", host, why));
  }
  AddrList out(shared->list, &::freeaddrinfo);
  // The list now belongs to out; a pointer left here would make ~Shared free it a second time.
  shared->list = nullptr;
  return out;
}

// Runs once per process. Handshakes that start at the same moment wait in call_once until the
// first has finished ssh_init.
void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] {
    quietCryptoLog();
    ssh_init();
  });
}

// Waits until the session's socket can make progress (or a short while, or the deadline).
void waitSocket(ssh_session session, int fd, SteadyClock::time_point deadline) {
  // The wait ends after 100 ms even when nothing happens, so the calling loop gets back to libssh
  // and to its own deadline check.
  platform::PollFd p{fd, platform::kPollIn, 0};
  // Writability is asked for only while libssh has data to send: an idle socket is nearly always
  // writable, and poll would return at once and turn the callers' loops into busy ones.
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) p.events |= platform::kPollOut;
  platform::poll(&p, 1, std::min(remainingMs(deadline), 100));
}

}  // namespace

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port's: "::1" and 22 give "[::1]:22".
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The text is copied because libssh keeps it inside the session; callers that destroy the session
// build their message first.
std::string sshError(ssh_session session, const char* fallback) {
  const char* e = session ? ssh_get_error(session) : nullptr;
  return e && *e ? std::string(e) : std::string(fallback);
}

std::string channelError(ssh_session session, const char* fallback) {
  // libssh: "Channel opening failure: channel 43 error (2) Connection refused"; the channel number
  // means nothing to a reader, the reason code and the server's message do
  std::string e = sshError(session, fallback);
  static const std::string head = "Channel opening failure: channel ";
  if (e.rfind(head, 0) != 0) return e;
  auto open = e.find(" error (", head.size());
  // When the first search fails, npos is passed on, so the one test below covers both searches.
  auto close = open == std::string::npos ? open : e.find(") ", open);
  if (close == std::string::npos) return e;
  // " error (" is 8 characters long. For the text above, code becomes "2" and message "Connection
  // refused", giving "the server refused the channel: connect failed: Connection refused".
  std::string code = e.substr(open + 8, close - open - 8);
  std::string message = e.substr(close + 2);
  static const std::pair<const char*, const char*> reasons[] = {{"1", "administratively prohibited"},
                                                                {"2", "connect failed"},
                                                                {"3", "unknown channel type"},
                                                                {"4", "resource shortage"}};
  // Stays as it is for a code missing from the table: code 9 reads "reason 9".
  std::string reason = "reason " + code;
  for (const auto& [c, text] : reasons) {
    if (code == c) reason = text;
  }
  return fmt::format("the server refused the channel: {}: {}", reason, message);
}

// One deadline covers the lookup and all addresses together, so a slow first address leaves less
// time for the next. Addresses are tried in the order the lookup gave them, and the first that
// connects wins; the caller then owns its descriptor.
Result<int> tcpConnect(const std::string& host, int port, Millis timeout) {
  std::string where = joinHostPort(host, port);
  if (host.empty()) return fail(errorf("dial tcp {}: missing address", where));
  if (hasControlChar(host)) return fail(errorf("dial tcp {}: invalid host name", where));
  if (port <= 0 || port > 65535) return fail(errorf("dial tcp {}: invalid port", where));
  auto deadline = SteadyClock::now() + timeout;

  auto list = lookup(host, port, deadline);
  if (!list) return fail(errorf("dial tcp {}: {}", where, list.error().text()));
  // Holds the latest failure only; each further address that fails overwrites it.
  std::string lastError = "no address";
  for (addrinfo* a = list->get(); a; a = a->ai_next) {
    if (SteadyClock::now() >= deadline) break;
    int fd = platform::openSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      lastError = "socket: " + errnoText(platform::socketError());
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen));
    // The error is fetched right after connect, before another call can replace it. "In progress"
    // is no failure: the outcome is awaited below.
    if (int err = platform::socketError(); rc != 0 && !platform::connectInProgress(err)) {
      lastError = "connect: " + errnoText(err);
      platform::closeSocket(fd);
      continue;
    }
    if (rc != 0) {
      platform::PollFd p{fd, platform::kPollOut, 0};
      int n = 0;
      // (an interrupted wait counts as none: the loop goes on until the deadline)
      while ((n = platform::poll(&p, 1, remainingMs(deadline))) == 0 && SteadyClock::now() < deadline) {
      }
      if (n <= 0) {
        platform::closeSocket(fd);
        lastError = "i/o timeout";
        // After a timeout the shared deadline is used up, so no further address is tried.
        break;
      }
      // Writable means only that the attempt has ended, well or badly. The pending error tells
      // which, and a refused address makes way for the next.
      if (int err = platform::pendingConnectError(fd); err != 0) {
        lastError = "connect: " + errnoText(err);
        platform::closeSocket(fd);
        continue;
      }
    }
    platform::setNoDelay(fd);
    return fd;
  }
  // Also reached when the loop stopped at its deadline check, where lastError would still name an
  // earlier address's failure.
  if (SteadyClock::now() >= deadline) lastError = "i/o timeout";
  return fail(errorf("dial tcp {}: {}", where, lastError));
}

Result<ssh_session> handshake(int fd, const DialSettings& s) {
  initLibssh();
  auto deadline = SteadyClock::now() + s.handshakeTimeout;
  std::string name = joinHostPort(s.host, s.port);
  ssh_session session = ssh_new();
  if (!session) {
    platform::closeSocket(fd);
    return fail(Error("cannot create an SSH session"));
  }
  fs::path store = knownHostsPath();
  std::string storeText = platform::pathText(store);
  int no = 0;
  unsigned int port = static_cast<unsigned int>(s.port);
  socket_t sock = fd;
  bool ok = ssh_options_set(session, SSH_OPTIONS_HOST, s.host.c_str()) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_USER, s.user.c_str()) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, storeText.c_str()) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_FD, &sock) == SSH_OK;
  if (!ok) {
    Error e = errorf("cannot set up the SSH session for {}: {}", name, sshError(session));
    destroySession(session, fd);
    return fail(e);
  }
  ssh_set_blocking(session, 0);

  auto failWith = [&](Error e) -> Result<ssh_session> {
    destroySession(session, fd);
    return fail(std::move(e));
  };
  auto timedOut = [&] {
    return errorf("ssh handshake with {} timed out after {}", name, durationText(s.handshakeTimeout));
  };

  int rc;
  while ((rc = ssh_connect(session)) == SSH_AGAIN) {
    if (SteadyClock::now() >= deadline) return failWith(timedOut());
    waitSocket(session, fd, deadline);
  }
  if (rc != SSH_OK) return failWith(errorf("ssh handshake with {} failed: {}", name, sshError(session)));

  if (auto st = checkHostKey(session, s, store); !st) return failWith(st.error());

  auto login = [&]() -> Result<int> {
    // The password at once (asking for the methods first, with "none", costs a round trip that
    // most servers answer with "password"): a server that does not take it answers with the
    // methods it offers, and one that offers keyboard-interactive login gets the password there.
    int r;
    while ((r = ssh_userauth_password(session, nullptr, s.password.c_str())) == SSH_AUTH_AGAIN) {
      if (SteadyClock::now() >= deadline) return fail(timedOut());
      waitSocket(session, fd, deadline);
    }
    if (r != SSH_AUTH_DENIED) return r;
    int methods = ssh_userauth_list(session, nullptr);
    if (methods & SSH_AUTH_METHOD_PASSWORD) return r;
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
      // Password login through PAM's prompts: each prompt that does not echo gets the password,
      // once; a server that asks anything else asks for more than a password.
      bool answered = false;
      while (true) {
        r = ssh_userauth_kbdint(session, nullptr, nullptr);
        if (r == SSH_AUTH_AGAIN) {
          if (SteadyClock::now() >= deadline) return fail(timedOut());
          waitSocket(session, fd, deadline);
          continue;
        }
        if (r != SSH_AUTH_INFO) return r;
        int prompts = ssh_userauth_kbdint_getnprompts(session);
        if (prompts <= 0) continue;
        if (answered) return SSH_AUTH_PARTIAL;
        for (int i = 0; i < prompts; ++i) {
          char echo = 0;
          ssh_userauth_kbdint_getprompt(session, static_cast<unsigned int>(i), &echo);
          if (echo) return SSH_AUTH_PARTIAL;
          if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned int>(i), s.password.c_str()) < 0) {
            return SSH_AUTH_ERROR;
          }
        }
        answered = true;
      }
    }
    std::string offered;
    static const std::pair<int, const char*> names[] = {{SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
                                                        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
                                                        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"}};
    for (const auto& [bit, name] : names) {
      if (methods & bit) offered += (offered.empty() ? "" : ", ") + std::string(name);
    }
    return fail(
        errorf("ssh login to {} as {} failed: the server offers neither password nor "
               "keyboard-interactive login (it offers: {})",
               name, s.user, offered.empty() ? "nothing" : offered));
  };
  auto result = login();
  if (!result) return failWith(result.error());
  switch (*result) {
    case SSH_AUTH_SUCCESS:
      return session;
    case SSH_AUTH_DENIED:
      return failWith(errorf("ssh login to {} as {} failed: password refused", name, s.user));
    case SSH_AUTH_PARTIAL:
      return failWith(
          errorf("ssh login to {} as {} failed: the server asks for more than a password", name, s.user));
    default:
      return failWith(errorf("ssh login to {} as {} failed: {}", name, s.user, sshError(session)));
  }
}

void destroySession(ssh_session session, int fd) {
  if (!session) {
    if (fd >= 0) platform::closeSocket(fd);
    return;
  }
  // libssh closes the descriptor itself when it saw the connection fail; it then no longer reports
  // it. A descriptor handed over with SSH_OPTIONS_FD is otherwise left to us (ssh_disconnect only
  // forgets it).
  bool held = static_cast<int>(ssh_get_fd(session)) == fd;
  // held has to be read before this call: afterwards the session no longer reports the descriptor,
  // and the socket would stay open.
  ssh_disconnect(session);
  ssh_free(session);
  // Closing a descriptor libssh has already closed could hit an unrelated one that was given the
  // same number meanwhile.
  if (held && fd >= 0) platform::closeSocket(fd);
}

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:22" gives "::1" and 22. An empty
// host is allowed, ":8080" giving "" and 8080.
Result<std::pair<std::string, int>> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(errorf("address {}: missing port", addr));
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  // The order matters: with at most five characters, all digits, std::stoi can neither throw nor
  // overflow, 99999 being the largest value it sees. Signs and spaces are refused; port 0 passes.
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = std::stoi(portText)) > 65535) {
    return fail(errorf("address {}: invalid port", addr));
  }
  return std::pair{host, port};
}

// Listens on the first address that can be bound, and on that one only, even when the name has
// several. The lookup runs on the calling thread without a time limit. Port 0 lets the system
// choose a port, which localAddr can then tell. The caller owns the descriptor returned.
Result<int> listenTCP(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(errorf("listen tcp {}: {}", addr, hp.error().text()));
  auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Together with a null host, AI_PASSIVE yields the wildcard addresses, so ":8080" listens on all
  // interfaces of the family that is bound.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &list);
      rc != 0) {
    return fail(errorf("listen tcp {}: lookup {}: {}", addr, host, platform::lookupErrorText(rc)));
  }
  std::string lastError = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = platform::openSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      lastError = "socket: " + errnoText(platform::socketError());
      continue;
    }
    // Has to precede bind, which is where address reuse is decided.
    platform::setReuseAddress(fd);
    if (::bind(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0) {
      lastError = "bind: " + errnoText(platform::socketError());
      platform::closeSocket(fd);
      continue;
    }
    if (::listen(fd, 64) != 0) {
      lastError = "listen: " + errnoText(platform::socketError());
      platform::closeSocket(fd);
      continue;
    }
    ::freeaddrinfo(list);
    return fd;
  }
  ::freeaddrinfo(list);
  return fail(errorf("listen tcp {}: {}", addr, lastError));
}

// Gives the address the system actually assigned, in numeric form, or an empty string when the
// socket has none to report.
std::string localAddr(int fd) {
  sockaddr_storage ss{};
  // Goes in as the room available and comes back as the size used; sockaddr_storage is large
  // enough for both families read below.
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    // Ports are stored in network byte order; without ntohs a little-endian machine would read 22
    // as 5632.
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  // An IPv6 address gets its brackets here; a socket of another family leaves both values unset
  // and gives ":0".
  return joinHostPort(host, port);
}

}  // namespace vorn::ssh::detail
