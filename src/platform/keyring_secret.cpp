// The user's keyring on Linux: the Secret Service over the session bus, through libsecret. The
// library (and GLib under it) is loaded at the first use, so that a program that never touches the
// keyring starts without it; its headers give the types only.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace vorn::platform {
namespace {
namespace fs = std::filesystem;

// The entry points taken from the library.
struct Secret {
  // decltype only reads the types from the headers and makes no reference to the functions, so the
  // program links without libsecret or GLib. The pointers stay null until library() fills them.
  decltype(&::secret_password_storev_sync) store = nullptr;
  decltype(&::secret_password_lookupv_sync) lookup = nullptr;
  decltype(&::secret_password_clearv_sync) clear = nullptr;
  decltype(&::secret_password_free) freePassword = nullptr;
  decltype(&::secret_service_get_sync) service = nullptr;
  decltype(&::secret_collection_for_alias_sync) forAlias = nullptr;
  decltype(&::secret_collection_get_locked) locked = nullptr;
  decltype(&::g_hash_table_new) tableNew = nullptr;
  decltype(&::g_hash_table_insert) tableInsert = nullptr;
  decltype(&::g_hash_table_unref) tableUnref = nullptr;
  decltype(&::g_str_hash) strHash = nullptr;
  decltype(&::g_str_equal) strEqual = nullptr;
  decltype(&::g_error_free) errorFree = nullptr;
  decltype(&::g_object_unref) objectUnref = nullptr;
  // Also set when the library loads but lacks an entry point. Empty means every pointer above is
  // filled, which is what probe() tests before it uses one.
  std::string why;  // when the library could not be loaded
};

// F is deduced from the member passed in, so the cast gives the symbol the type the headers
// declare for it.
template <class F>
bool take(void* lib, F& f, const char* name) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

// The static is filled once, on the first call, and the outcome is kept for the life of the
// process: after a failed load, a libsecret installed later is seen only by a new process. The
// handle is never closed, so the pointers stay valid.
const Secret& library() {
  static const Secret s = [] {
    Secret s;
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      s.why = "libsecret is not installed";
      return s;
    }
    // The g_ functions belong to GLib but are found through the same handle, because dlsym also
    // searches the libraries that one depends on. The chain stops at the first missing name and
    // leaves the later pointers null.
    bool ok = take(lib, s.store, "secret_password_storev_sync") &&
              take(lib, s.lookup, "secret_password_lookupv_sync") &&
              take(lib, s.clear, "secret_password_clearv_sync") &&
              take(lib, s.freePassword, "secret_password_free") &&
              take(lib, s.service, "secret_service_get_sync") &&
              take(lib, s.forAlias, "secret_collection_for_alias_sync") &&
              take(lib, s.locked, "secret_collection_get_locked") &&
              take(lib, s.tableNew, "g_hash_table_new") && take(lib, s.tableInsert, "g_hash_table_insert") &&
              take(lib, s.tableUnref, "g_hash_table_unref") && take(lib, s.strHash, "g_str_hash") &&
              take(lib, s.strEqual, "g_str_equal") && take(lib, s.errorFree, "g_error_free") &&
              take(lib, s.objectUnref, "g_object_unref");
    if (!ok) s.why = "libsecret lacks what is needed";
    return s;
  }();
  return s;
}

// Our items: one attribute, the key (the schema's name is checked too).
const SecretSchema& schema() {
  static const SecretSchema s = [] {
    // Zeroed first, so the attribute after "key" has a null name, which is how libsecret finds the
    // end of the list.
    SecretSchema s{};
    s.name = "org.vorn.RememberedPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return s;
}

// One keyring call at a time: libsecret's shared service object is made on the first.
std::mutex keyringMu;

// Takes over the error: the message is copied, then the error is freed, so call it once for each
// error and do not touch the pointer afterwards. A null error gives "unknown error".
std::string errorText(const Secret& s, GError* e) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) s.errorFree(e);
  return text;
}

