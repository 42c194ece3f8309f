# The product's name and version, kept here only: the program's identity (a generated header)
# and the Windows executable's version block are made from them.
set(RD_COMPANY_NAME "dalvenick")
set(RD_PRODUCT_NAME "dalvenick-desktop")
set(RD_VERSION "0.1.3")

if(NOT RD_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "RD_VERSION ${RD_VERSION} is not major.minor.patch")
endif()
set(RD_VERSION_MAJOR ${CMAKE_MATCH_1})
set(RD_VERSION_MINOR ${CMAKE_MATCH_2})
set(RD_VERSION_PATCH ${CMAKE_MATCH_3})

set(RD_PRODUCT_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# rd_product_header(folder): writes folder/remote_desktop_app/shell/product.hpp, the constants
# for C++ code.
function(rd_product_header folder)
  configure_file(${RD_PRODUCT_ROOT}/remote_desktop_app/shell/product.hpp.in
                 ${folder}/remote_desktop_app/shell/product.hpp @ONLY)
endfunction()
