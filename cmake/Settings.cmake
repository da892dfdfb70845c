# Build-time settings of a deployment. Each one can be overridden on the cmake command line.

# 16-byte IV of encrypted request parameters, as four 32-bit words; pages that encrypt
# parameters use the same value.
set(QUILLAR_PARAMETER_IV "0x51A7C3E2,0x9B04D1F6,0x3C58E7A9,0x0D62B4F1" CACHE STRING
    "Parameter IV as four 32-bit words")
# Name space of the machine identifier (version-5 UUID), as four 32-bit words.
set(QUILLAR_MACHINE_ID_NAMESPACE "0x6B3F29D4,0xA17C4E05,0x8E2D9B61,0xC45F0A37" CACHE STRING
    "Machine-id UUID name space as four 32-bit words")

# Secret shared by every program of the system and mixed into the hash of inter-process
# records: 71 bytes, no zero byte, no quote or backslash. Never logged.
set(QUILLAR_IPC_SECRET "Kq7vR2mX9pL4wT8zN1bF6hJ3cY5sD0gA-uE.iO~oP=aS+dG_fH!jK@lZ.xC*vB(nM)Q4r7T" CACHE STRING
    "Shared secret of the inter-process records (71 bytes)")
string(LENGTH "${QUILLAR_IPC_SECRET}" quillar_secret_length)
if(NOT quillar_secret_length EQUAL 71)
  message(FATAL_ERROR "QUILLAR_IPC_SECRET must be 71 bytes long, not ${quillar_secret_length}")
endif()

if(QUILLAR_SANITIZE)
  add_compile_options(-fsanitize=${QUILLAR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLAR_SANITIZE})
endif()

# Source file names in log lines are the bare file names.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(QUILLAR_BUILD_FUZZ)
  # Coverage instrumentation for every library; the fuzz executables add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
