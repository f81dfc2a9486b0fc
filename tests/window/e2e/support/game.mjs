// A stand-in game folder for the browser tests: the layout the launcher recognises as the game
// (Duvivorar/Binaries/Win64 and Duvivorar/Content/Paks), optionally with UE4SS installed, and a
// launch script that records each start, for launch method "exe" (the Steam method would run
// xdg-open on the test machine).

import { randomBytes } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";

/**
 * Makes the game under `folder`. Options: `ue4ss` (the loader, the ue4ss folder and its settings
 * file, and a Mods folder). Answers {root, binaries, paks, exe, settings, launches(), running()},
 * where `settings` is a launcher_settings.json that starts `exe`, `launches()` counts its starts,
 * and `running()` tells whether a process of `exe` is still there, as the launcher sees it: the
 * script records its start before it ends, and until it has ended the launcher takes the game for
 * running and holds back changes to the game folder.
 */
export function makeGame(folder, { ue4ss = false } = {}) {
  const root = join(folder, "Halo Campaign Evolved");
  const binaries = join(root, "Duvivorar", "Binaries", "Win64");
  const paks = join(root, "Duvivorar", "Content", "Paks");
  mkdirSync(binaries, { recursive: true });
  mkdirSync(paks, { recursive: true });
  if (ue4ss) {
    writeFileSync(join(binaries, "dwmapi.dll"), "loader");
    mkdirSync(join(binaries, "ue4ss", "Mods"), { recursive: true });
    writeFileSync(join(binaries, "ue4ss", "UE4SS-settings.ini"), "[General]\n");
  }
  const marker = join(folder, "launches.log");
  // A name of its own: the launcher takes any process of its game program's name for the running
  // game, and the stand-in game of a test running beside this one (or a process started under
  // that name on purpose) must not count as this test's game.
  const exe = join(folder, `start-game-${randomBytes(4).toString("hex")}.sh`);
  writeFileSync(exe, `#!/bin/sh\necho started >> '${marker}'\n`);
  chmodSync(exe, 0o755);
  return {
    root,
    binaries,
    paks,
    exe,
    settings: {
      launch_method: "exe",
      custom_exe_path: exe,
      install_path: null,
      show_ue4ss_console: false,
    },
    launches: () =>
      existsSync(marker) ? readFileSync(marker, "utf8").split("\n").filter(Boolean).length : 0,
    running: () => processArguments().some((args) => args.some((a) => basename(a) === basename(exe))),
  };
}

/** The arguments of every process this user can read, from /proc (a process that has ended,
 * even one not yet reaped, has none). */
function processArguments() {
  const all = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(pid)) continue;
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
      if (args.length > 0) all.push(args);
    } catch {
      // The process ended while the list was read.
    }
  }
  return all;
}
