#pragma once
// The one check of an IPChangeConfig before anything changes on a server.
#include "core/error.hpp"
#include "ipchange/records.hpp"

namespace vorn::ipchange {

// Every address (old, new, internal) a well-formed dotted IPv4; the three old addresses distinct,
// the three new ones distinct, and no new address equal to another server's old one (a server may
// keep its address). The error names the field by its JSON path: "newIPs.sbc: ...".
Status checkConfig(const IPChangeConfig& config);

}  // namespace vorn::ipchange
