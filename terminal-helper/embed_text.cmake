# Writes the helper's source text and property list template as byte arrays
# into a C++ file for the desktop, which builds the helper itself in
# development builds. Run with -DSOURCE= -DTEMPLATE= -DIDENTIFIER= -DOUTPUT=.
function(kelto_bytes_of file out)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('[^']*',){16})" "\\1\n    " bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

kelto_bytes_of(${SOURCE} source_bytes)
kelto_bytes_of(${TEMPLATE} template_bytes)
file(SIZE ${SOURCE} source_size)
file(SIZE ${TEMPLATE} template_size)
file(WRITE ${OUTPUT}.tmp
"// Generated from terminal-helper/ at build time.
#include \"runtime/terminal/terminal_helper/embedded_helper.hpp\"

namespace kelto::terminal_helper::embedded {
namespace {
constexpr char kSource[] = {
    ${source_bytes}'\\0'};
constexpr char kTemplate[] = {
    ${template_bytes}'\\0'};
}  // namespace

std::string_view helper_source() { return {kSource, ${source_size}}; }
std::string_view property_list_template() { return {kTemplate, ${template_size}}; }
std::string_view development_identifier() { return \"${IDENTIFIER}\"; }

}  // namespace kelto::terminal_helper::embedded
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
