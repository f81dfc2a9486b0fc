// Routes of a fake release server, for startFakeServer: the signed runtime release, the signed
// set of code mods and the companion tools' releases, as the launcher fetches them below its
// release root.

import { createHash } from "node:crypto";
import { makeZip } from "./zip.mjs";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/**
 * The runtime release under "{prefix}/runtime/latest": `manifest.json`, its detached signature
 * made with `keys` (see signing.mjs) and `runtime.zip`. `files` maps paths below the game's
 * binaries folder to their content. Options: `config` (paths the manifest marks as the player's
 * configuration), `signWith` (other keys, for a signature that does not verify).
 */
export function runtimeRoutes({
  keys,
  version = "1.4.0",
  ue4ssVersion = "3.0.1",
  files = {
    "dwmapi.dll": "loader",
    "ue4ss/UE4SS-settings.ini": "[General]\n",
    "ue4ss/Mods/mods.txt": "",
  },
  config = [],
  signWith = keys,
  prefix = "",
}) {
  const manifest = Buffer.from(
    JSON.stringify(
      {
        version,
        ue4ss_version: ue4ssVersion,
        files: Object.entries(files).map(([path, content]) => ({
          path,
          sha256: sha256(Buffer.from(content)),
          size: Buffer.byteLength(content),
          ...(config.includes(path) ? { config: true } : {}),
        })),
      },
      null,
      2,
    ),
  );
  const archive = makeZip(files);
  const root = `${prefix}/runtime/latest`;
  return {
    [`GET ${root}/manifest.json`]: () => ({ body: manifest }),
    [`GET ${root}/manifest.json.sig`]: () => ({ body: signWith.sign(manifest) }),
    [`GET ${root}/runtime.zip`]: () => ({ body: archive }),
  };
}

/**
 * One tool's latest release under "{prefix}/tools/{id}/latest": its manifest and the program it
 * names, served from `serverUrl` (the fake's own address).
 */
export function toolRoutes({ serverUrl, id, version = "1.0.0", exe = "tool.sh", content = "#!/bin/sh\n", prefix = "" }) {
  const bytes = Buffer.from(content);
  const download = `${prefix}/downloads/${id}/${version}/${exe}`;
  return {
    [`GET ${prefix}/tools/${id}/latest/manifest.json`]: () => ({
      json: { version, exe, url: serverUrl + download, sha256: sha256(bytes), size: bytes.length },
    }),
    [`GET ${download}`]: () => ({ body: bytes }),
  };
}

/** The code mods a multiplayer game needs. */
export const MULTIPLAYER_MODS = ["TALVORNCore", "TALVORNLevelLoader", "TALVORNLobby", "TALVORNHud"];

/**
 * The signed set of code mods under "/mods/latest", signed with `keys`, with one archive per mod
 * (by default the multiplayer mods), served from `serverUrl` (the fake's own address).
 */
export function codeModSetRoutes(serverUrl, keys, ids = MULTIPLAYER_MODS) {
  const routes = {};
  const mods = ids.map((id) => {
    const archive = makeZip({ [`${id}/Scripts/main.lua`]: `-- ${id}\n` });
    const path = `/downloads/mods/${id}.zip`;
    routes[`GET ${path}`] = () => ({ body: archive });
    return {
      id,
      file: `${id}.zip`,
      sha256: sha256(archive),
      size: archive.length,
      url: serverUrl + path,
      version: "1.0.0",
      summary: `${id} for multiplayer`,
      category: "multiplayer",
      default: false,
    };
  });
  const manifest = Buffer.from(JSON.stringify({ schema_version: 1, set_version: "7", mods }, null, 2));
  routes["GET /mods/latest/manifest.json"] = () => ({ body: manifest });
  routes["GET /mods/latest/manifest.json.sig"] = () => ({ body: keys.sign(manifest) });
  return routes;
}
