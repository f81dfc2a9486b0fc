import { afterEach, describe, expect, it, vi } from "vitest";
import { readStorage, SIGN_IN_BANNER_DISMISSED, writeStorage } from "./storage";

afterEach(() => window.localStorage.clear());

describe("local storage behind guards", () => {
  it("reads what was written", () => {
    writeStorage(SIGN_IN_BANNER_DISMISSED, "1");
    expect(readStorage(SIGN_IN_BANNER_DISMISSED)).toBe("1");
    expect(readStorage("talvorn:whatsnew-seen")).toBeNull();
  });

  it("storage that fails counts as empty, and a failed write is dropped", () => {
    const denied = () => {
      throw new DOMException("denied", "SecurityError");
    };
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(denied);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(denied);
    expect(() => writeStorage(SIGN_IN_BANNER_DISMISSED, "1")).not.toThrow();
    expect(readStorage(SIGN_IN_BANNER_DISMISSED)).toBeNull();
  });
});
