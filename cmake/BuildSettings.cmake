set(PYX_BUILD_VERSION "${PROJECT_VERSION}" CACHE STRING "Version in the banner, the log and the endpoint identity")
set(PYX_BUILD_TAG "" CACHE STRING "Optional text that follows the version")
set(PYX_ANONYMISATION_SALT "k7#Qz!" CACHE STRING "Six printable ASCII characters hashed with every anonymised value")
set(PYX_ENTERPRISE_NUMBER 32473 CACHE STRING "Private enterprise number of our IPFIX elements")

if(NOT PYX_ANONYMISATION_SALT MATCHES "^[ -~][ -~][ -~][ -~][ -~][ -~]$")
    message(FATAL_ERROR "PYX_ANONYMISATION_SALT must be six printable ASCII characters")
endif()
if(NOT PYX_ENTERPRISE_NUMBER MATCHES "^[1-9][0-9]*$" OR PYX_ENTERPRISE_NUMBER GREATER 4294967295)
    message(FATAL_ERROR "PYX_ENTERPRISE_NUMBER must be a positive 32-bit number")
endif()

configure_file(src/Platform/Runtime/BuildSettings.h.in generated/Platform/Runtime/BuildSettings.h @ONLY)
configure_file(packaging/ipfix-elements.xml.in packaging/ipfix-elements.xml @ONLY)
