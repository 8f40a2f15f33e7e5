#pragma once
// The status page's files, embedded at build time from telemetry/status_page/ (see
// translator/embed_assets.cmake), so that the page needs no file on disk and no other host.

#include <string_view>

namespace tarnwell::status {

extern const std::string_view kPageHtml;
extern const std::string_view kPageScript;
extern const std::string_view kPageStyle;

}  // namespace tarnwell::status
