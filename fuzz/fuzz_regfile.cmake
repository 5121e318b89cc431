# The registry file's text form, built from the platform's own sources (it is private to
# the platform library).
kiv_add_fuzzer(NAME fuzz_regfile
               SOURCES fuzz_regfile.cpp ${PROJECT_SOURCE_DIR}/platform/posix/src/registry_format.cpp
                       ${PROJECT_SOURCE_DIR}/platform/posix/src/com_text.cpp)
