// The hub context (`HubProvider`, read through `useHub`): the page's one hub client, who is signed
// in, and the pairing dialog's open state. The dialog itself lives in the overlays; the provider
// holds the pairing so that closing the dialog drops it.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { errorText, invoke, openUrl, type HubAuthStart, type HubUser } from "../bridge";
import { HubClient } from "./client";

export { HubClient } from "./client";

export interface HubContextValue {
  client: HubClient;
  user: HubUser | null;
  /** False until the first sign-in question has settled. */
  ready: boolean;
  refreshUser(): Promise<void>;
  /** Opens an address in the user's browser; rejects with the opener's error text. */
  openUrl(address: string): Promise<void>;
  /** Opens the in-app user page. */
  openProfile(id: string): void;
  signIn(): void;
  signOut(): Promise<void>;
}

/** What the pairing dialog reads of the provider. */
export interface PairingContextValue {
  open: boolean;
  /** Increases with every opening, so the dialog starts once per opening. */
  opening: number;
  pairing: HubAuthStart | null;
  setPairing(pairing: HubAuthStart | null): void;
  close(): void;
}

const HubContext = createContext<HubContextValue | null>(null);
const PairingContext = createContext<PairingContextValue | null>(null);

export function HubProvider({
  openProfile,
  children,
}: {
  openProfile(id: string): void;
  children: ReactNode;
}) {
  const client = useMemo(() => new HubClient(), []);
  const [user, setUser] = useState<HubUser | null>(null);
  const [ready, setReady] = useState(false);
  const [opening, setOpening] = useState(0);
  const [open, setOpen] = useState(false);
  const [pairing, setPairing] = useState<HubAuthStart | null>(null);
  const live = useRef(true);

  const refreshUser = useCallback(async () => {
    let answer: HubUser | null = null;
    try {
      answer = await client.me();
    } catch {
      answer = null;
    }
    if (live.current) setUser(answer);
  }, [client]);

  useEffect(() => {
    live.current = true;
    refreshUser().then(() => live.current && setReady(true));
    return () => {
      live.current = false;
    };
  }, [refreshUser]);

  const signOut = useCallback(async () => {
    try {
      await invoke("hub_sign_out");
    } catch {
      // The user is cleared here either way; `me` decides what is shown.
    }
    setUser(null);
    await refreshUser();
  }, [refreshUser]);

  const signIn = useCallback(() => {
    setPairing(null);
    setOpen(true);
    setOpening((n) => n + 1);
  }, []);

  const close = useCallback(() => {
    setOpen(false);
    setPairing(null);
  }, []);

  const value = useMemo<HubContextValue>(
    () => ({
      client,
      user,
      ready,
      refreshUser,
      openUrl: (address) =>
        openUrl(address).then(
          () => undefined,
          (error) => {
            console.error("Could not open", address, error);
            throw errorText(error);
          },
        ),
      openProfile,
      signIn,
      signOut,
    }),
    [client, user, ready, refreshUser, openProfile, signIn, signOut],
  );
  const pairingValue = useMemo<PairingContextValue>(
    () => ({ open, opening, pairing, setPairing, close }),
    [open, opening, pairing, close],
  );
  return (
    <HubContext.Provider value={value}>
      <PairingContext.Provider value={pairingValue}>{children}</PairingContext.Provider>
    </HubContext.Provider>
  );
}

export function useHub(): HubContextValue {
  const hub = useContext(HubContext);
  if (!hub) throw new Error("useHub must be used inside a <HubProvider>");
  return hub;
}

export function usePairing(): PairingContextValue {
  const pairing = useContext(PairingContext);
  if (!pairing) throw new Error("usePairing must be used inside a <HubProvider>");
  return pairing;
}
