/*
 * Holds the fixed service tables for four kinds of cluster server and hands each one out as a
 * read-only span. The arrays live for the whole run, so a caller may keep a span, and a row added
 * to a table reaches callers through the span's size.
 */
#include "cluster/services.hpp"

namespace vorn::cluster {

namespace {

// Two rows share the process name java, so only the ports tell them apart: 9004|9005 against 9876.
constexpr Service kCM[] = {
    {"DM Server (Java)", "java", "9004|9005", 2},
    {"MySQL", "mysql", "3306", 1},
    {"Redis", "redis", "6379", 1},
    {"Nginx", "nginx", "80|443", 2},
    {"Prometheus", "prometheus", "9090", 1},
    {"Node Exporter", "node_expor", "9100", 1},
    {"RocketMQ (Java)", "java", "9876", 1},
    {"FRPS", "frps", "11012", 1},
    {"MinIO", "minio", "9000", 1},
};

// The last number counts sockets over the whole port pattern: Nginx needs two across 80|443, while
// RTPEngine is content with one on 7890 or 7891.
constexpr Service kSBC[] = {
    {"Nginx", "nginx", "80|443", 2},
    {"MySQL", "mysql", "3306", 1},
    {"OpenSIPS", "opensips", "5060|5061", 2},
    {"UDP Proxy", "udpproxy", "8111", 1},
    {"Redis", "redis", "6379", 1},
    {"RTPEngine", "rtpengine", "7890|7891", 1},
    {"TURN Server", "turnserver", "11009", 1},
    {"Node Exporter", "node_expor", "9100", 1},
    {"Cluster API", "clusterapi", "8081", 1},
    {"DM Cluster (Java)", "java", "9008", 1},
};

constexpr Service kProxy[] = {
    {"Nginx", "nginx", "80|443", 2},
    {"MySQL", "mysql", "3306", 1},
    {"NDB MGMD", "ndb_mgmd", "1186", 1},
    {"OpenSIPS", "opensips", "5060|5061", 2},
    {"RTPEngine", "rtpengine", "7890|7891", 1},
    {"Node Exporter", "node_expor", "9100", 1},
    {"Cluster API", "clusterapi", "8081", 1},
    {"DM Cluster (Java)", "java", "9008", 1},
};

constexpr Service kHub[] = {
    {"Nginx", "nginx", "80|443", 2},
    {"Docker", "dockerd", "2375", 1},
    {"Node Exporter", "node_expor", "9100", 1},
    {"Cluster API", "clusterapi", "8081", 1},
    {"DM Cluster (Java)", "java", "9008", 1},
};

}  // namespace

std::span<const Service> cmServices() {
  return kCM;
}
std::span<const Service> sbcServices() {
  return kSBC;
}
std::span<const Service> proxyServices() {
  return kProxy;
}
std::span<const Service> hubServices() {
  return kHub;
}

}  // namespace vorn::cluster
