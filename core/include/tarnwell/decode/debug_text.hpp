#pragma once
// Quoting for diagnostic texts: decode errors reach the log, so control characters are escaped.

#include <cstdio>
#include <string>
#include <string_view>

namespace tarnwell::decode {

// Appends `text` in double quotes with backslash escapes for quotes, backslashes and control
// characters (\t \r \n \0, others as \u{1b}).
inline void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", byte);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace tarnwell::decode
