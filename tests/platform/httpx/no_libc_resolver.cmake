# Host names are looked up through c-ares (src/platform/httpx/resolve.h): a
# static zv that called glibc's resolver would need the NSS modules of the
# glibc it was linked with on every machine it runs on. Fails when an object
# of the HTTP client refers to one of glibc's lookup functions. (The
# executable still holds getaddrinfo: OpenSSL's BIO_lookup refers to it,
# and zv never calls that.)
#   cmake -DNM=<nm> -DOBJDIR=<zv_platform object folder> -P no_libc_resolver.cmake
set(forbidden "^(getaddrinfo|gethostbyname|gethostbyname2|gethostbyname_r|gethostbyname2_r|gethostbyaddr|gethostbyaddr_r|getnameinfo|res_query|res_search|res_init|res_nquery|res_nsearch|res_ninit|__res_query|__res_search|__res_init|__res_nquery|__res_nsearch|__res_ninit)$")

function(check_symbols file)
  execute_process(COMMAND ${NM} ${file} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${file}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    string(REGEX REPLACE "@.*$" "" name "${name}")
    if(name MATCHES "${forbidden}")
      message(FATAL_ERROR "${file} refers to glibc's ${name}")
    endif()
  endforeach()
endfunction()

file(GLOB objects ${OBJDIR}/*.o)
if(NOT objects)
  message(FATAL_ERROR "no objects of the HTTP client under ${OBJDIR}")
endif()
foreach(o IN LISTS objects)
  check_symbols(${o})
endforeach()
list(LENGTH objects n)
message(STATUS "httpx: ${n} objects refer to no glibc lookup function")
