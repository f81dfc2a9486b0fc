// The hub context (`HubProvider`, read through `useHub`): who is signed in to the hub and the
// page's hub client. Until the hub client lands here, the page has no client and nobody is signed
// in; a "map" deep link then stays on the Browse Hub maps tab.
import { createContext, useContext, useMemo, type ReactNode } from "react";
import { openUrl, type HubUser } from "../bridge";

/** The hub operations the frame itself uses. */
export interface HubClient {
  getMap(code: string): Promise<{ slug: string }>;
}

export interface HubContextValue {
  client: HubClient | null;
  user: HubUser | null;
  /** False until the first sign-in question has settled. */
  ready: boolean;
  refreshUser(): Promise<void>;
  openUrl(address: string): Promise<void>;
  /** Opens the in-app user page. */
  openProfile(id: string): void;
  signIn(): void;
  signOut(): Promise<void>;
}

const HubContext = createContext<HubContextValue | null>(null);

export function HubProvider({
  openProfile,
  children,
}: {
  openProfile(id: string): void;
  children: ReactNode;
}) {
  const value = useMemo<HubContextValue>(
    () => ({
      client: null,
      user: null,
      ready: true,
      refreshUser: () => Promise.resolve(),
      openUrl: (address) =>
        openUrl(address).then(
          () => undefined,
          (error) => console.error("Could not open", address, error),
        ),
      openProfile,
      signIn: () => {},
      signOut: () => Promise.resolve(),
    }),
    [openProfile],
  );
  return <HubContext.Provider value={value}>{children}</HubContext.Provider>;
}

export function useHub(): HubContextValue {
  const hub = useContext(HubContext);
  if (!hub) throw new Error("useHub must be used inside a <HubProvider>");
  return hub;
}
