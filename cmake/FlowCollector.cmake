# Compiles the collector's kernel programs, whatever the C++ compiler is, and embeds them in the library pyx.
find_program(BPF_COMPILER NAMES clang clang-14 REQUIRED)

set(probes_source ${PROJECT_SOURCE_DIR}/src/Platform/FlowCollector/bpf/Probes.c)
set(probes ${PROJECT_BINARY_DIR}/generated/Probes)

# -g gives the type information by which the kernel's structures are matched at load time.
add_custom_command(
    OUTPUT ${probes}.o
    COMMAND ${BPF_COMPILER} -target bpf -O2 -g -Wall -Wextra -Werror -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
            -I${PROJECT_SOURCE_DIR}/src -idirafter /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}
            -MD -MF ${probes}.d -c ${probes_source} -o ${probes}.o
    DEPENDS ${probes_source}
    DEPFILE ${probes}.d
    VERBATIM)

file(CONFIGURE OUTPUT ${probes}.cpp @ONLY CONTENT [[
asm(R"(
    .pushsection .rodata
    .balign 8
    .global kProbesBegin, kProbesEnd
kProbesBegin:
    .incbin "@probes@.o"
kProbesEnd:
    .popsection
)");
]])
set_source_files_properties(${probes}.cpp PROPERTIES OBJECT_DEPENDS ${probes}.o)
target_sources(pyx PRIVATE ${probes}.cpp)
target_link_libraries(pyx PUBLIC resolv)
