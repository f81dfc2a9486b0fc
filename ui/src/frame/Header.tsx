import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import { useRequestCounter } from "../requestCounter";
import { onRuntimeChanged } from "../runtimeEvents";
import type { Slot } from "./slot";

interface Versions {
  launcher: string | null;
  ue4ss: string | null;
}

/**
 * The launcher's and the UE4SS version, asked together at start and again after every change of
 * the runtime; an item whose call fails is left out, and the UE4SS version only shows while UE4SS
 * is installed.
 */
async function loadVersions(): Promise<Versions> {
  const [build, status] = await Promise.allSettled([
    invoke("get_build_info"),
    invoke("get_install_status"),
  ]);
  return {
    launcher: build.status === "fulfilled" ? build.value.launcher_version : null,
    ue4ss:
      status.status === "fulfilled" && status.value.ue4ss_installed && status.value.ue4ss_version
        ? status.value.ue4ss_version
        : null,
  };
}

export function Header({ accountControl: AccountControl }: { accountControl: Slot }) {
  const [versions, setVersions] = useState<Versions>({ launcher: null, ue4ss: null });
  const requests = useRequestCounter();
  useEffect(() => {
    const read = () => {
      const request = requests.next();
      loadVersions().then((v) => requests.isLatest(request) && setVersions(v));
    };
    read();
    const stop = onRuntimeChanged(read);
    return () => {
      stop();
      requests.invalidate();
    };
  }, [requests]);
  const ue4ss = versions.ue4ss === null ? null : `UE4SS v${versions.ue4ss}`;
  return (
    <header className="header">
      <span className="pulse-dot pulse-dot-green" aria-hidden="true" />
      <span className="header-game">Halo Campaign Evolved</span>
      {versions.launcher !== null && (
        <span className="header-version">{`TALVORN v${versions.launcher}`}</span>
      )}
      {ue4ss !== null && (
        <span className="header-ue4ss" title={ue4ss}>
          {ue4ss}
        </span>
      )}
      <span className="header-account">{AccountControl && <AccountControl />}</span>
    </header>
  );
}
