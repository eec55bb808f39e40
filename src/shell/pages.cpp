/*
 * Maps a request path to a page file, and a file's path to its content type. The server passes the
 * found file's own path to the second step, so "/" is typed as HTML through "/index.html".
 */
#include "shell/pages.hpp"

#include <array>
#include <utility>

namespace vorn::shell {

const PageFile* findPage(std::span<const PageFile> pages, std::string_view path) {
  // Cut before the root check, so "/?x=1" becomes "/" and still finds the index.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  // Exact, case-sensitive match; the result points into the caller's span.
  for (const auto& p : pages)
    if (p.path == path) return &p;
  return nullptr;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = path.rfind('.');
  // A dot before a later slash is no extension: "/a.b/c" falls through, "/app.min.js" gives ".js".
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace vorn::shell
