# Build identity: fixed when the executable is built. Release builds pass their own values
# with -D; the defaults are those of the shipped build.
set(KORVALUNE_PRODUCT "korvalune-m" CACHE STRING "Edition: korvalune or korvalune-m")
set(KORVALUNE_DISTRIBUTION "domestic" CACHE STRING "Distribution: domestic or global")
set(KORVALUNE_BRAND_NAME "Norvessa" CACHE STRING "Brand display name of the companion-managed edition")
set(KORVALUNE_AGENT_BRAND_NAME "Norvessa" CACHE STRING "Display name of the companion row of the agent catalog")
set(KORVALUNE_PAYLOAD_DIR_NAME "Ostrivane" CACHE STRING "Directory of the companion workspace payload")
set(KORVALUNE_PAYLOAD_EXE_NAME "Ostrivane.exe" CACHE STRING "Executable of the companion workspace payload")
set(KORVALUNE_PAYLOAD_BUNDLE_ID "com.ostrivane.ostrivane" CACHE STRING "Bundle id of the companion workspace")
set(KORVALUNE_HOST_BUNDLE_ID "com.ostrivane.ostrivane.host" CACHE STRING "Bundle id of the workspace's host")
set(KORVALUNE_VERSION "2026.7.20.2-r1-567-g4263262f" CACHE STRING "Version text of the build")
# The cloud transcription host. Developer builds use a reserved name that never resolves, so a
# developer machine never sends audio anywhere by accident; release builds set the real host.
set(KORVALUNE_CLOUD_STT_HOST "stt.lumenvale.invalid" CACHE STRING "Host of the cloud transcription service")

configure_file(${CMAKE_SOURCE_DIR}/src/product/build_identity.h.in
               ${CMAKE_BINARY_DIR}/generated/product/build_identity.h @ONLY)
# The generated header on its own, below every folder: "product/build_identity.h".
add_library(korvalune_build_identity INTERFACE)
target_include_directories(korvalune_build_identity INTERFACE ${CMAKE_BINARY_DIR}/generated)
