# Writes OUT: one string constant per page template in DIR (name = file name without .html).
# Runs at build time, so an edited template needs no re-configure.
file(GLOB pages ${DIR}/*.html)
list(SORT pages)
set(out "// Generated from cloud/pages/*.html at build time; edit those files.\n")
string(APPEND out "#include \"pages.hpp\"\n\nnamespace korvel::cloud::pages {\n\n")
foreach(page IN LISTS pages)
  get_filename_component(name ${page} NAME_WE)
  file(READ ${page} text)
  string(APPEND out "const std::string_view ${name} = R\"zelpage(${text})zelpage\";\n")
endforeach()
string(APPEND out "\n}  // namespace korvel::cloud::pages\n")
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