// The attribute table for one call, released on every way out of the caller. It keeps the pointer
// to the key's text and copies nothing, so the string passed in must outlive this object and stay
// unchanged; callers declare k before it for that reason.
class Attributes {
 public:
  Attributes(const Secret& s, const std::string& key) : s_(s), table_(s.tableNew(s.strHash, s.strEqual)) {
    s.tableInsert(table_, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  }
  ~Attributes() { s_.tableUnref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  const Secret& s_;
  GHashTable* table_;
};

// Whether the default collection is there and open: a locked one would ask for its password in a
// prompt of the desktop's, which a program without a desktop cannot answer.
KeyringState probe(const Secret& s) {
  // Must come first: with a reason set, the pointers used below may be null.
  if (!s.why.empty()) return {false, s.why};
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // Either sign of a bus will do: a non-empty address, or an entry named bus in the runtime
  // folder. With XDG_RUNTIME_DIR=/run/user/1000 and no address, /run/user/1000/bus is looked for.
  // Passing ec makes a failed look count as absent instead of throwing.
  if ((!bus || !*bus) && !(runtime && *runtime && std::filesystem::exists(fs::path(runtime) / "bus", ec)))
    return {false, "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"};
  GError* err = nullptr;
  SecretService* service = s.service(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return {false, fmt::format("no Secret Service answers: {}", errorText(s, err))};
  SecretCollection* collection =
      s.forAlias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  s.objectUnref(service);
  if (!collection) {
    // A null collection without an error means that no collection has the default alias, so there
    // is no error text to add.
    if (err) return {false, fmt::format("the Secret Service has no default keyring: {}", errorText(s, err))};
    return {false, "the Secret Service has no default keyring"};
  }
  bool locked = s.locked(collection);
  s.objectUnref(collection);
  if (locked) return {false, "the default keyring is locked (unlock it, e.g. by logging in to the desktop)"};
  return {true, ""};
}

}  // namespace

// The lock is taken here and not in probe(), because the functions below call probe() while they
// hold it and std::mutex cannot be locked twice by one thread. The answer holds for this moment
// only.
KeyringState keyringState() {
  std::lock_guard lock(keyringMu);
  return probe(library());
}

Status keyringStore(std::string_view key, std::string_view label, std::string_view secret) {
  std::lock_guard lock(keyringMu);
  const Secret& s = library();
  // Asked again on every call, since the keyring may have been locked or its service stopped since
  // the last one.
  if (auto state = probe(s); !state.available) return fail(Error(state.why));
  // A string_view need not end in a zero byte, which the C calls rely on, so each is copied into a
  // string first.
  std::string k(key), l(label), v(secret);
  Attributes attributes(s, k);
  GError* err = nullptr;
  bool ok =
      s.store(&schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, l.c_str(), v.c_str(), nullptr, &err);
  std::fill(v.begin(), v.end(), '\0');
  if (!ok) return fail(errorf("the keyring did not store it: {}", errorText(s, err)));
  return {};
}

Result<std::optional<std::string>> keyringRead(std::string_view key) {
  std::lock_guard lock(keyringMu);
  const Secret& s = library();
  if (auto state = probe(s); !state.available) return fail(Error(state.why));
  std::string k(key);
  Attributes attributes(s, k);
  GError* err = nullptr;
  gchar* found = s.lookup(&schema(), attributes.get(), nullptr, &err);
  // Checked before the null result, because lookup returns null both for a failure and for a key
  // with no entry; only err tells them apart.
  if (err) return fail(errorf("the keyring did not answer: {}", errorText(s, err)));
  if (!found) return std::optional<std::string>{};
  std::optional<std::string> out(found);
  s.freePassword(found);  // wipes it
  return out;
}

Status keyringForget(std::string_view key) {
  std::lock_guard lock(keyringMu);
  const Secret& s = library();
  if (auto state = probe(s); !state.available) return fail(Error(state.why));
  std::string k(key);
  Attributes attributes(s, k);
  GError* err = nullptr;
  // The returned flag is not used: it is also false when nothing matched, and forgetting an absent
  // key counts as success. Only err marks a failure.
  s.clear(&schema(), attributes.get(), nullptr, &err);
  if (err) return fail(errorf("the keyring did not remove it: {}", errorText(s, err)));
  return {};
}

}  // namespace vorn::platform
