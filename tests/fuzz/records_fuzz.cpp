// Record decoding of the operations' arguments and of imported files: any text either decodes or is
// refused with an error, and what decodes encodes to a text that decodes to the same record.
#include <map>
#include <string>

#include "app/files.hpp"
#include "fuzz.hpp"
#include "hub/records.hpp"
#include "ipchange/records.hpp"
#include "models/json.hpp"
#include "models/server.hpp"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  auto first = vorn::json::parse<T>(text);
  if (!first) {
    VORN_FUZZ_CHECK(!first.error().text().empty(), "a refusal says why");
    return;
  }
  std::string encoded = vorn::json::encode(*first);
  auto second = vorn::json::parse<T>(encoded);
  VORN_FUZZ_CHECK(second.has_value(), encoded.c_str());
  VORN_FUZZ_CHECK(vorn::json::encode(*second) == encoded, encoded.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = vorn::fuzz::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      roundTrip<vorn::ServerConfig>(text);
      break;
    case 1:
      roundTrip<std::map<std::string, vorn::ServerConfig>>(text);
      break;
    case 2:
      roundTrip<vorn::hub::HubExpansionConfig>(text);
      break;
    case 3:
      roundTrip<vorn::hub::HubInstallConfig>(text);
      break;
    case 4:
      roundTrip<vorn::ipchange::IPChangeConfig>(text);
      break;
    default: {
      // an imported server configuration file
      auto file = vorn::files::decodeServerConfigFile(text);
      if (!file) break;
      std::string encoded = vorn::files::encodeServerConfigFile(*file);
      auto again = vorn::files::decodeServerConfigFile(encoded);
      VORN_FUZZ_CHECK(again.has_value(), encoded.c_str());
      VORN_FUZZ_CHECK(vorn::files::encodeServerConfigFile(*again) == encoded, encoded.c_str());
    }
  }
  return 0;
}
