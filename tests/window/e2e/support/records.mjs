// What the browser tests share about the page and the hub's records: the page's command calls as
// they travel to the bridge, a mod as the hub lists it, and an installed hub mod as
// hub_state.json stores it.

/**
 * Records the page's command calls from here on, as they travel to the bridge (the shell's
 * interface object is frozen, so they are read off its requests): `calls(name)` answers the
 * arguments of that command's calls, in order.
 */
export function recordCommands(page) {
  const seen = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/__talvorn__/call")) return;
    try {
      const message = JSON.parse(request.postData() ?? "");
      seen.push({ name: message.cmd, args: message.args });
    } catch {
      // Not a command message.
    }
  });
  return (name) => seen.filter((c) => c.name === name).map((c) => c.args);
}

/** A content mod as the hub's mod list answers it, with plain defaults. */
export function hubMod(slug, overrides = {}) {
  return {
    id: `id-${slug}`,
    slug,
    name: `${slug} name`,
    type: "content",
    category: "textures",
    summary: `${slug} summary`,
    cover_url: null,
    map_code: null,
    nsfw: false,
    author: "ana",
    author_avatar: null,
    download_count: 12,
    rating_mean: null,
    rating_count: 0,
    ...overrides,
  };
}

/** An installed hub mod with plain defaults. */
export function installedMod(slug, overrides = {}) {
  return {
    slug,
    name: `${slug} mod`,
    release_id: `rel-${slug}`,
    version: "1.0",
    sha256: "ab".repeat(32),
    containers: [`${slug}_P`],
    summary: null,
    author: "ana",
    category: null,
    installed_at: 1767225600,
    signature_verified: true,
    container_hashes: {},
    signer_fingerprint: null,
    published_by: null,
    signature_notice: null,
    map_code: null,
    map_files_kept: true,
    ...overrides,
  };
}
