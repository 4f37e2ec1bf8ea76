# Debian's hardening (the `hardening=+all` feature set of dpkg-buildflags: fortified libc calls,
# stack protector, format checks, read-only relocations bound at start, a position-independent
# executable) for the optimized builds the package and a release are made from. The sanitizer
# and fuzz builds bring their own instrumentation, and a Windows executable has no ELF
# relocations to protect, so those go without.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT KOV_SANITIZE
   AND NOT KOV_FUZZ AND NOT WIN32)
  set(kov_harden_default ON)
else()
  set(kov_harden_default OFF)
endif()
option(KOV_HARDEN "Build with the hardening flags of dpkg-buildflags (hardening=+all)"
       ${kov_harden_default})

if(KOV_HARDEN)
  find_program(KOV_DPKG_BUILDFLAGS dpkg-buildflags)
  if(KOV_DPKG_BUILDFLAGS)
    # The flags as this system's dpkg gives them (it knows what the compiler already does by
    # default); optimization, debug information and the build path stay the build type's own.
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${KOV_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-(g|O.*|f(file|debug|macro)-prefix-map=.*)$")
      set(kov_hardening_${kind} ${flags})
    endforeach()
  else()
    # The same set where dpkg is not installed.
    set(kov_hardening_CPPFLAGS -D_FORTIFY_SOURCE=2)
    set(kov_hardening_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
    set(kov_hardening_LDFLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
  add_compile_options(${kov_hardening_CPPFLAGS} ${kov_hardening_CXXFLAGS})
  add_link_options(${kov_hardening_LDFLAGS})
  # dpkg leaves PIE to compilers that build it by default; asked for, every compiler builds it.
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  string(JOIN " " kov_hardening_text ${kov_hardening_CPPFLAGS} ${kov_hardening_CXXFLAGS}
              ${kov_hardening_LDFLAGS})
  message(STATUS "Hardening: ${kov_hardening_text} and PIE")
endif()
