// The Tools view: the companion tools the launcher knows, with their installed and newest
// versions; install, update, open and remove, with each install's progress from the
// "tool-progress" event.
import { useCallback, useEffect, useState } from "react";
import { errorText, invoke, listen, type ToolInfo, type ToolProgress } from "../bridge";
import { Button, ProgressBar } from "../components";
import type { Slot } from "../frame/slot";
import { useRequestCounter } from "../requestCounter";
import "./view.css";
import "./tools.css";

/** The line of a tool not installed yet: its newest version and, when known, its size. */
export function latestLine(tool: ToolInfo): string | null {
  if (!tool.latest_version) return null;
  // The back end sends 0 for a size it does not know.
  const size = tool.size > 0 ? ` · ${(tool.size / 1048576).toFixed(1)} MB` : "";
  return `v${tool.latest_version}${size}`;
}

function without<T>(record: Record<string, T>, key: string): Record<string, T> {
  if (!(key in record)) return record;
  const rest = { ...record };
  delete rest[key];
  return rest;
}

function Tools() {
  const requests = useRequestCounter();
  const [tools, setTools] = useState<ToolInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [progress, setProgress] = useState<Record<string, ToolProgress>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});

  const load = useCallback(async () => {
    const request = requests.next();
    setLoading(true);
    try {
      const list = await invoke("get_tools");
      if (requests.isLatest(request)) setTools(list);
    } catch (reason) {
      console.error("Failed to load the tools:", reason);
    }
    if (requests.isLatest(request)) setLoading(false);
  }, [requests]);

  useEffect(() => {
    load();
    const stop = listen("tool-progress", (event) =>
      setProgress((p) => ({ ...p, [event.id]: event })),
    );
    return () => {
      stop();
      requests.invalidate();
    };
  }, [load, requests]);

  const setError = (id: string, text: string | null) =>
    setErrors((e) => (text === null ? without(e, id) : { ...e, [id]: text }));

  const install = async (id: string) => {
    setError(id, null);
    try {
      await invoke("install_tool", { id });
      await load();
    } catch (reason) {
      setError(id, errorText(reason));
    } finally {
      setProgress((p) => without(p, id));
    }
  };

  const open = (id: string) => {
    setError(id, null);
    invoke("launch_tool", { id }).catch((reason) => setError(id, errorText(reason)));
  };

  const remove = async (id: string) => {
    setError(id, null);
    try {
      await invoke("uninstall_tool", { id });
      await load();
    } catch (reason) {
      setError(id, errorText(reason));
    }
  };

  if (loading && tools.length === 0) {
    return <p className="text-muted">Checking for tools…</p>;
  }

  return (
    <div className="view tools">
      <div className="view-head">
        <div>
          <h1 className="view-title">Tools</h1>
          <p className="view-subtitle">
            Companion apps, downloaded and kept up to date by the launcher.
          </p>
        </div>
        <div className="view-head-actions">
          <button type="button" className="plain-button" onClick={() => load()}>
            Refresh
          </button>
        </div>
      </div>
      <ul className="tool-cards">
        {tools.map((tool) => (
          <ToolCard
            key={tool.id}
            tool={tool}
            progress={progress[tool.id] ?? null}
            error={errors[tool.id] ?? null}
            onInstall={() => install(tool.id)}
            onOpen={() => open(tool.id)}
            onRemove={() => remove(tool.id)}
          />
        ))}
      </ul>
    </div>
  );
}

function ToolCard({
  tool,
  progress,
  error,
  onInstall,
  onOpen,
  onRemove,
}: {
  tool: ToolInfo;
  progress: ToolProgress | null;
  error: string | null;
  onInstall(): void;
  onOpen(): void;
  onRemove(): void;
}) {
  const installed = tool.installed_version !== null;
  const working = progress !== null;
  const latest = installed ? null : latestLine(tool);
  return (
    <li className="card tool-card" data-testid={`tool-${tool.id}`}>
      <div className="tool-card-main">
        <div className="tool-card-body">
          <div className="tool-card-line">
            <span className="tool-name">{tool.name}</span>
            {installed && <span className="tool-version">{`v${tool.installed_version}`}</span>}
            {tool.update_available && (
              <span className="text-gold tool-version">{`v${tool.latest_version} available`}</span>
            )}
          </div>
          <p className="tool-text">{tool.description}</p>
          {latest !== null && <p className="tool-text mono">{latest}</p>}
          {tool.error !== null && (
            <p className="tool-text text-amber">{`Could not check for updates: ${tool.error}`}</p>
          )}
          {error !== null && <p className="tool-text text-red">{error}</p>}
        </div>
        <div className="tool-actions">
          {installed && (
            <button
              type="button"
              className="tv-accent accent-button"
              disabled={working}
              onClick={onOpen}
            >
              Open
            </button>
          )}
          {(!installed || tool.update_available) && (
            <Button disabled={working || !tool.latest_version} onClick={onInstall}>
              {working ? "Working…" : installed ? "Update" : "Install"}
            </Button>
          )}
          {installed && !working && (
            <button
              type="button"
              className="plain-button"
              title="Remove this tool"
              onClick={onRemove}
            >
              Remove
            </button>
          )}
        </div>
      </div>
      {progress && (
        <div className="tool-progress">
          <ProgressBar percent={progress.percent} thin label={`${tool.name} progress`} />
          <p className="tool-text">{progress.message}</p>
        </div>
      )}
    </li>
  );
}

export const ToolsView: Slot = Tools;
