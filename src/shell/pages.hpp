#pragma once
// The page files (the build of frontend/) built into the program, served at their paths from the
// root of the page set: /index.html, /assets/..., /login-bg.jpg.
#include <span>
#include <string_view>

namespace vorn::shell {

struct PageFile {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// The files embedded at build time, sorted by path.
std::span<const PageFile> embeddedPages();

// The file for a request path ("/" and "" mean "/index.html"; a query or fragment is ignored), or
// nullptr.
const PageFile* findPage(std::span<const PageFile> pages, std::string_view path);

// The content type to serve a file with, from its extension; scripts as text/javascript, which
// module scripts require.
std::string_view contentTypeFor(std::string_view path);

}  // namespace vorn::shell
