# cmake -DIN=page.html -DOUT=header.h -P embed_page.cmake: the page as
# `constexpr char kPage[]` in a raw string literal.
file(READ ${IN} page)
string(FIND "${page}" ")ADMIN_PAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
file(WRITE ${OUT}.tmp
  "// Generated from page/index.html by embed_page.cmake: do not edit.\n"
  "#pragma once\n"
  "namespace admin {\n"
  "constexpr char kPage[] = R\"ADMIN_PAGE(${page})ADMIN_PAGE\";\n"
  "}  // namespace admin\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
