// The page's local storage. Every read and write is guarded: storage that cannot be read counts
// as empty, and a write that fails is dropped.

/** "1" once the player has put the signed-out banner away for good. */
export const SIGN_IN_BANNER_DISMISSED = "talvorn.signInBanner.dismissed";
/** A JSON object from product name to the version the player was last told about. */
export const WHATS_NEW_SEEN = "talvorn:whatsnew-seen";

/** The stored text, or null when there is none or storage cannot be read. */
export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Stores a text; a failure (storage full, refused or missing) is ignored. */
export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing to do: the value counts as not stored.
  }
}
