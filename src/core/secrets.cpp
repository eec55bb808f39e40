#include "core/secrets.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vorn {

namespace {

// Bytes outside ASCII count as neither letter nor digit, so they do not block a match.
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A form this long is hidden wherever it stands (glued to an option: -pSECRET, --password=SECRET);
// a shorter one only where it stands as a whole.
constexpr size_t kHiddenWherever = 6;

// True when `form` found at `pos` of `text` stands as a whole: a letter or digit at its edge is
// not glued to another one (so that a password "1" leaves "status 1x" and "10" alone).
bool standsAlone(std::string_view text, size_t pos, std::string_view form) {
  if (form.size() >= kHiddenWherever) return true;
  if (alnum(form.front()) && pos > 0 && alnum(text[pos - 1])) return false;
  size_t end = pos + form.size();
  if (alnum(form.back()) && end < text.size() && alnum(text[end])) return false;
  return true;
}

}  // namespace

SecretSet& SecretSet::add(std::string_view value) {
  if (value.empty()) return *this;
  std::string quoted = shellQuote(value);
  for (std::string form : {std::string(value), quoted, shellQuote(quoted)}) {
    if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
  }
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return *this;
}

SecretSet& SecretSet::add(std::span<const std::string> values) {
  for (const auto& v : values) add(v);
  return *this;
}

std::string SecretSet::hide(std::string_view text) const {
  std::string out(text);
  for (const std::string& form : forms_) {
    size_t pos = 0;
    while ((pos = out.find(form, pos)) != std::string::npos) {
      if (!standsAlone(out, pos, form)) {
        // Advances one byte only, as a valid match may overlap the rejected one.
        ++pos;
        continue;
      }
      out.replace(pos, form.size(), "***");
      // Stepping over the asterisks keeps a form such as "*" from matching its own replacement
      // forever.
      pos += 3;
    }
  }
  return out;
}

std::string SecretSet::hideCommand(std::string_view command) const {
  return hide(maskPasswordOptions(command));
}

size_t SecretSet::unfinished(std::string_view text) const {
  size_t keep = 0;
  for (const std::string& form : forms_) {
    // Starts one short of the whole form, which would be finished. Form "secret" and text "log
    // sec" give 3.
    for (size_t n = std::min(form.size() - 1, text.size()); n > keep; --n) {
      if (text.ends_with(std::string_view(form).substr(0, n))) {
        keep = n;
        break;
      }
    }
  }
  return keep;
}

}  // namespace vorn
