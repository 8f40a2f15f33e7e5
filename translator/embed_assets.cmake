# Writes OUT, a C++ source defining tarnwell::status::kPageHtml, kPageScript and kPageStyle from
# the files HTML, SCRIPT and STYLE, as raw string literals. Run by the build (cmake -P) whenever
# one of them changes.
set(delimiter "tarnwell_asset")
set(body "// Generated from translator/src/telemetry/status_page/ by embed_assets.cmake.\n")
string(APPEND body "#include \"telemetry/status_page_assets.hpp\"\n\nnamespace tarnwell::status {\n")
foreach(pair "kPageHtml;${HTML}" "kPageScript;${SCRIPT}" "kPageStyle;${STYLE}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${file}" content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains )${delimiter}\", which would end its literal")
  endif()
  string(APPEND body "extern const std::string_view ${name};\n")
  string(APPEND body "const std::string_view ${name} = R\"${delimiter}(${content})${delimiter}\";\n")
endforeach()
string(APPEND body "}  // namespace tarnwell::status\n")
file(WRITE "${OUT}" "${body}")
