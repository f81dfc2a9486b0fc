// The Tools view: the companion tools the launcher knows, with their installed and newest
// versions; install, update, open and remove, with each install's progress from the
// "tool-progress" event.
import { useCallback, useEffect, useState } from "react";
import { errorText, invoke, type ToolInfo, type ToolProgress } from "../bridge";
import { Button, ProgressBar } from "../components";
import type { Slot } from "../frame/slot";
import { useRequestCounter } from "../requestCounter";
import {
  forgetInstallJob,
  onInstallJobFinished,
  startInstallJob,
  useInstallJobs,
  type JobState,
} from "../stores/installJobs";
import "./view.css";
import "./tools.css";

/** The line of a tool not installed yet: its newest version and, when known, its size. */
export function latestLine(tool: ToolInfo): string | null {
  if (!tool.latest_version) return null;
  // The back end sends 0 for a size it does not know.
  const size = tool.size > 0 ? ` · ${(tool.size / 1048576).toFixed(1)} MB` : "";
  return `v${tool.latest_version}${size}`;
}

/** The page-wide install job of a tool is this followed by its id. */
const TOOL_JOB = "tool:";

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
  const [errors, setErrors] = useState<Record<string, string>>({});
  // Installs are page-wide jobs: coming back to the view shows a running one with its progress.
  const jobs = useInstallJobs();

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
    // An install that succeeds while the view is shown (started here or before the view was
    // left) loads the list again.
    const stop = onInstallJobFinished((key, outcome) => {
      if (key.startsWith(TOOL_JOB) && outcome.ok) void load();
    });
    return () => {
      stop();
      requests.invalidate();
    };
  }, [load, requests]);

  // One action error per tool: a new action clears it, a failed install's included.
  const setError = (id: string, text: string | null) => {
    if (text === null) forgetInstallJob(TOOL_JOB + id);
    setErrors((e) => (text === null ? without(e, id) : { ...e, [id]: text }));
  };

  const install = (id: string) => {
    setError(id, null);
    void startInstallJob<ToolProgress, null>(
      TOOL_JOB + id,
      () => invoke("install_tool", { id }),
      { listenTo: { event: "tool-progress", accept: (event) => (event?.id === id ? event : null) } },
    );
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
        {tools.map((tool) => {
          const job = jobs.get(TOOL_JOB + tool.id) as JobState<ToolProgress, null> | undefined;
          const failed = job?.outcome && !job.outcome.ok ? job.outcome.error : null;
          return (
            <ToolCard
              key={tool.id}
              tool={tool}
              working={job?.running ?? false}
              progress={job?.progress ?? null}
              error={errors[tool.id] ?? failed}
              onInstall={() => install(tool.id)}
              onOpen={() => open(tool.id)}
              onRemove={() => remove(tool.id)}
            />
          );
        })}
      </ul>
    </div>
  );
}

function ToolCard({
  tool,
  working,
  progress,
  error,
  onInstall,
  onOpen,
  onRemove,
}: {
  tool: ToolInfo;
  /** An install of the tool runs. */
  working: boolean;
  progress: ToolProgress | null;
  error: string | null;
  onInstall(): void;
  onOpen(): void;
  onRemove(): void;
}) {
  const installed = tool.installed_version !== null;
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
