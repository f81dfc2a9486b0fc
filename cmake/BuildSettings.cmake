# Deployment values. They belong to whoever ships the launcher, so no real value is built in:
# the addresses default to hosts under the reserved .invalid domain and the keys default to
# empty, which makes an unconfigured build refuse every signed install and every self-update.
set(TALVORN_HUB_ROOT "https://hub.talvorn.invalid/api/v1" CACHE STRING "Root of the hub's JSON API")
set(TALVORN_RELEASE_ROOT "https://releases.talvorn.invalid" CACHE STRING "Root of the release server")
set(TALVORN_SITE_URL "https://talvorn.invalid" CACHE STRING "The maker's site (changelog, self-update feed, the page's links and hub images)")
set(TALVORN_CHAT_INVITE "https://talvorn.invalid/discord" CACHE STRING "The community chat invite the page's \"Join Discord\" opens")
set(TALVORN_RELEASE_PUBKEY "" CACHE STRING "Ed25519 release key, base64 of the 32 raw key bytes")
set(TALVORN_UPDATE_PUBKEY "" CACHE STRING "minisign public key of the self-update: base64 of the key file text (152 characters)")
set(TALVORN_USMAP_IMAGE "" CACHE FILEPATH "Mappings file carried in the executable (empty: the stand-in image)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/talvorn/build_config.hpp @ONLY)
