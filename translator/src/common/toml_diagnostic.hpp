#pragma once
// The report for a faulty configuration document: where it is, the line itself with the spot
// underlined, then what is wrong.

#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace tarnwell {

// `region` locates the fault in `document`; a region spanning lines underlines the rest of its
// first line.
std::string toml_diagnostic(std::string_view document, const toml::source_region& region,
                            std::string_view message);

}  // namespace tarnwell
