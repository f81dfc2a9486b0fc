/*
 * Fetches the manifest of the latest mod set and its detached signature from the release server,
 * checks one against the other with the server's release key, and parses the manifest. A signature
 * that does not verify is no error here: the set is still answered with its flag false, so a
 * caller must test the flag before installing from it.
 */
#include "talvorn/hub/code_mod_set.hpp"

#include <span>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/hub/hub_client.hpp"
#include "talvorn/hub/signatures.hpp"

namespace talvorn::hub {

namespace {

using Fail = tl::unexpected<std::string>;

// The whole body of a GET without authorisation; the status is not looked at.
tl::expected<std::string, std::string> get_body(const http::Client& client, std::string url,
                                                std::uint64_t max_size) {
    http::Request request;
    request.url = std::move(url);
    auto response = client.send(request);
    if (!response) return Fail(http::to_string(response.error()));
    auto body = response->read_all(max_size);
    if (!body) return Fail(http::to_string(body.error()));
    return std::move(*body);
}

}  // namespace

std::string code_mods_root(const game::ReleaseServer& server) {
    return server.root + "/mods";
}

tl::expected<SignedCodeModSet, std::string> fetch_signed_code_mod_set(
    const game::ReleaseServer& server) {
    auto client = hub_client();
    if (!client) return Fail(client.error());
    const std::string root = code_mods_root(server);

    auto manifest = get_body(*client, root + "/latest/manifest.json", max_code_mod_manifest);
    if (!manifest) return Fail(manifest.error());
    auto signature = get_body(*client, root + "/latest/manifest.json.sig", max_code_mod_signature);
    if (!signature) return Fail(signature.error());

    // The signature covers the bytes as they arrived, so the check runs on the raw body and not on
    // parsed or rewritten JSON. The span only views `manifest`, which has to stay unchanged until
    // the check is done.
    const std::span<const std::uint8_t> signed_bytes = bytes::as_bytes(*manifest);
    auto verified = verify_detached_signature(signed_bytes, *signature, server.release_key);
    if (!verified) return Fail(verified.error());

    auto parsed = json::read_text<CodeModsManifest>(*manifest);
    if (!parsed) return Fail("Bad manifest: " + parsed.error().to_string());
    return SignedCodeModSet{std::move(*parsed), *verified};
}

}  // namespace talvorn::hub
