// The registry's dispatch: any operation name and any argument text get one reply of a known kind,
// never a crash or a throw. The fuzzer runs without a network (tests/fuzz/run.sh starts it in a
// network namespace of its own), so operations that would connect fail at once, and the settings
// and files it writes go to a folder of its own; no session bus, so that no password it remembers
// reaches the user's keyring.
#include <stdlib.h>

#include <string>

#include "app/app.hpp"
#include "app/registry.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/vorn-fuzz-registry-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) std::abort();
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR", "XDG_RUNTIME_DIR"})
    ::setenv(var, dir, 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static vorn::App app;
  static const vorn::Registry registry{app};
  if (size == 0) return 0;
  auto ops = vorn::Registry::operations();
  std::string_view rest = vorn::fuzz::text(data + 1, size - 1);
  std::string name;
  if (data[0] == 0xff) {
    // a name of its own: up to the first NUL
    auto nul = rest.find('\0');
    name = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  } else {
    name = ops[data[0] % ops.size()].name;
  }
  vorn::Reply r = registry.call(name, rest);
  using K = vorn::Reply::Kind;
  VORN_FUZZ_CHECK(r.kind == K::Ok || r.kind == K::Failed || r.kind == K::Refused || r.kind == K::Unknown,
                  name.c_str());
  VORN_FUZZ_CHECK(r.kind == K::Unknown || vorn::Registry::find(name) != nullptr, name.c_str());
  return 0;
}
