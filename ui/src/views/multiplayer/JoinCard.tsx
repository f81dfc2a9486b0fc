// The join card: a lobby that a link named is looked up on the hub, handed to the game through
// the back end, and the game started through the launch guard when it does not run yet. A join
// starts at most once per lobby id unless the player asks again; answers that arrive after the
// pending lobby changed are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, type LaunchResult } from "../../bridge";
import { useFrame } from "../../frame/FrameContext";
import type { HubLobby } from "../../hub/client";
import { useHub } from "../../hub/HubProvider";
import { useLaunchGuard } from "../../launch/LaunchGuard";
import { gameTypeName } from "../browse/MapCard";

export type JoinPhase =
  | { name: "looking" }
  | { name: "gone" }
  | { name: "joining" }
  | { name: "not-ready"; message: string }
  | { name: "started"; launched: boolean }
  | { name: "error"; message: string };

export const CANCELLED_TEXT = "Cancelled before the game started.";
const NOT_READY = "not_ready:";

/** The phase of a failed join: the back end's "not_ready:" refusal, or any other error. */
export function failedJoin(reason: unknown): JoinPhase {
  const text = errorText(reason);
  if (text.startsWith(NOT_READY)) {
    return { name: "not-ready", message: text.slice(NOT_READY.length).trim() };
  }
  return { name: "error", message: text };
}

/** The phase's sentence; {who} names the host's game when the lobby is known. */
export function joinPhaseText(phase: JoinPhase, lobby: HubLobby | null): string {
  const who = lobby ? `${lobby.host}'s game` : "the game";
  switch (phase.name) {
    case "looking":
      return "Looking up the game…";
    case "gone":
      return "That game has ended or is no longer listed.";
    case "joining":
      return `Handing ${who} to Halo…`;
    case "not-ready":
      return phase.message !== "" ? phase.message : "Multiplayer is not installed yet.";
    case "started":
      return phase.launched
        ? `Starting Halo. Press start at the title screen and it joins ${who} from the main menu.`
        : `Halo is already running: switch to it and it joins ${who} from the main menu.`;
    case "error":
      return `Could not join: ${phase.message}`;
  }
}

/** "{map} · {game type} · {players}/{max}" after the lobby's name. */
export function lobbyFacts(lobby: HubLobby): string {
  const map = lobby.map_title ? lobby.map_title : (lobby.map_code ?? "");
  return ` · ${map} · ${gameTypeName(lobby.game_type)} · ${lobby.players}/${lobby.max_players}`;
}

export function JoinCard({
  lobbyId,
  installing,
  installMultiplayer,
}: {
  lobbyId: string;
  /** Either map installer runs. */
  installing: boolean;
  /** Runs the CE installer; answers whether every map installed. */
  installMultiplayer(): Promise<boolean>;
}) {
  const frame = useFrame();
  const hub = useHub();
  const guard = useLaunchGuard();
  const [lobby, setLobby] = useState<HubLobby | null>(null);
  const [phase, setPhase] = useState<JoinPhase>({ name: "looking" });
  // The last lobby a join was started for, and where that join got to.
  const startedFor = useRef<{ id: string; phase: JoinPhase } | null>(null);
  // The lobby the card shows now; a join for another one changes nothing any more.
  const shown = useRef<string | null>(lobbyId);
  shown.current = lobbyId;
  const mounted = useRef(true);
  const latest = useRef({ client: hub.client, guard });
  latest.current = { client: hub.client, guard };

  const join = useCallback(async (id: string) => {
    const record = { id, phase: { name: "joining" } as JoinPhase };
    startedFor.current = record;
    const current = () => mounted.current && shown.current === id;
    const reach = (next: JoinPhase) => {
      record.phase = next;
      if (current()) setPhase(next);
    };
    setPhase(record.phase);
    const running = await invoke("game_is_running").then(
      (answer) => answer === true,
      () => false,
    );
    let answer: LaunchResult | null = null;
    // A "not_ready:" refusal is this card's to show (it offers the install): the step keeps it
    // rather than failing, so the launch guard does not also open its error dialog with the raw
    // prefixed text.
    let refused: unknown = null;
    const step = async () => {
      try {
        answer = await invoke("hub_join_lobby", { lobby: id });
      } catch (reason) {
        if (!errorText(reason).startsWith(NOT_READY)) throw reason;
        refused = reason;
      }
    };
    let next: JoinPhase;
    try {
      if (running) {
        await step();
      } else if (!(await latest.current.guard.run({ launch: step }))) {
        reach({ name: "error", message: CANCELLED_TEXT });
        return;
      }
      if (refused !== null) throw refused;
      const launched = (answer as LaunchResult | null)?.launched;
      next = { name: "started", launched: typeof launched === "boolean" ? launched : !running };
    } catch (reason) {
      next = failedJoin(reason);
    }
    reach(next);
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    // A lobby shown again after another one: its join is not started twice, its outcome stays.
    const joinUnlessStarted = () => {
      const started = startedFor.current;
      if (started?.id === lobbyId) setPhase(started.phase);
      else void join(lobbyId);
    };
    setLobby(null);
    setPhase({ name: "looking" });
    latest.current.client.listLobbies().then(
      (answer) => {
        if (!live) return;
        const list = Array.isArray(answer?.lobbies) ? answer.lobbies : [];
        const found = list.find((l) => l && l.id === lobbyId);
        if (!found) {
          setPhase({ name: "gone" });
          return;
        }
        setLobby(found);
        joinUnlessStarted();
      },
      () => {
        if (live) joinUnlessStarted();
      },
    );
    return () => {
      live = false;
    };
  }, [lobbyId, join]);

  const installAndJoin = async () => {
    if (await installMultiplayer()) {
      if (mounted.current && shown.current === lobbyId) void join(lobbyId);
    }
  };

  const bad = phase.name === "error" || phase.name === "gone";
  return (
    <section className="card join-card" data-testid="join-card" data-phase={phase.name}>
      <div className="join-card-body">
        <p className="small-caps text-gold">Join from the website</p>
        {lobby && (
          <p className="join-card-lobby">
            <strong>{lobby.name}</strong>
            {lobbyFacts(lobby)}
          </p>
        )}
        <p className={bad ? "join-card-text text-red" : "join-card-text"}>
          {joinPhaseText(phase, lobby)}
        </p>
      </div>
      <div className="join-card-actions">
        {phase.name === "not-ready" && (
          <button
            type="button"
            className="tv-accent accent-button"
            disabled={installing}
            onClick={() => void installAndJoin()}
          >
            {installing ? "Installing…" : "Install multiplayer and join"}
          </button>
        )}
        {phase.name === "error" && (
          <button type="button" className="plain-button" onClick={() => void join(lobbyId)}>
            Try again
          </button>
        )}
        <button type="button" className="plain-button" onClick={frame.clearPendingLobby}>
          {phase.name === "started" ? "Done" : "Dismiss"}
        </button>
      </div>
    </section>
  );
}
