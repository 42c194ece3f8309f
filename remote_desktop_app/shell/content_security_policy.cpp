#include "remote_desktop_app/shell/content_security_policy.hpp"

#include <cstddef>

namespace remote_desktop_app::shell {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The directive's name: its first token, compared without regard to ASCII case.
bool names_directive(std::string_view directive, std::string_view name) {
  std::size_t start = 0;
  while (start < directive.size() && is_space(directive[start]))
    ++start;
  std::size_t end = start;
  while (end < directive.size() && !is_space(directive[end]))
    ++end;
  if (end - start != name.size())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = directive[start + i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i])
      return false;
  }
  return true;
}

}  // namespace

std::string complete_policy(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out;
  out.reserve(policy.size() + hashes.size() * 54);
  bool done = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos)
      end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    // Only the first script-src counts; a repeated one is ignored by the browser.
    if (!done && names_directive(directive, "script-src")) {
      while (!directive.empty() && is_space(directive.back()))
        directive.remove_suffix(1);
      out += directive;
      for (const std::string_view hash : hashes) {
        out += ' ';
        out += hash;
      }
      out += policy.substr(start + directive.size(), end - start - directive.size());
      done = true;
    } else {
      out += directive;
    }
    if (end == policy.size())
      break;
    out += ';';
    start = end + 1;
  }
  return out;
}

}  // namespace remote_desktop_app::shell
