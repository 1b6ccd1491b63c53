# cmake -DDIR=page -DOUT=header.h -P embed_page.cmake: every file of the page
# folder as `constexpr PageFile kPageFiles[]`, each in a raw string literal,
# with its name and content type.
file(GLOB files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "")
foreach(name IN LISTS files)
  if(NOT name MATCHES "^[a-z0-9_-]+\\.(html|js|css)$")
    message(FATAL_ERROR "${DIR}/${name}: the page's files are named [a-z0-9_-]+ with .html, .js or .css")
  endif()
  file(READ ${DIR}/${name} text)
  string(FIND "${text}" ")ADMIN_PAGE\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${DIR}/${name} contains the raw string delimiter")
  endif()
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    set(type "text/css; charset=utf-8")
  endif()
  string(APPEND body "    {\"${name}\", \"${type}\", R\"ADMIN_PAGE(${text})ADMIN_PAGE\"},\n")
endforeach()
file(WRITE ${OUT}.tmp
  "// Generated from the files of page/ by embed_page.cmake: do not edit.\n"
  "#pragma once\n"
  "namespace admin {\n"
  "struct PageFile {\n"
  "  const char* name;\n"
  "  const char* type;\n"
  "  const char* body;\n"
  "};\n"
  "constexpr PageFile kPageFiles[] = {\n${body}};\n"
  "}  // namespace admin\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
