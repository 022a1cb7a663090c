# The error codes the core and the page share come from one list, src/util/error_codes.json,
# which the page reads as well (ui/src/errors.ts): each code the page is told of maps its name
# ("disk_full") to the enumerator the core decides on (kDiskFull); "unsent" holds the codes the
# page never sees. Here it becomes util/error_codes.hpp: the enum and the name of each code.
function(tessary_error_codes out_dir)
  set(codes_json ${CMAKE_SOURCE_DIR}/src/util/error_codes.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${codes_json})
  file(READ ${codes_json} vocabulary)
  # kOther first: a code nobody set is kOther.
  string(JSON about GET "${vocabulary}" unsent kOther)
  set(enumerators "  kOther,  // ${about}\n")
  set(cases "    case ErrorCode::kOther:\n      return nullptr;\n")
  set(seen kOther)
  set(names "")
  string(JSON unsent_count LENGTH "${vocabulary}" unsent)
  math(EXPR last "${unsent_count} - 1")
  foreach(i RANGE ${last})
    string(JSON enumerator MEMBER "${vocabulary}" unsent ${i})
    if(enumerator STREQUAL "kOther")
      continue()
    endif()
    string(JSON about GET "${vocabulary}" unsent ${enumerator})
    string(APPEND enumerators "  ${enumerator},  // ${about}\n")
    string(APPEND cases "    case ErrorCode::${enumerator}:\n      return nullptr;\n")
    list(APPEND seen ${enumerator})
  endforeach()
  string(JSON count LENGTH "${vocabulary}" codes)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name MEMBER "${vocabulary}" codes ${i})
    string(JSON enumerator GET "${vocabulary}" codes ${name} enum)
    string(JSON about GET "${vocabulary}" codes ${name} about)
    if(NOT name MATCHES "^[a-z][a-z_]*$" OR NOT enumerator MATCHES "^k[A-Z][A-Za-z]*$")
      message(FATAL_ERROR "error_codes.json: unusable code ${name} -> ${enumerator}")
    endif()
    if(enumerator IN_LIST seen)
      message(FATAL_ERROR "error_codes.json: ${enumerator} is named twice")
    endif()
    list(APPEND seen ${enumerator})
    string(APPEND enumerators "  ${enumerator},  // ${about}\n")
    string(APPEND cases "    case ErrorCode::${enumerator}:\n      return \"${name}\";\n")
    string(APPEND names "    {ErrorCode::${enumerator}, \"${name}\"},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out_dir}/util/error_codes.hpp
       CONTENT [[#pragma once
// Generated from src/util/error_codes.json; do not edit.

namespace tessary {

// What the program may do about an error. The page sees the message, and the code's name for
// the codes it is told of (page_code).
enum class ErrorCode {
@enumerators@};

// The name a transport or an event sends beside the message ({"err": message, "code": name}), so
// that the page can tell the person what happened in their language; nullptr for the codes whose
// answer stays the message alone.
constexpr const char* page_code(ErrorCode code) {
  switch (code) {
@cases@  }
  return nullptr;
}

// Every code the page is told of, with its name.
struct PageCodeName {
  ErrorCode code;
  const char* name;
};
inline constexpr PageCodeName kPageCodes[] = {
@names@};

}  // namespace tessary
]] @ONLY)
endfunction()
